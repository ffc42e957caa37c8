// The platform video channel on the synthetic camera: device lists, the description, runs
// that deliver the camera's chunks to the data callback, the bounded queue, settings bytes
// and the settings dialog.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QTimer>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "Codecs/ImageDescription.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Movies/ChannelComponent.h"
#include "Base/Components.h"
#include "Base/FaultSwitch.h"
#include "Movies/Video/VideoChannel.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"

namespace {

// One delivery as `proc` saw it. `frameNumber` stays empty when no number could be read from the
// picture, so tests must check it before they dereference it.
struct Chunk {
  size_t size = 0;
  TimeValue time = 0;
  std::optional<uint32_t> frameNumber;
};

// Each test gets its own grabber with one video channel. Chunks reach the test through the static
// `proc`, which finds the fixture by the reference value given to SGSetDataProc and appends to
// `chunks`; a test idles the grabber to have them delivered.
class VideoChannelRun : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Faults are cleared here and again in TearDown, so a switch armed by one test cannot make
    // another one fail.
    kvfault::clear();
    kvtest::addRecordedCameras();
    EnterMovies();
    ASSERT_EQ(OpenADefaultComponent(SeqGrabComponentType, 0, &sg), 0);
    ASSERT_EQ(SGInitialize(sg), 0);
    ASSERT_EQ(SGNewChannel(sg, VideoMediaType, &chan), 0);
    // The fixture's address travels through the callback as a long, and `proc` casts it back. The
    // object therefore has to outlive the run.
    ASSERT_EQ(SGSetDataProc(sg, &VideoChannelRun::proc, long(reinterpret_cast<intptr_t>(this))), 0);
    // No movie is written: the data callback is the one consumer of the chunks.
    ASSERT_EQ(SGSetDataRef(sg, nullptr, 0, seqGrabDontMakeMovie), 0);
  }
  void TearDown() override
  {
    // Stopping comes before closing because a test may end with the run still going, either on
    // purpose or because an ASSERT returned early.
    SGStop(sg);
    CloseComponent(sg);
    kvfault::clear();
  }
  static OSErr proc(SGChannel c, const uint8_t* p, long len, long*, long, TimeValue time, short,
                    long refCon)
  {
    auto* self = reinterpret_cast<VideoChannelRun*>(intptr_t(refCon));
    EXPECT_EQ(c, self->chan);
    // The strip is read as a 640 x 480 picture, so frame numbers are meaningful only in runs at
    // that size.
    self->chunks.push_back({size_t(len), time, kvdev::decodeFrameStrip(p, size_t(len), 640, 480)});
    return codecBadDataErr; // a failing consumer does not end the run
  }
  void idleFor(int ms)
  {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
      ASSERT_EQ(SGIdle(sg), 0);
      // Ten milliseconds is well below the 33 ms between frames at 30 per second, so the queue is
      // emptied faster than it fills.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  SeqGrabComponent sg = nullptr;
  SGChannel chan = nullptr;
  std::vector<Chunk> chunks;
};

TEST_F(VideoChannelRun, DeviceListShowsEachDeviceWithItsInputs)
{
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(chan, sgDeviceListIncludeInputs, &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_GE(list->count, 1);
  const SGDeviceName& first = list->entry[0];
  EXPECT_EQ(first.uid, kvdev::kSyntheticCameraUid);
  EXPECT_EQ(pascalToString(first.name), kvdev::kSyntheticCameraName);
  EXPECT_TRUE(first.flags & sgDeviceNameFlagShowInputsAsDevices);
  EXPECT_FALSE(first.flags & sgDeviceNameFlagDeviceUnavailable);
  ASSERT_NE(first.inputs, nullptr);
  ASSERT_EQ(first.inputs->count, 2);
  EXPECT_EQ(pascalToString(first.inputs->entry[0].name), "Colour Bars");
  EXPECT_EQ(pascalToString(first.inputs->entry[1].name), "Moving Grid");
  EXPECT_EQ(list->selectedIndex, 0);
  SGDisposeDeviceList(sg, list);

  // Without the flag the same device is listed, but its `inputs` pointer is null. Callers have to
  // check that pointer before reading input names.
  ASSERT_EQ(SGGetChannelDeviceList(chan, 0, &list), 0);
  EXPECT_EQ(list->entry[0].inputs, nullptr);
  SGDisposeDeviceList(sg, list);

  uint8_t dev[256], in[256];
  short number = -1;
  // Inputs count from 0: with two of them, 1 selects the second, and 2 is the first number
  // refused.
  ASSERT_EQ(SGSetChannelDeviceInput(chan, 1), 0);
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(chan, dev, in, &number), 0);
  EXPECT_EQ(pascalToString(dev), kvdev::kSyntheticCameraName);
  EXPECT_EQ(pascalToString(in), "Moving Grid");
  EXPECT_EQ(number, 1);
  EXPECT_EQ(SGSetChannelDeviceInput(chan, 2), paramErr);
}

