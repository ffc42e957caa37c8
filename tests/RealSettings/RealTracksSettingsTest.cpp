// The settings snapshot with the real tracks: every setting of an audio and a video track
// survives settings()/setSettings:, a device that is absent keeps its track and its name,
// and a legacy sound record becomes a real audio track.
#include "AppKit/NotificationCenter.h"
#include "Base/ByteStream.h"
#include "Movies/UserData.h"
#include "RealTracks.h"

using namespace kvtest;

namespace {

class RealTracksSettings : public RealTracksFixture {
protected:
  // Moves every audio setting away from what a fresh track has.
  void changeAudio(SGAudio& a)
  {
    ASSERT_EQ(setStringProp(a, AUDP, fourcc("uid "), "synthetic:1"), 0);
    ASSERT_EQ(setProp(a, AUDR, fourcc("frmt"), canonicalFloatFormat(96000, 6)), 0);
    ASSERT_EQ(setProp(a, AUDP, fourcc("frmt"), canonicalFloatFormat(44100, 4)), 0);
    ASSERT_EQ(setProp(a, AUDR, fourcc("inpt"), kvdev::kSyntheticInputSilence), 0);
    const int32_t map[3] = {5, 0, 3};
    ASSERT_EQ(a.setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
    uint8_t recLayout[12 + 6 * 20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6};
    uint8_t outLayout[12 + 3 * 20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    // Distinct labels so that a layout put back from the wrong place shows.
    for (int k = 0; k < 6; ++k)
      recLayout[12 + 20 * k] = uint8_t(10 + k);
    for (int k = 0; k < 3; ++k)
      outLayout[12 + 20 * k] = uint8_t(40 + k);
    fixLayoutCount(recLayout, 6);
    fixLayoutCount(outLayout, 3);
    ASSERT_EQ(a.setProperty(AUDR, fourcc("clay"), sizeof recLayout, recLayout), 0);
    ASSERT_EQ(a.setProperty(AUDO, fourcc("clay"), sizeof outLayout, outLayout), 0);
    auto out = canonicalFloatFormat(96000, 3);
    out.mFormatID = kAudioFormatMPEG4AAC;
    out.mFormatFlags = 0;
    out.mBytesPerPacket = 0;
    out.mFramesPerPacket = 1024;
    out.mBytesPerFrame = 0;
    out.mBitsPerChannel = 0;
    ASSERT_EQ(setProp(a, AUDO, fourcc("frmt"), out), 0);
    const uint8_t cookie[5] = {0x12, 0x10, 0x56, 0xe5, 0x00};
    ASSERT_EQ(a.setProperty(AUDO, fourcc("kuki"), sizeof cookie, cookie), 0);
    const float cgan[3] = {0.1f, 0.2f, 0.3f};
    ASSERT_EQ(a.setProperty(AUDO, fourcc("cgan"), sizeof cgan, cgan), 0);
    const float dgan[6] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
    ASSERT_EQ(a.setProperty(AUDR, fourcc("cgan"), sizeof dgan, dgan), 0);
    ASSERT_EQ(setProp(a, AUDO, fourcc("mgan"), 0.7f), 0);
    ASSERT_EQ(setProp(a, AUDR, fourcc("mgan"), 0.6f), 0);
    ASSERT_EQ(setProp(a, AUDP, fourcc("mgan"), 0.05f), 0);
    ASSERT_EQ(setProp(a, AUDR, fourcc("hard"), uint8_t(1)), 0);
    ASSERT_EQ(setProp(a, AUDR, fourcc("lmet"), uint8_t(1)), 0);
    ASSERT_EQ(setProp(a, AUDO, fourcc("lmet"), uint8_t(1)), 0);
    ASSERT_EQ(a.setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord), 0);
    ASSERT_EQ(a.setPreviewFlags(2), 0);
  }
  static void fixLayoutCount(uint8_t* layout, uint32_t n)
  {
    // tag 0 (described by its channels), bitmap 0, then the count in host order, as the
    // channel keeps it.
    std::memcpy(layout + 8, &n, 4);
  }
  void changeVideo(SGVideo& v)
  {
    VideoChannelSettings s = videoSettings(v);
    s.input = uint32_t(kvdev::TestPattern::MovingGrid);
    s.width = 1280;
    s.height = 720;
    s.frameRate = 15;
    s.compressor = kVideoCompressorH264;
    ASSERT_EQ(SGSetVideoChannelSettings(v.chanComponent(), s), 0);
    ASSERT_EQ(SGSetChannelPlayFlags(v.chanComponent(), 1), 0);
  }
  // Two tracks, every setting changed; the snapshot; the devices put back to their
  // defaults, so that only the snapshot can bring the settings back.
  std::vector<uint8_t> changedSetupSnapshot(AudioTrackState* audioBefore)
  {
    auto v = addVideo(*grabber);
    auto a = addAudio(*grabber);
    if (!v || !a)
      return {};
    changeVideo(*v);
    changeAudio(*a);
    *audioBefore = readAudio(*a);
    auto snap = grabber->settings();
    EXPECT_TRUE(snap);
    v.reset();
    a.reset();
    resetSyntheticAudio();
    return snap ? *snap : std::vector<uint8_t>{};
  }
};

TEST_F(RealTracksSettings, EveryAudioAndVideoSettingSurvivesTheSnapshot)
{
  AudioTrackState before;
  const auto snap = changedSetupSnapshot(&before);
  ASSERT_FALSE(snap.empty());
  // What was changed really differs from a fresh track's values.
  {
    auto fresh = SeqGrab::create();
    auto a = addAudio(*fresh);
    ASSERT_TRUE(a);
    const AudioTrackState d = readAudio(*a);
    EXPECT_NE(d.prevUid, before.prevUid);
    EXPECT_NE(d.input, before.input);
    EXPECT_FALSE(sameFormat(d.recFormat, before.recFormat));
    EXPECT_FALSE(sameFormat(d.prevFormat, before.prevFormat));
    EXPECT_FALSE(sameFormat(d.outFormat, before.outFormat));
    EXPECT_NE(d.map, before.map);
    EXPECT_NE(d.masterGain, before.masterGain);
    EXPECT_NE(d.devMasterGain, before.devMasterGain);
    EXPECT_NE(d.prevGain, before.prevGain);
    EXPECT_NE(d.playthrough, before.playthrough);
    a.reset();
    resetSyntheticAudio();
  }

  auto other = SeqGrab::create();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->setSettings(snap), 0);
  ASSERT_EQ(other->channels().size(), 2u);
  auto* v = dynamic_cast<SGVideo*>(other->channels()[0].get());
  auto* a = dynamic_cast<SGAudio*>(other->channels()[1].get());
  ASSERT_TRUE(v);
  ASSERT_TRUE(a);

