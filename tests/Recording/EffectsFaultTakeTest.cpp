// Takes through LADSPA plugins that pass the probe and then go wrong: one whose output is
// NaN (from the PulseAudio test server's sine source), one whose run() stops returning
// (from the synthetic interface). The unit is turned off, the user told, and the take
// keeps the tone; stopping never hangs.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "AppKit/Alerts.h"
#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"
#include "LiveTakeSupport.h"

using namespace kvtest;

namespace {

class EffectsFaultTake : public testing::Test {
protected:
  void SetUp() override
  {
    for (auto& c : ladspa::scan({KV_LADSPA_RUNTIME}, ladspa::probeHelperPath()))
      mRegistered.push_back(registerAudioComponent(c.description, c.name, c.factory));
    ASSERT_EQ(mRegistered.size(), 2u) << "the fixture plugins pass the probe";
    appkit::clearAlertHistory();
  }
  void makeTrack(const std::string& uid)
  {
    setAudioChannelDefaultDevices(uid, "synthetic:1");
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    grabber->setIdleFrequency(50);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    const auto out = pcmOut(32, true, false, 1); // float: a NaN would reach the file
    ASSERT_EQ(track->setProperty(AUDO, fourcc("frmt"), 40, &out), 0);
    track->setUsage(seqGrabRecord);
  }
  void TearDown() override
  {
    track.reset();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
    for (auto c : mRegistered)
      unregisterAudioComponent(c);
  }
  AudioUnit insert(uint64_t uniqueId)
  {
    const ComponentDescription d{kAudioUnitType_Effect, ladspa::subtypeForUniqueId(uniqueId), 0, 0,
                                 0};
    return track->insertAUFXUnit(&d);
  }
  uint64_t frames()
  {
    auto* channel = dynamic_cast<AudioChannel*>(track->chanComponent());
    return channel ? channel->pathStats().frames : 0;
  }
  static bool told(const std::string& s)
  {
    for (auto& a : appkit::alertHistory())
      if (a.message.find(s) != std::string::npos)
        return true;
    return false;
  }
  // Both readers: every sample finite, and the tone at `hz` in every 100 ms window after
  // the stream's first 200 ms, at no less than half its median level, up to the last
  // 1.2 s (what a Pulse source still had on its way at Stop is a matter of its own).
  static void expectFiniteTone(const std::string& path, double hz)
  {
    for (MovieReader reader : {MovieReader::FFmpeg, MovieReader::GStreamer}) {
      SCOPED_TRACE(readerName(reader));
      const auto movie = probeMovieWith(reader, path, true);
      ASSERT_TRUE(movie.opened) << movie.error;
      const auto sound = movie.audio();
      ASSERT_EQ(sound.size(), 1u);
      const auto& x = sound[0]->decoded.at(0);
      ASSERT_GT(x.size(), size_t(48000));
      EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); }));
      std::vector<double> levels;
      for (size_t at = 9600; at + 4800 + 57600 <= x.size(); at += 4800)
        levels.push_back(toneAmplitude(x, 48000, hz, at, 4800));
      ASSERT_FALSE(levels.empty());
      auto sorted = levels;
      std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
      const double median = sorted[sorted.size() / 2];
      EXPECT_GT(median, 0.01) << "the take carries the tone";
      for (size_t i = 0; i < levels.size(); ++i)
        EXPECT_GT(levels[i], 0.5 * median) << "window " << i << " of 100 ms from 0.2 s";
    }
  }

  std::vector<Component> mRegistered;
  std::unique_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
  TempDir dir;
};

TEST_F(EffectsFaultTake, APluginGivingNaNIsTurnedOffTheUserToldAndTheTakeKeepsTheTone)
{
  REQUIRE_PULSE();
  ASSERT_NO_FATAL_FAILURE(makeTrack("pulse:kv_sine"));
  ASSERT_TRUE(insert(990008));
  const std::string path = dir.file("nan.mov");
  ASSERT_EQ(grabber->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  const uint64_t start = frames();
  EXPECT_TRUE(spinUntil([&] { return frames() >= start + 96000; }, 20000));
  EXPECT_TRUE(
      spinUntil([&] { return told("\u201cTest NaN output\u201d gave sound that is not a number"); },
                3000));
  ASSERT_EQ(grabber->stop(), 0);
  EXPECT_EQ(track->fxFault(0), SGAudio::FXFault::NotFinite);
  track.reset();
  grabber.reset();
  expectFiniteTone(path, 440);
}

// (On a Pulse source the 2 s hold of the server's main loop can pass for a capture that
// stopped delivering; the bounded stop there is PulseStuckProc's.)
TEST_F(EffectsFaultTake, APluginThatStopsReturningIsStoppedTheTakeGoesOnAndStopReturns)
{
  ASSERT_NO_FATAL_FAILURE(makeTrack("synthetic:0"));
  ASSERT_TRUE(insert(990009));
  const std::string path = dir.file("hang.mov");
  ASSERT_EQ(grabber->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  // The plugin hangs after its 20th run; the watch stops it after 2 s.
  EXPECT_TRUE(spinUntil([&] { return track->fxFault(0) == SGAudio::FXFault::Stuck; }, 15000));
  EXPECT_TRUE(
      spinUntil([&] { return told("\u201cTest hangs when run\u201d stopped responding"); }, 3000));
  // The sound goes on past it: a second more reaches the take.
  const uint64_t after = frames();
  EXPECT_TRUE(spinUntil([&] { return frames() >= after + 48000; }, 10000))
      << "the device's thread is still held";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(grabber->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  // (Where the sound held up for 2 s lands in this take is the capture clock's matter: the
  // take is only read back whole.)
  for (MovieReader reader : {MovieReader::FFmpeg, MovieReader::GStreamer}) {
    const auto movie = probeMovieWith(reader, path, true);
    EXPECT_TRUE(movie.opened) << readerName(reader) << ": " << movie.error;
    EXPECT_EQ(movie.audio().size(), 1u) << readerName(reader);
  }

  // The program lives: the next take, with the stopped unit still in the chain and passed
  // by, carries the tone throughout.
  const std::string next = dir.file("next.mov");
  ASSERT_EQ(grabber->setCapturePath(next, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  const uint64_t start = frames();
  EXPECT_TRUE(spinUntil([&] { return frames() >= start + 144000; }, 20000));
  ASSERT_EQ(grabber->stop(), 0);
  EXPECT_EQ(track->fxFault(0), SGAudio::FXFault::Stuck);
  track.reset();
  grabber.reset();
  expectFiniteTone(next, kvdev::syntheticToneHz(0));
}

} // namespace