TEST_F(VideoChannelRun, DescribesWhatTheDeviceDelivers)
{
  // The handle starts with no bytes and is filled by the call; it is used again below for the
  // description at the larger size.
  HandleOwner h(NewHandle(0));
  ASSERT_EQ(SGGetChannelSampleDescription(chan, h.get()), 0);
  ImageDescription d;
  ASSERT_TRUE(decodeImageDescription(HandleBytes(h.get()), &d));
  EXPECT_EQ(d.codecType, fourcc("2vuy"));
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 480);
  int32_t w = 0, hh = 0;
  EXPECT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_DisplayWidth, 4, &w,
                                           nullptr),
            0);
  EXPECT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_DisplayHeight, 4, &hh,
                                           nullptr),
            0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(hh, 480);
  TimeScale scale = 0;
  ASSERT_EQ(SGGetChannelTimeScale(chan, &scale), 0);
  EXPECT_EQ(scale, 600);

  // 1280 x 720 raw pictures state BT.709.
  VideoChannelSettings s;
  // The settings are read first and only the size is changed, so the device and the other choices
  // are written back as they were.
  ASSERT_EQ(SGGetVideoChannelSettings(chan, &s), 0);
  s.width = 1280;
  s.height = 720;
  ASSERT_EQ(SGSetVideoChannelSettings(chan, s), 0);
  ASSERT_EQ(SGGetChannelSampleDescription(chan, h.get()), 0);
  NCLCColorInfoImageDescriptionExtension c;
  ASSERT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_NCLCColorInfo, 10, &c,
                                           nullptr),
            0);
  EXPECT_EQ(c.matrix, 1);
  Rect src;
  ASSERT_EQ(SGGetSrcVideoBounds(chan, &src), 0);
  // A Rect is given as top, left, bottom, right, so the height of 720 stands before the width of
  // 1280.
  EXPECT_EQ(src, (Rect{0, 0, 720, 1280}));
}

TEST_F(VideoChannelRun, ARunDeliversTheCamerasChunksWithTheirTimes)
{
  ASSERT_EQ(SGStartRecord(sg), 0);
  idleFor(700);
  ASSERT_EQ(SGStop(sg), 0);
  // In 700 ms a camera at 30 per second makes about 21 frames; asking for 10 leaves room for a
  // slow machine.
  ASSERT_GE(chunks.size(), 10u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // 2vuy takes two bytes a pixel, so a whole picture is 614400 bytes.
    EXPECT_EQ(chunks[i].size, 640u * 480u * 2u);
    ASSERT_TRUE(chunks[i].frameNumber) << i;
    if (i > 0) {
      // Times and numbers must rise strictly, but a gap between neighbours is allowed.
      EXPECT_GT(chunks[i].time, chunks[i - 1].time);
      EXPECT_GT(*chunks[i].frameNumber, *chunks[i - 1].frameNumber);
    }
  }
  // 30 per second in a time scale of 600: about 20 units apart, the run's first second
  // holding about 600 units.
  const auto& last = chunks.back();
  const double span = double(last.time - chunks.front().time);
  // The span is divided by the difference of the frame numbers, not by the count of chunks, so
  // lost frames do not distort the result: numbers 0 to 10 over 200 units give 20 even if only
  // eight chunks arrived.
  const double frames = double(*last.frameNumber - *chunks.front().frameNumber);
  EXPECT_NEAR(span / frames, 20.0, 4.0);
  EXPECT_LT(chunks.front().time, 300);
}