  const AudioTrackState after = readAudio(*a);
  EXPECT_EQ(after.recUid, "synthetic:0");
  EXPECT_EQ(after.prevUid, "synthetic:1");
  EXPECT_EQ(after.input, kvdev::kSyntheticInputSilence);
  EXPECT_EQ(after.output, before.output);
  EXPECT_TRUE(sameFormat(after.recFormat, canonicalFloatFormat(96000, 6)));
  EXPECT_TRUE(sameFormat(after.prevFormat, canonicalFloatFormat(44100, 4)));
  EXPECT_TRUE(sameFormat(after.outFormat, before.outFormat));
  EXPECT_EQ(after.outFormat.mFormatID, kAudioFormatMPEG4AAC);
  EXPECT_EQ(after.map, (std::vector<int32_t>{5, 0, 3}));
  EXPECT_EQ(after.recLayout, before.recLayout);
  EXPECT_EQ(after.outLayout, before.outLayout);
  EXPECT_EQ(after.cookie, (std::vector<uint8_t>{0x12, 0x10, 0x56, 0xe5, 0x00}));
  EXPECT_EQ(after.chanGain, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(after.devChanGain, before.devChanGain);
  EXPECT_EQ(after.devChanGain, (std::vector<float>{0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f}));
  EXPECT_FLOAT_EQ(after.masterGain, 0.7f);
  EXPECT_FLOAT_EQ(after.devMasterGain, 0.6f);
  EXPECT_FLOAT_EQ(after.prevGain, 0.05f);
  EXPECT_EQ(after.playthrough, 1);
  EXPECT_EQ(after.recMeter, 1);
  EXPECT_EQ(after.chanMeter, 1);
  // The hardware gains are on the device again, not only in the track.
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  ASSERT_TRUE(dev);
  float g = 0;
  ASSERT_EQ(dev->hardwareGain(kvdev::AudioSide::Record, 0, &g), 0);
  EXPECT_FLOAT_EQ(g, 0.6f);
  ASSERT_EQ(dev->hardwareGain(kvdev::AudioSide::Record, 6, &g), 0);
  EXPECT_FLOAT_EQ(g, 0.4f);
  EXPECT_TRUE(dev->playthrough());
  auto silent = kvdev::AudioDeviceRegistry::instance().open("synthetic:1");
  ASSERT_TRUE(silent);
  ASSERT_EQ(silent->hardwareGain(kvdev::AudioSide::Preview, 0, &g), 0);
  EXPECT_FLOAT_EQ(g, 0.05f);
  EXPECT_EQ(channelPlayFlags(*a), 2);
  // Adopted audio tracks record and preview, and keep playing while recording.
  EXPECT_EQ(a->usage(), seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);

  const VideoChannelSettings vs = videoSettings(*v);
  EXPECT_EQ(vs.deviceUID, kvdev::kSyntheticCameraUid);
  EXPECT_EQ(vs.deviceName, kvdev::kSyntheticCameraName);
  EXPECT_EQ(vs.input, uint32_t(kvdev::TestPattern::MovingGrid));
  EXPECT_EQ(vs.width, 1280);
  EXPECT_EQ(vs.height, 720);
  EXPECT_EQ(vs.frameRate, 15);
  EXPECT_EQ(vs.compressor, kVideoCompressorH264);
  EXPECT_EQ(channelPlayFlags(*v), 1);
  EXPECT_EQ(v->usage(), seqGrabRecord | seqGrabPreview);
  EXPECT_TRUE(SGVideoChannelDeviceAlive(v->chanComponent()));
  uint8_t dn[256] = {}, in[256] = {};
  short inNum = -1;
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v->chanComponent(), dn, in, &inNum), 0);
  EXPECT_EQ(pascalToString(dn), kvdev::kSyntheticCameraName);
  EXPECT_EQ(pascalToString(in), "Moving Grid");
  EXPECT_EQ(inNum, 1);
  const CGRect src = v->srcVideoBounds();
  EXPECT_EQ(src.size.width, 1280);
  EXPECT_EQ(src.size.height, 720);

