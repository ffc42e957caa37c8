// Takes whose recorded channels, labels, gains and output format were chosen on the audio
// settings panel's channel strips and in the compression dialog, read back by FFmpeg's
// reader and by GStreamer's (qtdemux and its decoders).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <cstring>
#include <fstream>
#include <regex>

#include "AppKit/Alerts.h"
#include "AppKit/RunLoop.h"
#include "HorizontalMeteringView.h"
#include "DeviceChannelStrip.h"
#include "LiveTakeSupport.h"
#include "Media/AudioFormatServices.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"
#include "WavFile.h"

using namespace kvtest;

namespace {

// GStreamer's reading of the one sound track (probeMovie has already compared the two).
const ProbedTrack* gstSound(const ProbedMovie& m)
{
  // Anything but exactly one sound track gives null, which the callers assert on. They keep the
  // probed movie in a named variable for as long as they use the returned track.
  const auto audio = m.audio();
  return audio.size() == 1 ? audio[0] : nullptr;
}

// Sets a combo box of the dialog, found by object name, to the entry whose item data equals `v`. A
// failed assertion here leaves only this helper: the test is marked failed, but the caller goes on
// to its next choice.
void chooseIn(QDialog& d, const char* name, const QVariant& v)
{
  auto* c = d.findChild<QComboBox*>(name);
  ASSERT_TRUE(c);
  // findData gives -1 for a value the menu does not offer, so a missing entry fails by the box's
  // name instead of clearing the selection.
  const int at = c->findData(v);
  ASSERT_GE(at, 0) << name;
  c->setCurrentIndex(at);
  // Qt sends activated only for a user's choice, not for setCurrentIndex, so it is emitted by hand
  // for slots that listen to it.
  emit c->activated(at);
}

// Picks a format in the compression dialog as a user would, then OK.
void pickFormatOn(SGAudioSettings& panel, std::function<void(QDialog&)> choose)
{
  // selectOutputFormat returns only once the dialog has been dealt with, so the choosing has to
  // happen from inside that call. A timer ticking every 10 ms looks for the visible dialog and
  // works it.
  auto* t = new QTimer;
  t->setInterval(10);
  QObject::connect(t, &QTimer::timeout, [t, choose] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w);
          d && d->objectName() == "StdAudioDialog" && d->isVisible()) {
        // Stopped before the choices are made, so that no later tick can take up the same dialog
        // again. The timer is deleted later because this code runs inside its own signal.
        t->stop();
        t->deleteLater();
        choose(*d);
        auto* ok = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // click() does nothing on a disabled button, so a refused combination of choices would
        // otherwise show up only as a dialog that stays open.
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
        return;
      }
  });
  // Started before the call below, since nothing after that call runs until the dialog is closed.
  t->start();
  panel.selectOutputFormat(nullptr);
  ASSERT_TRUE(panel.outputFormatWasSetByUser());
}

// Fixture for takes set up through the panel: an eight-channel device, one recording sound track
// and the panel's strips with their preview running. A test trims the strips with keepOnly, may
// pick a format, then calls recordTake, which gives up the panel. The decoded channels are then
// checked tone by tone.
class StripsTake : public LiveTake {
protected:
  void SetUp() override
  {
    LiveTake::SetUp();
    // Eight channels give the eight strips asserted below, and strip index k stands for device
    // channel k throughout.
    ASSERT_EQ(device->setRecordFormat(canonicalFloatFormat(48000, 8)), 0);
    appkit::setAlertsInteractive(false);
    track = SGChan::create<SGAudio>(sg.get());
    ASSERT_TRUE(track);
    track->setUsage(seqGrabRecord);
    tracks.push_back(track);
    panel = SGAudioSettings::initWithSGChan(track.get());
    panel->updateRecordDeviceChannelsBox(nullptr);
    ASSERT_EQ(panel->recDeviceChannelStrips().size(), 8u);
    panel->startChannelPreview();
  }
  // The panel goes before the track it was made for, and both before the base fixture takes down
  // the rest. After recordTake the panel is already null, and resetting it again does nothing.
  void TearDown() override
  {
    panel.reset();
    track.reset();
    LiveTake::TearDown();
  }

  DeviceChannelStrip& strip(size_t k) { return *panel->recDeviceChannelStrips().at(k); }

