#pragma once
// The user simulator: from a seed, a random but repeatable list of what a user does in the
// real windows (the main window, a track's settings panel and its effects sheet, the video
// settings, the setup sheets) and what the system does to the devices meanwhile; the
// program's promises are checked after every step, and a failing list is shrunk to a short
// one that still fails, each try played from a clean start.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvsim {

enum class Act : uint8_t {
  AddAudio,
  AddVideo,
  TrackSettings,
  RemoveTrack,
  RecordPause,
  Stop,
  Wait,
  PreviewQualityPopUp,
  FrameRateItem,
  QualityItem,
  SaveSetup,
  RestoreSetup,
  DeleteSetup,
  ReplaceSetupFile,
  InterfaceToggle, // the synthetic interface unplugged, plugged back
  CameraToggle,    // the synthetic camera
  PulseSinkAdd,    // a null sink, its name plain, with markup or 1,000 characters long
  PulseSinkRemove,
  PulseFreeze,         // SIGSTOP for a while, then SIGCONT
  PulseRestart,        // killed and started again
  CameraNodeToggle,    // the PipeWire camera node stopped, started
  CaptureFolderToggle, // the capture folder removed between takes, made again
  CaptureDiskToggle,   // takes go to a small disk that fills, or back
  Count
};
const char* actName(Act act);

struct Step {
  Act act = Act::Wait;
  uint32_t a = 0, b = 0;
  // What is done inside the window the step opens, one value per action.
  std::vector<uint32_t> script;
};
std::string describe(const Step& step);
std::string describe(const std::vector<Step>& steps);
std::vector<Step> generate(uint64_t seed, size_t count);
// Steps as describe() prints them ("AddAudio(1,2,[3 4]); Stop(5,6)"), for replaying a
// shrunk list (KV_SIM_REPLAY).
std::vector<Step> parse(const std::string& text);

struct Outcome {
  bool failed = false;
  size_t failedAt = 0; // the step after which a promise failed
  std::string failure;
  size_t stepsRun = 0;
  size_t takes = 0;
  double seconds = 0;
  std::map<std::string, int> reached; // "RecordPause on synthetic:0" -> times
  std::vector<double> answerMs;       // the window's answer time after each step
};

// Plays the steps from a clean start. Progress lines go to stderr unless quiet.
Outcome play(const std::vector<Step>& steps, bool quiet);

// The shortest list found (delta debugging: chunks of the list left out, each try played
// again from a clean start) that still fails the way `first` did, within about `budget`
// seconds. `replays` counts the tries.
std::vector<Step> shrink(const std::vector<Step>& failing, const Outcome& first,
                         double budgetSeconds, int* replays);

// The process-wide part of a clean start: the private PulseAudio server, the camera node,
// the plugins. Once, before the first play.
void setUpEnvironment();

} // namespace kvsim