TEST_F(VideoChannelRun, AMainThreadThatFallsBehindGetsTheNewestFramesOnly)
{
  ASSERT_EQ(SGStartRecord(sg), 0);
  // No idling while the camera delivers more frames than the queue holds (about 18 in
  // 0.6 s; a busy machine takes longer).
  for (int i = 0; i < 500 && SGGetVideoChannelCounters(chan).droppedOldest < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This single idle call delivers what is still queued, which is why at most four chunks are
  // expected below.
  ASSERT_EQ(SGIdle(sg), 0);
  const auto counters = SGGetVideoChannelCounters(chan);
  ASSERT_EQ(SGStop(sg), 0);
  ASSERT_FALSE(chunks.empty());
  EXPECT_LE(chunks.size(), 4u);
  EXPECT_GT(counters.droppedOldest, 0u);
  // `delivered` counts what the camera handed over, dropped frames included. It may exceed the
  // sum, since the camera is still running when the counters are read after the idle call.
  EXPECT_GE(counters.delivered, counters.droppedOldest + chunks.size());
  // The ones delivered are the latest, in order.
  ASSERT_TRUE(chunks.back().frameNumber);
  // With 12 frames delivered the newest number is 11, and the last chunk must carry at least 8.
  // The slack of three covers frames that arrive between the idle call and the reading of the
  // counters.
  EXPECT_GE(*chunks.back().frameNumber + 3, uint32_t(counters.delivered - 1));
}

TEST_F(VideoChannelRun, SettingsBytesRoundTrip)
{
  VideoChannelSettings s;
  ASSERT_EQ(SGGetVideoChannelSettings(chan, &s), 0);
  EXPECT_EQ(s.compressor, kVideoCompressorMotionJPEG); // raw source: Motion JPEG by default
  s.input = 1;
  s.width = 1280;
  s.height = 720;
  s.frameRate = 15;
  s.compressor = kVideoCompressorH264;
  ASSERT_EQ(SGSetVideoChannelSettings(chan, s), 0);
  SGSetChannelUsage(chan, 3);
  SGSetChannelPlayFlags(chan, 2);
  Rect b{0, 0, 240, 320};
  SGSetChannelBounds(chan, &b);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(chan->getSettings(bytes), 0);

  // A second, new channel takes the bytes, so the changed values found in it can only have come
  // from them. Usage, play flags and bounds travel in the same bytes, though they are not part of
  // VideoChannelSettings.
  SGChannel other = nullptr;
  ASSERT_EQ(SGNewChannel(sg, VideoMediaType, &other), 0);
  ASSERT_EQ(other->setSettings(bytes), 0);
  VideoChannelSettings back;
  SGGetVideoChannelSettings(other, &back);
  EXPECT_EQ(back.deviceUID, s.deviceUID);
  EXPECT_EQ(back.deviceName, s.deviceName);
  EXPECT_EQ(back.input, 1u);
  EXPECT_EQ(back.width, 1280);
  EXPECT_EQ(back.height, 720);
  EXPECT_EQ(back.frameRate, 15);
  EXPECT_EQ(back.compressor, kVideoCompressorH264);
  long usage = 0, flags = 0;
  SGGetChannelUsage(other, &usage);
  SGGetChannelPlayFlags(other, &flags);
  EXPECT_EQ(usage, 3);
  EXPECT_EQ(flags, 2);
  Rect ob;
  SGGetChannelBounds(other, &ob);
  EXPECT_EQ(ob, b);
}

TEST_F(VideoChannelRun, UntrustedSettingsBytesAreRefusedNeverACrash)
{
  std::vector<uint8_t> good;
  ASSERT_EQ(chan->getSettings(good), 0);
  VideoChannelSettings before;
  SGGetVideoChannelSettings(chan, &before);
  // The fixed seed gives the same sequence of damaged forms on every run, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = good;
    switch (i % 4) {
    // The remainder is always less than the size, so at least one byte is cut off, and sometimes
    // all of them.
    case 0: bytes.resize(rng() % bytes.size()); break;
    case 1:
      for (int k = 0; k < 4; ++k)
        bytes[rng() % bytes.size()] = uint8_t(rng());
      break;
    // From 0 to 63 copies of one random byte.
    case 2: bytes.assign(rng() % 64, uint8_t(rng())); break;
    case 3:
      bytes[6] = 0xff;
      bytes[7] = 0xff;
      break; // a string length far past the end
    }
    const OSErr err = chan->setSettings(bytes);
    // Damaged bytes may still form valid settings, so success is accepted too and only refusals
    // are checked further.
    if (err != 0) {
      VideoChannelSettings now;
      SGGetVideoChannelSettings(chan, &now);
      EXPECT_EQ(now.deviceUID, before.deviceUID); // a refused form changes nothing
    }
    // A damaged form that was accepted may have changed the channel. Restoring the good bytes
    // keeps `before` valid for the next comparison.
    chan->setSettings(good);
  }
  EXPECT_EQ(chan->setSettings({}), badSettingsData);
}