  // Leaves exactly `keep` (device channels, ascending) enabled, labelled `labels`.
  void keepOnly(const std::vector<int32_t>& keep, const std::vector<uint32_t>& labels)
  {
    // A click toggles, so this relies on all eight strips still being enabled: call it once per
    // test, before any other change to the enable buttons.
    for (size_t k = 0; k < 8; ++k)
      if (std::find(keep.begin(), keep.end(), int32_t(k)) == keep.end())
        strip(k).enableButton()->click();
    // Labels pair with channels by position: with `keep` {1, 4, 6}, labels[2] goes to strip 6.
    // `labels` therefore needs at least as many entries as `keep`.
    for (size_t i = 0; i < keep.size(); ++i) {
      QComboBox* menu = strip(size_t(keep[i])).labelPopUp();
      const int at = menu->findData(labels[i]);
      ASSERT_GE(at, 0);
      menu->setCurrentIndex(at);
      emit menu->activated(at);
    }
    // Reads the channel map back from the track to prove that the clicks reached it. Entries are
    // four bytes each, so three kept channels give 12 bytes. The comparison is in order, which is
    // why `keep` must be ascending.
    ByteCount size = 0;
    ASSERT_EQ(track->getPropertyInfo(fourcc("audr"), fourcc("cmap"), nullptr, &size, nullptr), 0);
    std::vector<int32_t> map(size / 4);
    ASSERT_EQ(track->getProperty(fourcc("audr"), fourcc("cmap"), size, map.data(), nullptr), 0);
    ASSERT_EQ(map, keep);
  }

  void pickFormat(std::function<void(QDialog&)> choose) { pickFormatOn(*panel, choose); }
  static void choose(QDialog& d, const char* name, const QVariant& v) { chooseIn(d, name, v); }

  // Closes the panel and records a take; returns the file.
  std::string recordTake(const char* name)
  {
    // The preview is stopped and the panel destroyed before the take, so the recording depends on
    // what the track itself has kept of the settings.
    panel->stopChannelPreview();
    panel.reset();
    const std::string path = dir.file(name);
    record(path, {{Segment::Record, 1600}});
    return path;
  }

  // Each decoded channel carries exactly the tone of its device channel, or silence.
  static void expectChannels(const std::vector<std::vector<float>>& decoded, int rate,
                             const std::vector<int32_t>& devChannels,
                             const std::vector<bool>& sounding, const char* reader)
  {
    ASSERT_EQ(decoded.size(), devChannels.size()) << reader;
    // Skips the first 0.3 s and measures one full second. At 48000 Hz that is samples 14400 to
    // 62400, which the 1.6 s take of about 76800 samples covers.
    const size_t from = size_t(0.3 * rate), count = size_t(rate);
    for (size_t ch = 0; ch < decoded.size(); ++ch) {
      ASSERT_GT(decoded[ch].size(), from + count) << reader;
      // Each file channel is tested for all eight device tones, so a swapped or mixed channel
      // fails as well as a missing one. A channel not marked as sounding must lack its own tone
      // too.
      for (uint32_t d = 0; d < 8; ++d) {
        const double a = toneAmplitude(decoded[ch], rate, kvdev::syntheticToneHz(d), from, count);
        if (sounding[ch] && int32_t(d) == devChannels[ch])
          EXPECT_NEAR(a, kToneAmplitude, 0.03) << reader << " channel " << ch;
        else
          EXPECT_LT(a, 0.01) << reader << " channel " << ch << " carries device channel " << d;
      }
    }
  }

  std::shared_ptr<SGAudio> track;
  std::unique_ptr<SGAudioSettings> panel;
};

