// A take through the effects chain: the synthetic interface's tones recorded with the
// built-in gain at -6 dB, then a LADSPA low-pass from swh-plugins, read back from the file
// by FFmpeg and by GStreamer.
#include <cstdio>
#include <fstream>

#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"
#include "LiveTakeSupport.h"

using namespace kvtest;

namespace {

constexpr OSType AUDO = fourcc("audo");
constexpr OSType AUDR = fourcc("audr");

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

// The file's first sound track through GStreamer (qtdemux and its decoders), as
// interleaved 32-bit float at its own rate, per channel.
std::vector<std::vector<float>> readWithGStreamer(const std::string& movie, int channels,
                                                  const std::string& raw)
{
  const std::string cmd = "gst-launch-1.0 -q filesrc location='" + movie +
                          "' ! qtdemux ! decodebin ! audioconvert ! "
                          "audio/x-raw,format=F32LE,layout=interleaved ! filesink location='" +
                          raw + "' >/dev/null 2>&1";
  std::vector<std::vector<float>> out{size_t(channels)};
  if (std::system(cmd.c_str()) != 0)
    return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> all;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), 4))
    all.push_back(v);
  for (size_t i = 0; i < all.size(); ++i)
    out[i % size_t(channels)].push_back(all[i]);
  return out;
}

TEST(EffectsTake, TonesComeOutSixDecibelsDownAndFilteredAsThePluginSays)
{
  const OSType lowPass = ladspa::subtypeForUniqueId(1891);  // swh-plugins' lowpass_iir
  const ComponentDescription want{kAudioUnitType_Effect, lowPass, 0, 0, 0};
  ASSERT_TRUE(FindNextComponent(nullptr, &want))
      << "swh-plugins (a test dependency) provides the Glame low-pass filter";
  const std::vector<std::pair<uint32_t, float>> lpParams = {{0, 400.f}, {1, 4.f}};
  const double passLow = response(lowPass, lpParams, kvdev::syntheticToneHz(0));
  const double passHigh = response(lowPass, lpParams, kvdev::syntheticToneHz(3));
  ASSERT_GT(passLow, 0.5) << "the 250 Hz tone is in the filter's pass band";
  ASSERT_LT(passHigh, 0.01) << "the 1 kHz tone is in its stop band";

  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  auto grabber = SeqGrab::create();
  ASSERT_TRUE(grabber);
  grabber->setIdleFrequency(50);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  const int32_t map[2] = {0, 3};  // 250 Hz below, 1 kHz above
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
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
  spinFor(1500);  // the length of the take
  ASSERT_EQ(grabber->stop(), 0);
  EXPECT_EQ(track->fxUnitsCount(), 2u) << "both units took the format";
  track.reset();
  grabber.reset();
  setAudioChannelDefaultDevices("", "");

  const double gain6 = std::pow(10.0, -6.0 / 20);
  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  const ProbedTrack* sound = nullptr;
  for (auto& k : movie.tracks)
    if (k.type == AVMEDIA_TYPE_AUDIO)
      sound = &k;
  ASSERT_EQ(sound->decoded.size(), 2u);
  const auto gst = readWithGStreamer(path, 2, dir.file("effects.raw"));
  ASSERT_EQ(gst.size(), 2u) << "GStreamer reads the movie";

  for (const auto* reader : {&sound->decoded, &gst}) {
    const char* name = reader == &gst ? "GStreamer" : "FFmpeg";
    ASSERT_GT((*reader)[0].size(), size_t(48000)) << name;
    // Past the filter's settling, between the whole-second clicks as far as may be.
    const size_t from = 12000, count = 24000;
    const double low = toneAmplitude((*reader)[0], 48000, kvdev::syntheticToneHz(0), from, count);
    const double high = toneAmplitude((*reader)[1], 48000, kvdev::syntheticToneHz(3), from, count);
    EXPECT_NEAR(low, kToneAmplitude * gain6 * passLow, 0.05 * kToneAmplitude * gain6 * passLow)
        << name;
    EXPECT_LT(high, 0.003) << name << ": the upper channel's tone is filtered away";
    EXPECT_NEAR(20 * std::log10(low / (kToneAmplitude * passLow)), -6.0, 0.5) << name;
  }
  EXPECT_EQ(sound->decoded[0].size(), gst[0].size()) << "both readers see the same length";
}

} // namespace