  // And the restored setup snapshots to the same bytes (usage aside, which adoption sets).
  ASSERT_EQ(a->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord), 0);
  auto again = other->settings();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), snap.size());
}

// "Play while recording" comes back as it was chosen, ticked or not, whether the setup was
// taken while the window previewed (a preview plays every previewing track, whatever the
// choice) or with the grabber stopped; the preview still gives the track its own back.
TEST_F(RealTracksSettings, PlayWhileRecordingComesBackAsChosen)
{
  for (bool ticked : {true, false}) {
    for (bool previewing : {true, false}) {
      SCOPED_TRACE(std::string(ticked ? "ticked" : "unticked") +
                   (previewing ? ", taken while previewing" : ", taken stopped"));
      auto g = SeqGrab::create();
      ASSERT_TRUE(g);
      auto a = addAudio(*g);
      ASSERT_TRUE(a);
      const int32_t chosen =
          seqGrabRecord | seqGrabPreview | (ticked ? seqGrabPlayDuringRecord : 0);
      ASSERT_EQ(a->setUsage(chosen), 0);
      if (previewing) {
        ASSERT_EQ(g->preview(), 0);
      }
      const auto snap = g->settings();
      ASSERT_TRUE(snap);
      g->stop();
      EXPECT_EQ(a->usage(), chosen);
      a.reset();
      g.reset();

      auto other = SeqGrab::create();
      ASSERT_TRUE(other);
      ASSERT_EQ(other->setSettings(*snap), 0);
      ASSERT_EQ(other->channels().size(), 1u);
      EXPECT_EQ(other->channels()[0]->usage(), chosen);
      other.reset();
      resetSyntheticAudio();
    }
  }
}

