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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "AppKit/Alerts.h"
#include "DeviceChannelStrip.h"
#include "LiveTakeSupport.h"
#include "Media/AudioFormatServices.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

using namespace kvtest;

namespace {

// What GStreamer makes of the movie's sound track: its channel count and the decoded
// samples, per channel.
struct GstAudio {
  bool ok = false;
  std::string log;
  int channels = 0;
  int rate = 0;
  uint64_t channelMask = 0;  // GStreamer's positions: bit 0 front left, 1 front right,
                             // 2 front centre, 3 LFE
  std::vector<std::vector<float>> decoded;
};

GstAudio gstDecode(const std::string& movie, const std::string& raw)
{
  GstAudio out;
  const std::string cmd = "gst-launch-1.0 -v filesrc location='" + movie +
                          "' ! qtdemux ! decodebin ! audioconvert ! "
                          "audio/x-raw,format=F32LE,layout=interleaved ! filesink location='" +
                          raw + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p))
    out.log += buf;
  const int rc = pclose(p);
  // The caps that reached the file sink.
  std::smatch m;
  const std::regex line(R"(filesink\d*\.GstPad:sink: caps = audio/x-raw,([^\n]*))");
  std::string::const_iterator from = out.log.begin();
  while (std::regex_search(from, out.log.cend(), m, line)) {
    const std::string caps = m[1];
    std::smatch v;
    if (std::regex_search(caps, v, std::regex(R"(rate=\(int\)(\d+))")))
      out.rate = std::stoi(v[1]);
    if (std::regex_search(caps, v, std::regex(R"(channels=\(int\)(\d+))")))
      out.channels = std::stoi(v[1]);
    if (std::regex_search(caps, v, std::regex(R"(channel-mask=\(bitmask\)0x([0-9a-fA-F]+))")))
      out.channelMask = std::stoull(v[1], nullptr, 16);
    from = m.suffix().first;
  }
  std::ifstream f(raw, std::ios::binary);
  std::vector<float> all;
  float x;
  while (f.read(reinterpret_cast<char*>(&x), sizeof x))
    all.push_back(x);
  if (rc != 0 || out.channels <= 0)
    return out;
  out.decoded.assign(size_t(out.channels), {});
  for (size_t i = 0; i + size_t(out.channels) <= all.size(); i += size_t(out.channels))
    for (int c = 0; c < out.channels; ++c)
      out.decoded[size_t(c)].push_back(all[i + size_t(c)]);
  out.ok = true;
  return out;
}

class StripsTake : public LiveTake {
protected:
  void SetUp() override
  {
    LiveTake::SetUp();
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
    for (size_t k = 0; k < 8; ++k)
      if (std::find(keep.begin(), keep.end(), int32_t(k)) == keep.end())
        strip(k).enableButton()->click();
    for (size_t i = 0; i < keep.size(); ++i) {
      QComboBox* menu = strip(size_t(keep[i])).labelPopUp();
      const int at = menu->findData(labels[i]);
      ASSERT_GE(at, 0);
      menu->setCurrentIndex(at);
      emit menu->activated(at);
    }
    ByteCount size = 0;
    ASSERT_EQ(track->getPropertyInfo(fourcc("audr"), fourcc("cmap"), nullptr, &size, nullptr), 0);
    std::vector<int32_t> map(size / 4);
    ASSERT_EQ(track->getProperty(fourcc("audr"), fourcc("cmap"), size, map.data(), nullptr), 0);
    ASSERT_EQ(map, keep);
  }

