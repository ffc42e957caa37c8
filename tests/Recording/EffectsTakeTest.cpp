// A take through the effects chain: the synthetic interface's tones recorded with the
// built-in gain at -6 dB, then a LADSPA low-pass from swh-plugins, read back from the file
// by FFmpeg and by GStreamer.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cfloat>
#include <cstdio>
#include <fstream>
#include <vector>

#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"
#include "Base/SystemCall.h"
#include "LiveTakeSupport.h"
#include "WavFile.h"

using namespace kvtest;

extern char** environ;

namespace {

// real-time: the unit renders what is already in the buffer.
OSStatus inPlace(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t,
                 AudioBufferList*)
{
  return 0;
}

// How much of a sine at `hz` a fresh unit of the component lets through at these settings.
double response(OSType subType, const std::vector<std::pair<uint32_t, float>>& params, double hz)
{
  ComponentDescription d{kAudioUnitType_Effect, subType, 0, 0, 0};
  AudioUnit u = nullptr;
  if (OpenComponent(FindNextComponent(nullptr, &d), &u) != 0)
    return -1;
  const auto f = canonicalFloatFormat(48000, 1);
  const AURenderCallbackStruct cb{&inPlace, nullptr};
  AudioUnitReserveFormat(u, f);
  AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, 40);
  AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, 40);
  AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback, 0, 0, &cb, sizeof cb);
  for (auto& [id, v] : params)
    AudioUnitSetParameter(u, id, kAudioUnitScope_Global, 0, v, 0);
  if (AudioUnitInitialize(u) != 0)
    return -1;
  std::vector<float> x(512 * 94);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / 48000));
  for (size_t at = 0; at < x.size(); at += 512) {
    AudioBufferList abl;
    abl.mNumberBuffers = 1;
    abl.mBuffers[0] = {1, 512 * 4, x.data() + at};
    AudioUnitRender(u, nullptr, nullptr, 0, 512, &abl);
  }
  CloseComponent(u);
  return toneAmplitude(x, 48000, hz, 24000, 24000) / 0.5;
}

// Where a take's sound comes from: a record device, the two of its channels to record
// (the lower tone first, the upper second) and those tones.
struct Source {
  std::string uid;
  std::vector<int32_t> map;
  double lowHz, highHz, amplitude;
};

// The take: the built-in gain at -6 dB, then swh-plugins' low-pass at 400 Hz (8 poles);
// the lower tone comes out 6 dB down and as the plugin passes it, the upper one is gone,
// in FFmpeg's reading and in GStreamer's.
void recordThroughEffects(const Source& src)
{
  const OSType lowPass = ladspa::subtypeForUniqueId(1891); // swh-plugins' lowpass_iir
  const ComponentDescription want{kAudioUnitType_Effect, lowPass, 0, 0, 0};
  ASSERT_TRUE(FindNextComponent(nullptr, &want))
      << "swh-plugins (a test dependency) provides the Glame low-pass filter";
  const std::vector<std::pair<uint32_t, float>> lpParams = {{0, 400.f}, {1, 4.f}};
  const double passLow = response(lowPass, lpParams, src.lowHz);
  const double passHigh = response(lowPass, lpParams, src.highHz);
  ASSERT_GT(passLow, 0.5) << "the lower tone is in the filter's pass band";
  ASSERT_LT(passHigh, 0.01) << "the upper tone is in its stop band";

  setAudioChannelDefaultDevices(src.uid, "synthetic:1");
  auto grabber = SeqGrab::create();
  ASSERT_TRUE(grabber);
  grabber->setIdleFrequency(50);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), ByteCount(4 * src.map.size()), src.map.data()),
            0);
  const auto out = pcmOut(16, false, false, 2);
  ASSERT_EQ(track->setProperty(AUDO, fourcc("frmt"), 40, &out), 0);
  track->setUsage(seqGrabRecord);

  const ComponentDescription gainDesc{kAudioUnitType_Effect, fourcc("gain"), 0, 0, 0};
  AudioUnit gain = track->insertAUFXUnit(&gainDesc);
  AudioUnit lp = track->insertAUFXUnit(&want);
  ASSERT_TRUE(gain && lp);
  ASSERT_EQ(AudioUnitSetParameter(gain, 0, kAudioUnitScope_Global, 0, -6.f, 0), 0);
  for (auto& [id, v] : lpParams)
    ASSERT_EQ(AudioUnitSetParameter(lp, id, kAudioUnitScope_Global, 0, v, 0), 0);

  TempDir dir;
  const std::string path = dir.file("effects.mov");
  ASSERT_EQ(grabber->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  // A second and a half of sound through the path, however long the source takes to start.
  auto* channel = dynamic_cast<AudioChannel*>(track->chanComponent());
  ASSERT_TRUE(channel);
  const uint64_t startFrames = channel->pathStats().frames;
  EXPECT_TRUE(spinUntil([&] { return channel->pathStats().frames >= startFrames + 72000; }, 15000))
      << "the source delivered " << channel->pathStats().frames - startFrames << " frames";
  ASSERT_EQ(grabber->stop(), 0);
  EXPECT_EQ(track->fxUnitsCount(), 2u) << "both units took the format";
  track.reset();
  grabber.reset();
  setAudioChannelDefaultDevices("", "");

  const double gain6 = std::pow(10.0, -6.0 / 20);
  const double expectLow = src.amplitude * gain6 * passLow;
  size_t lengths[2] = {0, 0};
  for (MovieReader reader : {MovieReader::FFmpeg, MovieReader::GStreamer}) {
    const char* name = readerName(reader);
    const auto movie = probeMovieWith(reader, path, true);
    ASSERT_TRUE(movie.opened) << name << ": " << movie.error;
    const auto sound = movie.audio();
    ASSERT_EQ(sound.size(), 1u) << name;
    const auto& x = sound[0]->decoded;
    ASSERT_EQ(x.size(), 2u) << name;
    ASSERT_GT(x[0].size(), size_t(48000)) << name;
    lengths[reader == MovieReader::GStreamer] = x[0].size();
    // From 0.1 s after the sound starts (a sound server's stream starts with a little
    // silence), half a second, in windows of 48 ms: the lower tone's level is their
    // median, so that a dropout of the server's own (a busy machine's player that ran dry,
    // seen as 35 ms of silence) does not pass for a level; the upper tone's, their most.
    const size_t first = size_t(
        std::find_if(x[0].begin(), x[0].end(), [](float v) { return std::fabs(v) > 0.01f; }) -
        x[0].begin());
    const size_t from = first + 4800, count = 24000, window = 2304;
    ASSERT_LT(from + count, x[0].size()) << name << ": the take holds half a second of sound";
    std::vector<double> lows;
    double high = 0;
    for (size_t at = from; at + window <= from + count; at += window) {
      lows.push_back(toneAmplitude(x[0], 48000, src.lowHz, at, window));
      high = std::max(high, toneAmplitude(x[1], 48000, src.highHz, at, window));
    }
    std::nth_element(lows.begin(), lows.begin() + long(lows.size() / 2), lows.end());
    const double low = lows[lows.size() / 2];
    EXPECT_NEAR(low, expectLow, 0.05 * expectLow) << name;
    EXPECT_LT(high, 0.003) << name << ": the upper channel's tone is filtered away";
    EXPECT_NEAR(20 * std::log10(low / (src.amplitude * passLow)), -6.0, 0.5) << name;
  }
  EXPECT_EQ(lengths[0], lengths[1]) << "both readers see the same length";
}