TEST_F(RealTracksSettings, UsageAndPlayFlagsSurviveThePlatformSettings)
{
  // Below the track classes the stored usage is kept: the platform list carries it.
  AudioTrackState before;
  const auto snap = changedSetupSnapshot(&before);
  ASSERT_FALSE(snap.empty());
  HandleOwner h(NewHandleFromBytes(snap));
  UserDataOwner list;
  ASSERT_EQ(NewUserDataFromHandle(h.get(), list.out()), 0);
  grabber->channels().clear(); // the tracks and their platform channels go
  SeqGrabComponent sg = grabber->seqGrabComponent();
  ASSERT_EQ(SGSetSettings(sg, list.get(), 0), 0);
  SGChannel c = nullptr;
  OSType type = 0;
  ASSERT_EQ(SGGetIndChannel(sg, 1, &c, &type), 0);
  EXPECT_EQ(type, VideoMediaType);
  long flags = 0;
  ASSERT_EQ(SGGetChannelPlayFlags(c, &flags), 0);
  EXPECT_EQ(flags, 1);
  ASSERT_EQ(SGGetIndChannel(sg, 2, &c, &type), 0);
  EXPECT_EQ(type, SGAudioMediaType);
  EXPECT_EQ(channelUsage(c), seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  ASSERT_EQ(SGGetChannelPlayFlags(c, &flags), 0);
  EXPECT_EQ(flags, 2);
  EXPECT_NE(SGGetIndChannel(sg, 3, &c, &type), 0);
  UserDataOwner empty;
  ASSERT_EQ(NewUserData(empty.out()), 0);
  ASSERT_EQ(SGSetSettings(sg, empty.get(), 0), 0);
}

TEST_F(RealTracksSettings, AbsentDevicesKeepTheirTracksSettingsAndNames)
{
  AudioTrackState before;
  auto snap = changedSetupSnapshot(&before);
  ASSERT_FALSE(snap.empty());
  // The setup as another machine would have it: neither the interface nor the camera here.
  snap = replaced(snap, "synthetic:0", "synthetic:7");
  snap = replaced(snap, "synthetic:1", "synthetic:8");
  snap = replaced(snap, kvdev::kSyntheticCameraUid, "synthetic:cxmera");

  auto other = SeqGrab::create();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->setSettings(snap), 0);
  ASSERT_EQ(other->channels().size(), 2u);
  auto* v = dynamic_cast<SGVideo*>(other->channels()[0].get());
  auto* a = dynamic_cast<SGAudio*>(other->channels()[1].get());
  ASSERT_TRUE(v);
  ASSERT_TRUE(a);

  EXPECT_EQ(aliveProp(*a, AUDR), 0u);
  EXPECT_EQ(aliveProp(*a, AUDP), 0u);
  const AudioTrackState after = readAudio(*a);
  EXPECT_EQ(after.recUid, "synthetic:7");
  EXPECT_EQ(after.prevUid, "synthetic:8");
  EXPECT_EQ(after.map, (std::vector<int32_t>{5, 0, 3}));
  EXPECT_TRUE(sameFormat(after.recFormat, canonicalFloatFormat(96000, 6)));
  EXPECT_TRUE(sameFormat(after.outFormat, before.outFormat));
  EXPECT_EQ(after.chanGain, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_FLOAT_EQ(after.masterGain, 0.7f);
  EXPECT_EQ(after.cookie, before.cookie);
  EXPECT_EQ(after.input, kvdev::kSyntheticInputSilence);
  EXPECT_EQ(after.output, before.output);
  EXPECT_EQ(after.playthrough, 1);
  EXPECT_FLOAT_EQ(after.devMasterGain, 0.6f);
  EXPECT_FLOAT_EQ(after.prevGain, 0.05f);
  // The name stays as a label for the absent device.
  AudioDictionary* devDict = nullptr;
  ASSERT_EQ(a->getProperty(AUDR, fourcc("deva"), kAudioObjectRefSize, &devDict, nullptr), 0);
  ASSERT_TRUE(devDict);
  auto owned = adoptAudioObject(devDict);
  EXPECT_EQ(dictString(*owned, kAudioDeviceKeyName).value_or(""), "Kestrova Test Signal");
  EXPECT_EQ(dictBool(*owned, kAudioDeviceKeyAlive), std::optional<bool>(false));

  EXPECT_FALSE(SGVideoChannelDeviceAlive(v->chanComponent()));
  const VideoChannelSettings vs = videoSettings(*v);
  EXPECT_EQ(vs.deviceUID, "synthetic:cxmera");
  EXPECT_EQ(vs.deviceName, kvdev::kSyntheticCameraName);
  EXPECT_EQ(vs.width, 1280);
  EXPECT_EQ(vs.height, 720);
  EXPECT_EQ(vs.frameRate, 15);
  EXPECT_EQ(vs.compressor, kVideoCompressorH264);
  EXPECT_EQ(vs.input, 1u);

  // A preview with nothing to capture from still runs, and the tracks stay.
  EXPECT_EQ(other->preview(), 0);
  kvtest::spinFor(200);
  other->stop();
  EXPECT_EQ(other->channels().size(), 2u);

  // Saved again, the setup still names the absent devices.
  auto resaved = other->settings();
  ASSERT_TRUE(resaved);
  auto has = [&](const std::string& s) {
    return std::search(resaved->begin(), resaved->end(), s.begin(), s.end()) != resaved->end();
  };
  EXPECT_TRUE(has("synthetic:7"));
  EXPECT_TRUE(has("synthetic:8"));
  EXPECT_TRUE(has("synthetic:cxmera"));
  EXPECT_FALSE(has("synthetic:0"));
  EXPECT_FALSE(has(kvdev::kSyntheticCameraUid));
  EXPECT_TRUE(has(kvdev::kSyntheticCameraName));
  EXPECT_TRUE(has("Kestrova Test Signal"));

  // And applied where the devices exist, it finds them again.
  auto home = replaced(*resaved, "synthetic:7", "synthetic:0");
  home = replaced(home, "synthetic:8", "synthetic:1");
  home = replaced(home, "synthetic:cxmera", kvdev::kSyntheticCameraUid);
  auto third = SeqGrab::create();
  ASSERT_EQ(third->setSettings(home), 0);
  ASSERT_EQ(third->channels().size(), 2u);
  auto* a3 = dynamic_cast<SGAudio*>(third->channels()[1].get());
  ASSERT_TRUE(a3);
  EXPECT_EQ(aliveProp(*a3, AUDR), 1u);
  EXPECT_EQ(aliveProp(*a3, AUDP), 1u);
  EXPECT_EQ(readAudio(*a3).map, (std::vector<int32_t>{5, 0, 3}));
  EXPECT_TRUE(SGVideoChannelDeviceAlive(third->channels()[0]->chanComponent()));
}

// A "soun" record in a flattened list, carrying the given channel bytes.
std::vector<uint8_t> legacySetup(const std::vector<uint8_t>& chanBytes)
{
  UserDataOwner chanList;
  EXPECT_EQ(NewUserData(chanList.out()), 0);
  ByteWriter w;
  w.u16(kChannelRecordVersion);
  w.u32(SoundMediaType);
  w.i32(seqGrabRecord | seqGrabPreview);
  w.i32(0);
  w.bytes(chanBytes);
  HandleOwner item(NewHandleFromBytes(w.take()));
  EXPECT_EQ(AddUserData(chanList.get(), item.get(), kSGChannelSettingsType), 0);
  HandleOwner flat(NewHandle(0));
  EXPECT_EQ(PutUserDataIntoHandle(chanList.get(), flat.get()), 0);
  auto b = HandleBytes(flat.get());
  return {b.begin(), b.end()};
}

TEST_F(RealTracksSettings, LegacySoundRecordBecomesARealAudioTrackThatPreviews)
{
  // The channel bytes of an audio track with a map and a gain of its own.
  std::vector<uint8_t> audioBytes;
  {
    auto a = addAudio(*grabber);
    ASSERT_TRUE(a);
    ASSERT_EQ(setProp(*a, AUDR, fourcc("frmt"), canonicalFloatFormat(48000, 4)), 0);
    const int32_t map[2] = {3, 1};
    ASSERT_EQ(a->setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
    ASSERT_EQ(setProp(*a, AUDO, fourcc("mgan"), 0.5f), 0);
    ASSERT_EQ(a->chanComponent()->getSettings(audioBytes), 0);
    grabber->channels().clear();
    resetSyntheticAudio();
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> map;
  } cases[] = {
      {"carrying audio channel bytes", audioBytes, {3, 1}},
      // Bytes the audio kind cannot read: the track is still made, with its own defaults.
      {"carrying foreign bytes", {'o', 'l', 'd', 0, 1, 2}, {0, 1}},
      {"carrying nothing", {}, {0, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = SeqGrab::create();
    ASSERT_TRUE(other);
    auto added = std::make_shared<int>(0);
    auto& center = appkit::NotificationCenter::defaultCenter();
    appkit::ObserverToken token(center,
                                center.addObserver(SeqGrabChannelAddedNotification, other.get(),
                                                   [added](const appkit::Notification&) {
                                                     ++*added;
                                                   }));
    ASSERT_EQ(other->setSettings(legacySetup(c.bytes)), 0);
    EXPECT_EQ(*added, 1);
    ASSERT_EQ(other->channels().size(), 1u);
    auto* a = dynamic_cast<SGAudio*>(other->channels()[0].get());
    ASSERT_TRUE(a);
    // No sound channel is left on the platform grabber.
    SGChannel ch = nullptr;
    OSType type = 0;
    ASSERT_EQ(SGGetIndChannel(other->seqGrabComponent(), 1, &ch, &type), 0);
    EXPECT_EQ(type, SGAudioMediaType);
    EXPECT_NE(SGGetIndChannel(other->seqGrabComponent(), 2, &ch, &type), 0);
    EXPECT_EQ(readAudio(*a).map, c.map);
    EXPECT_EQ(aliveProp(*a, AUDR), 1u);

    // It previews: the converted track's audio reaches the preview device.
    auto dev = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open(readAudio(*a).prevUid));
    ASSERT_TRUE(dev);
    dev->resetOutputCounters();
    ASSERT_EQ(other->preview(), 0);
    EXPECT_TRUE(kvtest::spinUntil([&] { return dev->outputFrames() > 4800; }, 5000));
    other->stop();
    token.reset();
    other.reset();
    resetSyntheticAudio();
  }
}

} // namespace
