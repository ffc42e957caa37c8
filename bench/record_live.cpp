// CPU seconds to record N s (default 60) through the grabber, the channels and the writer as
// the application does: the synthetic camera at 1280x720, 30 fps into Motion JPEG, and two
// sound tracks on the synthetic test-signal interface, two channels each into stereo AAC,
// on a Qt event loop with the idle timer at 50 a second. Beside it, the ffmpeg command making
// the same encode from its own test sources as fast as it can (its pattern makes frames of
// half the bytes; encoding our frames instead costs it the same CPU to within the noise).
// Paired in turns (default 3): prints each turn's figures and the streams ffprobe finds in
// our file, then the ratio's min/median/max.
//   bench_record_live [seconds] [turns]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppKit/RunLoop.h"
#include "Base/SystemCall.h"
#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Movies/Audio/AudioChannel.h"
#include "Media/AudioFormat.h"
#include "Movies/Video/VideoChannel.h"
#include "SGAudio.h"
#include "SGVideo.h"
#include "SampleCIView.h"
#include "SeqGrab.h"

extern char** environ;

namespace {

double cpuSeconds(const rusage& r)
{
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double cpuNow(int who)
{
  rusage r{};
  getrusage(who, &r);
  return cpuSeconds(r);
}

// Runs a command to its end; false when it cannot start or exits non-zero.
bool run(std::vector<std::string> args)
{
  std::vector<char*> argv;
  for (auto& s : args)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  const pid_t r = kvsys::retry(::waitpid, pid, &status, 0);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Take {
  double cpu = -1;
  double wall = 0;
  VideoChannelCounters frames; // a cheap take that dropped frames would show here
  uint32_t previewed = 0;      // frames decoded for the view
  uint64_t dropped =
      0; // lost in the channel's queue or the writer's, as the status line counts them
};

Take recordLive(const std::string& path, int seconds)
{
  Take take;
  kvdev::setSyntheticCameraPresent(true);
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  auto device = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  // Four channels, so each track records tones of its own; both tracks share the input.
  if (!device || device->setRecordFormat(canonicalFloatFormat(48000, 4)) != 0) {
    std::fprintf(stderr, "the synthetic interface cannot be opened\n");
    return take;
  }
  auto sg = SeqGrab::create();
  if (!sg) {
    std::fprintf(stderr, "no grabber\n");
    return take;
  }
  sg->setIdleFrequency(50);

  auto video = SGChan::create<SGVideo>(sg.get());
  if (!video) {
    std::fprintf(stderr, "no video track\n");
    return take;
  }
  // The usage the application gives a new video track: previewed while recording.
  video->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  VideoChannelSettings vs;
  if (SGGetVideoChannelSettings(video->chanComponent(), &vs) != 0)
    return take;
  vs.deviceUID = kvdev::kSyntheticCameraUid;
  vs.deviceName = kvdev::kSyntheticCameraName;
  vs.input = uint32_t(kvdev::TestPattern::MovingGrid);
  vs.width = 1280;
  vs.height = 720;
  vs.frameRate = 30;
  vs.compressor = kVideoCompressorMotionJPEG;
  if (OSErr e = SGSetVideoChannelSettings(video->chanComponent(), vs)) {
    std::fprintf(stderr, "video settings refused (%d)\n", int(e));
    return take;
  }

  AudioStreamBasicDescription aac;
  aac.mSampleRate = 48000;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  aac.mChannelsPerFrame = 2;
  std::vector<std::shared_ptr<SGAudio>> audio;
  for (int32_t first : {0, 2}) {
    auto a = SGChan::create<SGAudio>(sg.get());
    if (!a) {
      std::fprintf(stderr, "no sound track\n");
      return take;
    }
    const int32_t map[2] = {first, first + 1};
    if (a->setProperty(fourcc("audr"), fourcc("cmap"), sizeof map, map) != 0 ||
        a->setProperty(fourcc("audo"), fourcc("frmt"), sizeof aac, &aac) != 0) {
      std::fprintf(stderr, "sound track settings refused\n");
      return take;
    }
    audio.push_back(a);
  }

  // The view in a shown window, as the application hosts it: without a window the track
  // decodes nothing for the preview.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  if (!video->previewView()) {
    std::fprintf(stderr, "the video track has no view\n");
    return take;
  }
  layout->addWidget(video->previewView());
  window.resize(640, 360);
  window.show();

  if (OSStatus e = sg->setCapturePath(path, 0x201)) {
    std::fprintf(stderr, "capture path refused (%d)\n", int(e));
    return take;
  }
  using clock = std::chrono::steady_clock;
  const double cpu0 = cpuNow(RUSAGE_SELF);
  const auto t0 = clock::now();
  if (OSStatus e = sg->record()) {
    std::fprintf(stderr, "record failed (%d)\n", int(e));
    return take;
  }
  QTimer::singleShot(seconds * 1000, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  const bool ranToEnd = sg->isRecording();
  take.previewed = video->frameCount();
  take.dropped = sg->recordStatistics().droppedVideoFrames;
  const OSStatus stopped = sg->stop();
  take.wall = std::chrono::duration<double>(clock::now() - t0).count();
  const double cpu1 = cpuNow(RUSAGE_SELF);
  if (!ranToEnd || stopped != 0) {
    std::fprintf(stderr, "the take ended early (idle status %d, stop %d)\n",
                 int(sg->lastIdleStatus()), int(stopped));
    return take;
  }
  take.cpu = cpu1 - cpu0;
  take.frames = SGGetVideoChannelCounters(video->chanComponent());
  audio.clear();
  video.reset();
  sg.reset();
  setAudioChannelDefaultDevices("", "");
  return take;
}

double recordWithFfmpeg(const std::string& path, int seconds, int quality)
{
  const double before = cpuNow(RUSAGE_CHILDREN);
  const bool ok = run({"ffmpeg",
                       "-nostdin",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=1280x720:rate=30",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=250:sample_rate=48000",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=500:sample_rate=48000",
                       "-map",
                       "0",
                       "-map",
                       "1",
                       "-map",
                       "2",
                       "-t",
                       std::to_string(seconds),
                       "-c:v",
                       "mjpeg",
                       "-q:v",
                       std::to_string(quality),
                       "-pix_fmt",
                       "yuvj422p",
                       "-c:a",
                       "aac",
                       "-b:a",
                       "128k",
                       "-ac",
                       "2",
                       "-movflags",
                       "empty_moov+default_base_moof+frag_discont",
                       "-frag_duration",
                       "1000000",
                       "-f",
                       "mov",
                       path});
  return ok ? cpuNow(RUSAGE_CHILDREN) - before : -1;
}

uintmax_t sizeOf(const std::string& path)
{
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

void probe(const std::string& path)
{
  std::fflush(stdout);
  if (!run({"ffprobe", "-v", "error", "-show_entries",
            "stream=index,codec_name,width,height,sample_rate,channels,duration,nb_read_packets",
            "-count_packets", "-of", "compact=p=0", path}))
    std::printf("    ffprobe could not read it\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  appkit::RunLoop::main().installTrackingFilter();
  // The writer's Motion JPEG quantiser (Codecs/VideoEncoder.cpp), given to ffmpeg too.
  constexpr int kMjpegQuality = 4;

  const auto dir =
      std::filesystem::temp_directory_path() / ("kv-record-live-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "live.mov").string(), theirs = (dir / "ffmpeg.mov").string();
  std::printf("record %d s of 1280x720@30 MJPEG q%d + 2 stereo AAC 48 kHz:\n", seconds,
              kMjpegQuality);
  std::vector<double> ratios;
  bool ok = true;
  for (int turn = 0; turn < turns; ++turn) {
    std::printf(" turn %d\n", turn + 1);
    const Take take = recordLive(ours, seconds);
    if (take.cpu >= 0) {
      std::printf("  live path  %.2f CPU s in %.2f wall s  (%ju bytes)\n", take.cpu, take.wall,
                  sizeOf(ours));
      std::printf("    camera frames delivered %ju, dropped by the queue %ju, dropped in all "
                  "(queue and writer) %ju, decoded for the preview %u\n",
                  uintmax_t(take.frames.delivered), uintmax_t(take.frames.droppedOldest),
                  uintmax_t(take.dropped), take.previewed);
      if (turn == 0) {
        std::printf("    (includes drawing the camera's test pattern and the interface's tones,\n"
                    "     and the preview: every frame reaches the data callback and is decoded\n"
                    "     for the track's view in an offscreen window)\n");
        probe(ours);
      }
    } else {
      std::printf("  live path  failed\n");
      ok = false;
    }
    const double ff = recordWithFfmpeg(theirs, seconds, kMjpegQuality);
    if (ff > 0) {
      std::printf("  ffmpeg     %.2f CPU s  (%ju bytes)\n", ff, sizeOf(theirs));
      if (turn == 0)
        probe(theirs);
      if (take.cpu >= 0) {
        std::printf("  ratio live/ffmpeg %.2f\n", take.cpu / ff);
        ratios.push_back(take.cpu / ff);
      }
    } else {
      std::printf("  ffmpeg     failed to run\n");
      ok = false;
    }
    std::fflush(stdout);
  }
  if (!ratios.empty()) {
    std::vector<double> r = ratios;
    std::sort(r.begin(), r.end());
    std::printf("anchor: ffmpeg -f lavfi testsrc2=size=1280x720:rate=30 + 2 sines -c:v mjpeg "
                "-q:v %d -pix_fmt yuvj422p -c:a aac -b:a 128k, fragmented mov\n"
                "ratio live/ffmpeg min/median/max %.2f/%.2f/%.2f over %zu turns\n",
                kMjpegQuality, r.front(), r[r.size() / 2], r.back(), r.size());
  }
  if (std::getenv("KV_BENCH_KEEP")) // leaves the last turn's two files to look at by hand
    std::printf("  files kept in %s\n", dir.c_str());
  else
    std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