TEST_F(VideoChannelRun, AnAbsentDeviceKeepsItsSettingsAndTheRunGoesOn)
{
  VideoChannelSettings s;
  SGGetVideoChannelSettings(chan, &s);
  s.deviceUID = "v4l2:/dev/video9";
  s.deviceName = "Unplugged Camera";
  s.width = 640;
  s.height = 480;
  // An unknown device is accepted here; its absence shows in the alive check and in the list, not
  // as an error from this call.
  ASSERT_EQ(SGSetVideoChannelSettings(chan, s), 0);
  EXPECT_FALSE(SGVideoChannelDeviceAlive(chan));
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(chan, sgDeviceListIncludeInputs, &list), 0);
  // The absent device still has an entry, built with the stored name, and `selectedIndex` points
  // to it.
  const SGDeviceName& sel = list->entry[size_t(list->selectedIndex)];
  EXPECT_EQ(sel.uid, "v4l2:/dev/video9");
  EXPECT_EQ(pascalToString(sel.name), "Unplugged Camera");
  EXPECT_TRUE(sel.flags & sgDeviceNameFlagDeviceUnavailable);
  SGDisposeDeviceList(sg, list);

  testing::internal::CaptureStderr();
  ASSERT_EQ(SGStartRecord(sg), 0);
  idleFor(200);
  ASSERT_EQ(SGStop(sg), 0);
  // The second run shows that a run without its device leaves the grabber able to stop and start
  // again.
  ASSERT_EQ(SGStartRecord(sg), 0);
  idleFor(100);
  ASSERT_EQ(SGStop(sg), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(chunks.empty());
  EXPECT_NE(err.find("### Err -9410"), std::string::npos) << err;
  VideoChannelSettings kept;
  SGGetVideoChannelSettings(chan, &kept);
  EXPECT_EQ(kept.deviceUID, "v4l2:/dev/video9");
}

TEST_F(VideoChannelRun, SettingsCannotChangeWhileRunning)
{
  ASSERT_EQ(SGStartRecord(sg), 0);
  VideoChannelSettings s;
  SGGetVideoChannelSettings(chan, &s);
  s.input = 1;
  // Reading the settings while running works; only writing is refused. The dialog is refused as
  // well, before it could open and wait for an answer.
  EXPECT_EQ(SGSetVideoChannelSettings(chan, s), cantChangeWhilePreviewing);
  EXPECT_EQ(SGSettingsDialog(sg, chan, 0, nullptr, 0, nullptr, 0), cantChangeWhilePreviewing);
}

// Answers the dialog that is about to run modally.
void answerDialog(std::function<void(QDialog&)> answer)
{
  // The settings dialog blocks its caller in its own event loop, so the answer has to be scheduled
  // before the call and fires inside that loop. The lambda holds a copy of `answer` because this
  // function has returned by then.
  QTimer::singleShot(50, [answer] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d) {
      ADD_FAILURE() << "no modal dialog";
      return;
    }
    answer(*d);
  });
}

TEST_F(VideoChannelRun, SettingsDialogAppliesOnOkOnly)
{
  answerDialog([](QDialog& d) {
    // The choice is changed before cancelling, so the check for input 0 proves that the change was
    // thrown away.
    d.findChild<QComboBox*>("input")->setCurrentIndex(1);
    d.reject();
  });
  EXPECT_EQ(SGSettingsDialog(sg, chan, 0, nullptr, 0, nullptr, 0), userCanceledErr);
  VideoChannelSettings s;
  SGGetVideoChannelSettings(chan, &s);
  EXPECT_EQ(s.input, 0u);

  answerDialog([](QDialog& d) {
    auto* size = d.findChild<QComboBox*>("size");
    const int hd = size->findText("1280", Qt::MatchStartsWith);
    ASSERT_GE(hd, 0);
    size->setCurrentIndex(hd);
    d.findChild<QComboBox*>("input")->setCurrentIndex(1);
    auto* rate = d.findChild<QComboBox*>("rate");
    // The rate is looked up by its item data, not by its text, so the wording of the list does not
    // matter.
    rate->setCurrentIndex(rate->findData(15.0));
    auto* comp = d.findChild<QComboBox*>("compressor");
    // A raw source offers no pass-through.
    EXPECT_EQ(comp->findData(uint32_t(kVideoCompressorPassThrough)), -1);
    // The cast gives the lookup a plain unsigned number to compare with the item data.
    comp->setCurrentIndex(comp->findData(uint32_t(kVideoCompressorNone)));
    d.accept();
  });
  EXPECT_EQ(SGSettingsDialog(sg, chan, 0, nullptr, 0, nullptr, 0), 0);
  SGGetVideoChannelSettings(chan, &s);
  EXPECT_EQ(s.input, 1u);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.frameRate, 15);
  EXPECT_EQ(s.compressor, kVideoCompressorNone);
}

} // namespace
