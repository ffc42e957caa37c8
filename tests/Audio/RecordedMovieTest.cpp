// An audio track recorded through the grabber into a real movie, read back from the file
// by both movie readers.
#include "AudioFixture.h"
#include "MovieProbe.h"
#include "SGAudio.h"
#include "SeqGrab.h"

using namespace kvtest;

namespace {

// Records about 1.2 seconds from a four-channel synthetic device into a movie file, then opens the
// finished file with each reader and measures which tone landed in which recorded channel. The
// channel map and the float output format are set on the track before recording starts, and the
// track and grabber are released before the file is read.
TEST(RecordedMovie, AudioTrackCarriesTheMappedTonesForTheLengthOfTheTake)
{
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  auto grabber = SeqGrab::create();
  ASSERT_TRUE(grabber);
  grabber->setIdleFrequency(50);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  // The map skips and reorders device channels, so a track that ignored it and took channels 0 and
  // 1 would fail the check on recorded channel 0.
  const int32_t map[2] = {3, 1};
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), 8, map), 0);
  const auto out = canonicalFloatFormat(48000, 2);
  ASSERT_EQ(track->setProperty(AUDO, fourcc("frmt"), 40, &out), 0);
  track->setUsage(seqGrabRecord);

  TempDir dir;
  const std::string path = dir.file("take.mov");
  ASSERT_EQ(grabber->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  spinFor(1200);
  ASSERT_EQ(grabber->stop(), 0);
  track.reset();
  grabber.reset();
  setAudioChannelDefaultDevices("", "");

  for (MovieReader reader : {MovieReader::FFmpeg, MovieReader::GStreamer}) {
    SCOPED_TRACE(readerName(reader));
    const auto movie = probeMovieWith(reader, path, true);
    ASSERT_TRUE(movie.opened) << movie.error;
    const auto sound = movie.audio();
    ASSERT_EQ(sound.size(), 1u);
    const ProbedTrack& t = *sound[0];
    EXPECT_EQ(t.codec, AV_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(t.channels, 2);
    EXPECT_EQ(t.sampleRate, 48000);
    ASSERT_EQ(t.decoded.size(), 2u);
    EXPECT_NEAR(t.decodedSeconds(), 1.2, 0.2);
    // -12 dB as a linear amplitude is 10^(-0.6), about 0.251, so a tolerance of 0.02 accepts
    // roughly 0.231 to 0.271.
    const double a = std::pow(10.0, -12.0 / 20.0);
    // Recorded channel 0 is device channel 3, channel 1 device channel 1.
    EXPECT_NEAR(toneAmplitude(t.decoded[0], 48000, kvdev::syntheticToneHz(3), 4800, 24000), a,
                0.02);
    // Tone 1 must be nearly absent here, which rules out swapped or mixed channels.
    EXPECT_LT(toneAmplitude(t.decoded[0], 48000, kvdev::syntheticToneHz(1), 4800, 24000), 0.02);
    EXPECT_NEAR(toneAmplitude(t.decoded[1], 48000, kvdev::syntheticToneHz(1), 4800, 24000), a,
                0.02);
  }
}

} // namespace