  // Picks a format in the compression dialog as a user would, then OK.
  void pickFormat(std::function<void(QDialog&)> choose)
  {
    auto* t = new QTimer;
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, [t, choose] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w);
            d && d->objectName() == "StdAudioDialog" && d->isVisible()) {
          t->stop();
          t->deleteLater();
          choose(*d);
          auto* ok = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
          EXPECT_TRUE(ok->isEnabled());
          ok->click();
          return;
        }
    });
    t->start();
    panel->selectOutputFormat(nullptr);
    ASSERT_TRUE(panel->outputFormatWasSetByUser());
  }
  static void choose(QDialog& d, const char* name, const QVariant& v)
  {
    auto* c = d.findChild<QComboBox*>(name);
    ASSERT_TRUE(c);
    const int at = c->findData(v);
    ASSERT_GE(at, 0) << name;
    c->setCurrentIndex(at);
    emit c->activated(at);
  }

  // Closes the panel and records a take; returns the file.
  std::string recordTake(const char* name)
  {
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
    const size_t from = size_t(0.3 * rate), count = size_t(rate);
    for (size_t ch = 0; ch < decoded.size(); ++ch) {
      ASSERT_GT(decoded[ch].size(), from + count) << reader;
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

TEST_F(StripsTake, ThreeChosenChannelsInAacWithTheirLayout)
{
  // Channels 02, 05 and 07 of the interface: device channels 1, 4 and 6.
  keepOnly({1, 4, 6}, {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center});
  pickFormat([](QDialog& d) {
    choose(d, "format", kAudioFormatMPEG4AAC);
    choose(d, "bitRate", 192000u);
    choose(d, "layout", kAudioChannelLayoutTag_UseChannelDescriptions);
  });
  const std::string path = recordTake("aac.mov");

  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  const auto& k = movie.tracks[0];
  EXPECT_EQ(k.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(k.channels, 3);
  EXPECT_EQ(k.layoutMask, uint64_t(AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER));
  expectChannels(k.decoded, k.sampleRate, {1, 4, 6}, {true, true, true}, "FFmpeg");

  const auto gst = gstDecode(path, dir.file("aac.raw"));
  ASSERT_TRUE(gst.ok) << gst.log;
  EXPECT_EQ(gst.channels, 3);
  EXPECT_EQ(gst.channelMask, 0x7u);
  expectChannels(gst.decoded, gst.rate, {1, 4, 6}, {true, true, true}, "GStreamer");
}

TEST_F(StripsTake, ThreeChosenChannelsInLinearPcm24WithTheirLayout)
{
  keepOnly({1, 4, 6}, {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_LFEScreen});
  pickFormat([](QDialog& d) {
    choose(d, "format", kAudioFormatLinearPCM);
    choose(d, "sampleType", false);
    choose(d, "depth", 24u);
    choose(d, "layout", kAudioChannelLayoutTag_UseChannelDescriptions);
  });
  const std::string path = recordTake("pcm24.mov");

  const auto movie = probeMovie(path, true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.count(AVMEDIA_TYPE_AUDIO), 1);
  const auto& k = movie.tracks[0];
  EXPECT_EQ(k.codec, AV_CODEC_ID_PCM_S24LE);
  EXPECT_EQ(k.channels, 3);
  EXPECT_EQ(k.layoutMask, uint64_t(AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_LOW_FREQUENCY));
  expectChannels(k.decoded, k.sampleRate, {1, 4, 6}, {true, true, true}, "FFmpeg");

  const auto gst = gstDecode(path, dir.file("pcm24.raw"));
  ASSERT_TRUE(gst.ok) << gst.log;
  EXPECT_EQ(gst.channels, 3);
  // qtdemux does not read a PCM track's channel layout: only FFmpeg's reader checks it here.
  expectChannels(gst.decoded, gst.rate, {1, 4, 6}, {true, true, true}, "GStreamer");
}

TEST_F(StripsTake, AMutedStripIsSilentAndASoloedOneSoundsAlone)
{
  keepOnly({1, 4, 6}, {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center});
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
  EXPECT_EQ(k.channels, 3);
  // Channel 02 is silenced by the solo, 05 by its mute; 07 sounds.
  expectChannels(k.decoded, k.sampleRate, {1, 4, 6}, {false, false, true}, "FFmpeg");
  const auto gst = gstDecode(path, dir.file("mute-solo.raw"));
  ASSERT_TRUE(gst.ok) << gst.log;
  expectChannels(gst.decoded, gst.rate, {1, 4, 6}, {false, false, true}, "GStreamer");
}

} // namespace