// Channels 02, 05 and 07 of the interface (device channels 1, 4 and 6) in each format, with
// the layout their labels make: both readers find each channel's tone in its place.
struct LayoutCase {
  const char* name;
  // One label for each of the device channels 1, 4 and 6, in that order.
  std::vector<uint32_t> labels;
  std::function<void(QDialog&)> format;
  AVCodecID codec;
  // FFmpeg's channel bits, compared for equality with the mask its reader reports.
  uint64_t layoutMask;
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class StripsLayoutTake : public StripsTake, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(StripsLayoutTake, ThreeChosenChannelsWithTheirLayout)
{
  const LayoutCase& c = GetParam();
  keepOnly({1, 4, 6}, c.labels);
  pickFormat(c.format);
  const std::string path = recordTake((std::string(c.name) + ".mov").c_str());

  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  // No picture track is added in this test, so the one sound track is the movie's first.
  const auto& k = movie.tracks[0];
  EXPECT_EQ(k.codec, c.codec);
  EXPECT_EQ(k.channels, 3);
  EXPECT_EQ(k.layoutMask, c.layoutMask);
  expectChannels(k.decoded, k.sampleRate, {1, 4, 6}, {true, true, true}, "FFmpeg");

  // qtdemux does not read a PCM track's channel layout: only FFmpeg's reader checks it.
  const auto gm = probeMovieWith(MovieReader::GStreamer, path, true);
  const ProbedTrack* gst = gstSound(gm);
  ASSERT_TRUE(gst) << gm.error;
  EXPECT_EQ(gst->channels, 3);
  expectChannels(gst->decoded, gst->sampleRate, {1, 4, 6}, {true, true, true}, "GStreamer");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StripsLayoutTake,
    ::testing::Values(
        LayoutCase{"Aac",
                   {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center},
                   [](QDialog& d) {
                     chooseIn(d, "format", kAudioFormatMPEG4AAC);
                     chooseIn(d, "bitRate", 192000u);
                     // Takes the layout from the strips' labels instead of a fixed one. Left,
                     // right and centre are bits 0x1, 0x2 and 0x4, so the expected mask is 0x7.
                     chooseIn(d, "layout", kAudioChannelLayoutTag_UseChannelDescriptions);
                   },
                   AV_CODEC_ID_AAC,
                   uint64_t(AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER)},
        LayoutCase{"LinearPcm24",
                   {kAudioChannelLabel_Left, kAudioChannelLabel_Right,
                    kAudioChannelLabel_LFEScreen},
                   [](QDialog& d) {
                     chooseIn(d, "format", kAudioFormatLinearPCM);
                     chooseIn(d, "sampleType", false);
                     chooseIn(d, "depth", 24u);
                     // Here the third label is the low-frequency channel, bit 0x8, so the mask is
                     // 0xB. The differing third label shows that the layout follows the labels and
                     // not just the channel count.
                     chooseIn(d, "layout", kAudioChannelLayoutTag_UseChannelDescriptions);
                   },
                   AV_CODEC_ID_PCM_S24LE,
                   uint64_t(AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_LOW_FREQUENCY)}),
    [](const ::testing::TestParamInfo<LayoutCase>& c) { return std::string(c.param.name); });

TEST_F(StripsTake, AMutedStripIsSilentAndASoloedOneSoundsAlone)
{
  keepOnly({1, 4, 6},
           {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center});
  // Strip indices count from zero: strip 4 is channel 05 and strip 6 is channel 07.
  strip(4).muteButton()->click();
  strip(6).soloButton()->click();
  pickFormat([](QDialog& d) {
    choose(d, "format", kAudioFormatLinearPCM);
    choose(d, "sampleType", false);
    choose(d, "depth", 24u);
  });
  const std::string path = recordTake("mute-solo.mov");

  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  const auto& k = movie.tracks[0];
  // Muted and silenced channels keep their place in the file: the track still has three channels,
  // two of them without a tone.
  EXPECT_EQ(k.channels, 3);
  // Channel 02 is silenced by the solo, 05 by its mute; 07 sounds.
  expectChannels(k.decoded, k.sampleRate, {1, 4, 6}, {false, false, true}, "FFmpeg");
  const auto gm = probeMovieWith(MovieReader::GStreamer, path, true);
  const ProbedTrack* gst = gstSound(gm);
  ASSERT_TRUE(gst) << gm.error;
  expectChannels(gst->decoded, gst->sampleRate, {1, 4, 6}, {false, false, true}, "GStreamer");
}

// The same on the PulseAudio test server: a 4-channel null sink playing a tone per channel,
// recorded from its monitor with channels 02 and 04 enabled.
class PulseStripsTake : public LiveTake {};

TEST_F(PulseStripsTake, ChosenChannelsOfAServerSourceReachTheFileInOrder)
{
  REQUIRE_PULSE();
  const std::string name = uniqueName("strips");
  std::string module;
  ASSERT_EQ(kvtest::runShell("pactl load-module module-null-sink sink_name=" + name +
                                 " rate=48000 channels=4 2>/dev/null",
                             &module),
            0);
  // Unloads the sink however the test ends, a failed assertion included. It is declared before the
  // player's guard, so it is destroyed after it and the sink outlives the playback.
  struct Unload {
    std::string m;
    ~Unload() { kvtest::runShell("pactl unload-module " + m + " 2>/dev/null"); }
  } unload{module};
  const std::string uid = "pulse:" + name;
  // The registry takes a while to list the new source, so the loop waits until it is alive, can
  // record and shows all four channels.
  ASSERT_TRUE(spinUntil(
      [&] {
        for (auto& d : kvdev::AudioDeviceRegistry::instance().devices())
          if (d.uid == uid && d.alive && d.canRecord && d.recordFormat.mChannelsPerFrame == 4)
            return true;
        return false;
      },
      5000));
  // Set before the track is created, so that the new track starts on this source.
  setAudioChannelDefaultDevices(uid, "synthetic:1");
  auto track = SGChan::create<SGAudio>(sg.get());
  ASSERT_TRUE(track);
  track->setUsage(seqGrabRecord);
  tracks.push_back(track);
  const uint8_t on = 1;
  ASSERT_EQ(track->setProperty(fourcc("audr"), fourcc("lmet"), 1, &on), 0);
  auto panel = SGAudioSettings::initWithSGChan(track.get());
  panel->updateRecordDeviceChannelsBox(nullptr);
  ASSERT_EQ(panel->recDeviceChannelStrips().size(), 4u);
  panel->startChannelPreview();
  // Switches off strips 0 and 2, which leaves source channels 1 and 3 for the file.
  for (size_t k : {0u, 2u})
    panel->recDeviceChannelStrips()[k]->enableButton()->click();

  std::vector<double> tones; // channel k the synthetic interface's tone for k, at -12 dB
  for (uint16_t k = 0; k < 4; ++k)
    tones.push_back(kvdev::syntheticToneHz(k));
  // Eight seconds of tone outlast the longest wait for the meters (6 s) plus the 1.6 s take.
  ASSERT_TRUE(writeToneWav(dir.file("tones.wav"), 8.0, tones, kToneAmplitude));
  std::thread player([&] {
    kvtest::runShell("timeout 15 paplay --device=" + name + " " + dir.file("tones.wav") + " 2>&1");
  });
  // A std::thread destroyed while still joinable ends the process, so the join must also happen
  // when an assertion returns early. The `timeout 15` on the player bounds how long that can take.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{player};
  // The tones have arrived once both enabled strips meter them.
  {
    // The braces end the modal run loop mode once the meters have moved, before the preview is
    // stopped and the take recorded.
    appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
    ASSERT_TRUE(spinUntil(
        [&] {
          return panel->recDeviceChannelStrips()[1]->meteringView()->meterValue(0) > 0.f &&
                 panel->recDeviceChannelStrips()[3]->meteringView()->meterValue(0) > 0.f;
        },
        6000));
  }
  // No format chosen: the movie gets the source's own (float) samples for two channels.
  panel->stopChannelPreview();
  panel.reset();
  const std::string path = dir.file("pulse.mov");
  record(path, {{Segment::Record, 1600}});

  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  const auto& k = movie.tracks[0];
  EXPECT_EQ(k.channels, 2);
  EXPECT_EQ(k.codec, AV_CODEC_ID_PCM_F32LE);
  const auto check = [](const std::vector<std::vector<float>>& decoded, int rate,
                        const char* reader) {
    ASSERT_EQ(decoded.size(), 2u) << reader;
    const size_t from = size_t(0.3 * rate), count = size_t(rate);
    for (size_t ch = 0; ch < 2; ++ch) {
      ASSERT_GT(decoded[ch].size(), from + count) << reader;
      // The file's channels 0 and 1 must carry source channels 1 and 3, the enabled ones in
      // ascending order.
      const uint32_t own = ch == 0 ? 1 : 3;
      for (uint32_t d = 0; d < 4; ++d) {
        const double a = toneAmplitude(decoded[ch], rate, kvdev::syntheticToneHz(d), from, count);
        if (d == own)
          EXPECT_NEAR(a, kToneAmplitude, 0.03) << reader << " channel " << ch;
        else
          EXPECT_LT(a, 0.01) << reader << " channel " << ch << " carries source channel " << d;
      }
    }
  };
  check(k.decoded, k.sampleRate, "FFmpeg");
  const auto gm = probeMovieWith(MovieReader::GStreamer, path, true);
  const ProbedTrack* gst = gstSound(gm);
  ASSERT_TRUE(gst) << gm.error;
  check(gst->decoded, gst->sampleRate, "GStreamer");
  track.reset();
}

} // namespace