TEST(EffectsTake, SyntheticTonesComeOutSixDecibelsDownAndFilteredAsThePluginSays)
{
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  // Device channels 0 and 3: 250 Hz and 1 kHz.
  recordThroughEffects({"synthetic:0",
                        {0, 3},
                        kvdev::syntheticToneHz(0),
                        kvdev::syntheticToneHz(3),
                        kToneAmplitude});
}

TEST(EffectsTake, PulseSourceTonesComeOutSixDecibelsDownAndFiltered)
{
  REQUIRE_PULSE();
  const std::string name = "kvfx_take_" + std::to_string(getpid());
  std::string module;
  ASSERT_EQ(kvtest::runShell("pactl load-module module-null-sink sink_name=" + name +
                                 " rate=48000 channels=2 2>/dev/null",
                             &module),
            0);
  const std::string uid = "pulse:" + name;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (auto& d : kvdev::AudioDeviceRegistry::instance().devices())
          if (d.uid == uid && d.alive && d.canRecord)
            return true;
        return false;
      },
      5000));
  TempDir dir;
  ASSERT_TRUE(kvtest::writeToneWav(dir.file("tones.wav"), 60.0, {250, 1000}, 0.25));
  // The tones play for a minute, longer than any take on a loaded machine; the player is
  // ended by its id and the sink taken away when the test ends, also early.
  struct SinkAndPlayer {
    std::string module;
    pid_t player = -1;
    ~SinkAndPlayer()
    {
      if (player > 0) {
        kill(player, SIGTERM);
        int status = 0;
        kvsys::retry(::waitpid, player, &status, 0);
      }
      kvtest::runShell("pactl unload-module " + module + " 2>/dev/null");
    }
  } cleanup{module};
  {
    const std::string device = "--device=" + name, file = dir.file("tones.wav");
    const char* argv[] = {"paplay", device.c_str(), file.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&cleanup.player, "paplay", nullptr, nullptr,
                           const_cast<char* const*>(argv), environ),
              0);
  }
  // The take starts once the tones reach the sink's monitor.
  {
    setAudioChannelDefaultDevices(uid, "synthetic:1");
    auto g = SeqGrab::create();
    auto t = SGChan::create<SGAudio>(g.get());
    ASSERT_TRUE(t);
    const uint8_t on = 1;
    t->setProperty(AUDR, fourcc("lmet"), 1, &on);
    ASSERT_EQ(SGStartPreview(t->chanComponent()), 0);
    const bool heard = spinUntil(
        [&] {
          float p[2] = {-FLT_MAX, -FLT_MAX};
          t->getProperty(AUDR, fourcc("phlv"), sizeof p, p, nullptr);
          return p[0] > -20;
        },
        6000);
    SGStop(t->chanComponent());
    ASSERT_TRUE(heard) << "the tones reach the sink's monitor";
  }
  recordThroughEffects({uid, {0, 1}, 250, 1000, 0.25});
}

} // namespace
