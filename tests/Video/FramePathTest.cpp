// The per-frame path of a video track: the gate, the frame-rate limit and its snapping, the
// reset when time goes back, the session's colour information, the data callback, and bad
// frames that leave the last image on the view.
#include <QBackingStore>
#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "TestSupport.h"
#include "AppKit/NotificationCenter.h"
#include "VideoTrackFixture.h"

namespace {

class FramePath : public VideoTrackFixture {
protected:
  void SetUp() override
  {
    VideoTrackFixture::SetUp();
    track = makeTrack();
    ASSERT_TRUE(track);
    place(*track);
    frame = kvtest::patternFrame2vuy(640, 480, 0);
  }
  void TearDown() override
  {
    track.reset(); // tracks go before their grabber
    VideoTrackFixture::TearDown();
  }
  OSErr chunk(int32_t t) { return track->decompressData(frame.data(), int32_t(frame.size()), t); }

  std::shared_ptr<SGVideo> track;
  std::vector<uint8_t> frame;
};

struct RateCase {
  const char* what;
  float rate;
  std::vector<int32_t> times;
  // Display time of each chunk, or -1 when it is dropped.
  std::vector<int32_t> display;
  // Frame number after each chunk.
  std::vector<uint32_t> frames;
};

TEST_F(FramePath, FrameRateLimitSnapsAndDrops)
{
  const RateCase cases[] = {
      {"no limit", 0, {0, 20, 40, 60, 80}, {0, 20, 40, 60, 80}, {1, 2, 3, 4, 5}},
      {"15 per second", 15, {0, 20, 40, 60, 80, 100}, {0, 40, -1, 80, -1, 120}, {1, 2, 2, 3, 3, 4}},
      // 20 snaps ahead to 40; 30 then lies behind that display time but is no new run.
      {"the limit waits for a display time above 0",
       15,
       {0, 10, 20, 30},
       {0, 0, 40, -1},
       {1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sg->removeChannel(track.get());
    track = makeTrack();
    place(*track);
    track->setDesiredPreviewFrameRate(c.rate);
    for (size_t i = 0; i < c.times.size(); ++i) {
      SCOPED_TRACE(c.times[i]);
      const int32_t before = track->lastTime();
      EXPECT_EQ(chunk(c.times[i]), 0);
      EXPECT_EQ(track->timeScale(), 600);
      if (c.display[i] < 0) {
        EXPECT_EQ(track->lastTime(), before);
      } else {
        EXPECT_EQ(track->lastTime(), c.display[i]);
      }
      EXPECT_EQ(track->frameCount(), c.frames[i]);
    }
    EXPECT_EQ(track->minPreviewFrameDuration(), c.rate != 0 ? 40 : 0);
  }
}

TEST_F(FramePath, TimeGoingBackResetsTheCountersAndTheSession)
{
  int posted = 0;
  auto& center = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken token(center,
                              center.addObserver(SGVideoPreviewViewBoundsChangedNotification,
                                                 track.get(),
                                                 [&](const appkit::Notification&) { ++posted; }));
  for (int32_t t : {0, 20, 40, 60})
    ASSERT_EQ(chunk(t), 0);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(track->previewBounds(), CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(ICMDecompressionSessionGetInfo(track->decompressionSession()).accuracy, 512u);
  EXPECT_EQ(ICMDecompressionSessionGetInfo(track->decompressionSession()).framesDecoded, 4u);

  // A new run begins at 0 with the quality set meanwhile.
  track->setPreviewQuality(256);
  track->fieldMode = kICMFieldMode_TopFieldOnly;
  ASSERT_EQ(chunk(0), 0);
  EXPECT_EQ(track->frameCount(), 1u);
  EXPECT_EQ(track->lastTime(), 0);
  EXPECT_EQ(posted, 2);
  const auto info = ICMDecompressionSessionGetInfo(track->decompressionSession());
  EXPECT_EQ(info.accuracy, 256u);
  EXPECT_EQ(info.fieldMode, kICMFieldMode_TopFieldOnly);
  EXPECT_EQ(info.framesDecoded, 1u);
}

TEST_F(FramePath, AViewInNoWindowStopsEverything)
{
  ASSERT_EQ(chunk(0), 0);
  ASSERT_EQ(chunk(20), 0);
  track->previewView()->removeFromSuperview();
  EXPECT_EQ(chunk(40), 0);
  EXPECT_EQ(track->lastTime(), 20);
  EXPECT_EQ(track->frameCount(), 2u);
  // Nothing at all before the first session either.
  auto fresh = makeTrack();
  EXPECT_EQ(fresh->decompressData(frame.data(), int32_t(frame.size()), 0), 0);
  EXPECT_EQ(fresh->decompressionSession(), nullptr);
  EXPECT_EQ(fresh->timeScale(), 0);
}

TEST_F(FramePath, DecodedFramesReachTheView)
{
  ASSERT_EQ(chunk(0), 0);
  SampleCIView* view = track->previewView();
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->qimage().size(), QSize(640, 480));
  EXPECT_EQ(view->cleanRect(), CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(view->displaySize(), (CGSize{640, 480}));
  EXPECT_EQ(view->pendingDirty(), view->rect());
  const CIImageRef first = view->image();
  ASSERT_EQ(chunk(20), 0);
  EXPECT_NE(view->image(), first);
}

// JPEG frames come no larger than the view draws them: DCT-scaled to the smallest size
// that still covers the fitted picture, back to full size when the view grows, and the
// view draws the whole picture either way.
TEST_F(FramePath, JPEGFramesAreDecodedAtTheSizeTheViewDrawsThem)
{
  auto v = makeTrack("recorded:mjpeg");
  ASSERT_TRUE(v);
  place(*v);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto jpeg = enc.encode(kvtest::patternFrame2vuy(1280, 720, 3));
  SampleCIView* view = v->previewView();
  struct Case {
    int viewW, viewH;
    QSize image;
  };
  const Case cases[] = {
      {640, 360, {640, 360}}, {1280, 720, {1280, 720}}, {400, 300, {480, 270}},
      {320, 180, {320, 180}}, {321, 181, {480, 270}},   {2000, 720, {1280, 720}},
      {452, 254, {480, 270}}, {162, 91, {320, 180}},    {100, 60, {160, 90}},
  };
  int32_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.viewW) + " x " + std::to_string(c.viewH));
    view->resize(c.viewW, c.viewH);
    t += 600;
    ASSERT_EQ(v->decompressData(jpeg.data(), int32_t(jpeg.size()), t), 0);
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->qimage().size(), c.image);
    EXPECT_EQ(view->cleanRect(), CGRectMake(0, 0, float(c.image.width()), float(c.image.height())));
    // Drawn, it fills the fitted picture: the pattern's colour bars reach both sides.
    QImage store(view->size(), QImage::Format_ARGB32_Premultiplied);
    store.fill(Qt::transparent);
    {
      QPainter p(&store);
      view->drawRect(p, view->bounds(), true);
    }
    const QRectF picture = view->pictureRect(CGRectMake(0, 0, 1280, 720));
    const int y = int(picture.center().y());
    EXPECT_GT(qAlpha(store.pixel(int(picture.left()) + 2, y)), 0);
    EXPECT_GT(qAlpha(store.pixel(int(picture.right()) - 3, y)), 0);
  }
}

struct ColourCase {
  const char* uid;
  uint16_t primaries, transfer, matrix;
};

TEST_F(FramePath, Only2vuyWithoutColourInformationGetsTheDefault)
{
  const ColourCase cases[] = {
      {"synthetic:camera", 6, 1, 6},    // 2vuy, the source states nothing
      {"recorded:isight-720", 1, 1, 1}, // 2vuy whose description carries its own
      {"recorded:mjpeg", 0, 0, 0},      // not 2vuy: nothing is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto v = makeTrack(c.uid);
    place(*v);
    const auto info0 = v->srcVideoBounds();
    std::vector<uint8_t> bytes;
    if (std::string(c.uid) == "recorded:mjpeg") {
      kvtest::MJPEGEncoder enc(1280, 720);
      bytes = enc.encode(kvtest::patternFrame2vuy(1280, 720, 0));
    } else {
      bytes = kvtest::patternFrame2vuy(int(info0.size.width), int(info0.size.height), 0);
    }
    ASSERT_EQ(v->decompressData(bytes.data(), int32_t(bytes.size()), 0), 0);
    ASSERT_NE(v->decompressionSession(), nullptr);
    const auto nclc = ICMDecompressionSessionGetInfo(v->decompressionSession()).nclc;
    EXPECT_EQ(nclc.primaries, c.primaries);
    EXPECT_EQ(nclc.transferFunction, c.transfer);
    EXPECT_EQ(nclc.matrix, c.matrix);
    sg->removeChannel(v.get());
  }
}

TEST_F(FramePath, FailuresBeforeDecodingAreLoggedReturnedAndRetried)
{
  struct Case {
    const char* op;
    OSStatus status;
  } cases[] = {{"SGGetChannelTimeScale", paramErr},
               {"SGGetChannelSampleDescription", noDeviceForChannel},
               {"ICMDecompressionSessionCreate", codecErr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    sg->removeChannel(track.get());
    track = makeTrack();
    place(*track);
    kvfault::arm(c.op, c.status);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chunk(0), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[SGVideo decompressData:length:time:] ### Err " +
                       std::to_string(c.status)),
              std::string::npos)
        << err;
    EXPECT_EQ(track->decompressionSession(), nullptr);
    EXPECT_EQ(chunk(20), 0); // the next chunk tries again
    EXPECT_NE(track->decompressionSession(), nullptr);
  }
}

TEST_F(FramePath, TheDataCallbackPassesOnlyVideoTracks)
{
  // A channel with no track behind its reference is passed through untouched.
  SGChannel bare = nullptr;
  ASSERT_EQ(SGNewChannel(sg->seqGrabComponent(), VideoMediaType, &bare), 0);
  EXPECT_EQ(SGVideo::grabDataProc(bare, frame.data(), long(frame.size()), nullptr, 0, 0, 0, 0), 0);
  // A reference that is not a live track (another kind of channel keeps its own there).
  int notATrack = 0;
  SGSetChannelRefCon(bare, long(reinterpret_cast<intptr_t>(&notATrack)));
  EXPECT_EQ(SGVideo::grabDataProc(bare, frame.data(), long(frame.size()), nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(track->frameCount(), 0u);
  // The track's own channel reaches it.
  EXPECT_EQ(SGVideo::grabDataProc(track->chanComponent(), frame.data(), long(frame.size()), nullptr,
                                  0, 20, 0, 0),
            0);
  EXPECT_EQ(track->frameCount(), 1u);
  EXPECT_EQ(track->lastTime(), 20);
  SGDisposeChannel(sg->seqGrabComponent(), bare);
}

TEST_F(FramePath, BadFramesLeaveTheLastImageWithOneLogLine)
{
  auto v = makeTrack("recorded:mjpeg");
  place(*v);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto good = enc.encode(kvtest::patternFrame2vuy(1280, 720, 0));
  ASSERT_EQ(v->decompressData(good.data(), int32_t(good.size()), 0), 0);
  const CIImageRef shown = v->previewView()->image();
  ASSERT_TRUE(shown);

  const std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 3));
  kvtest::MJPEGEncoder small(640, 480);
  const auto wrongSize = small.encode(kvtest::patternFrame2vuy(640, 480, 0));
  testing::internal::CaptureStderr();
  int32_t t = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v->decompressData(truncated.data(), int32_t(truncated.size()), t += 20),
              codecBadDataErr);
    EXPECT_EQ(v->decompressData(wrongSize.data(), int32_t(wrongSize.size()), t += 20),
              codecBadDataErr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v->previewView()->image(), shown);
  EXPECT_EQ(kvtest::countLines(err, "bad data"), 1) << err;
  EXPECT_EQ(kvtest::countLines(err, "wrong size"), 1) << err;
  EXPECT_EQ(v->lastTime(), t); // time moves on regardless
  ASSERT_EQ(v->decompressData(good.data(), int32_t(good.size()), t += 20), 0);
  EXPECT_NE(v->previewView()->image(), shown);
}

// A screen pass of `view` over `dirty` into an image of its size, magenta where nothing is
// drawn.
QImage screenPass(SampleCIView& view, const CGRect& dirty)
{
  QImage store(view.size(), QImage::Format_ARGB32_Premultiplied);
  store.fill(qRgb(255, 0, 255));
  QPainter p(&store);
  view.drawRect(p, dirty, true);
  return store;
}

// The largest difference of two pictures in any channel (alpha included).
int maxDifference(const QImage& a, const QImage& b)
{
  if (a.size() != b.size())
    return 256;
  int worst = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  return worst;
}

// The mean difference of two pictures over their colour channels.
double meanDifference(const QImage& a, const QImage& b)
{
  if (a.size() != b.size())
    return 256;
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * a.width() * a.height());
}

// What a view of `viewSize` draws of `chunk` decoded by libavcodec: the reference.
QImage libavcodecPass(const std::vector<uint8_t>& chunk, int w, int h, QSize viewSize,
                      const CGRect& dirty)
{
  ImageDescription d;
  d.codecType = fourcc("jpeg");
  d.width = int16_t(w);
  d.height = int16_t(h);
  HandleOwner desc(NewHandle(0));
  putImageDescription(desc.get(), d);
  CVPixelBufferRef out;
  ICMDecompressionTrackingCallbackRecord rec{[](void* ref, OSStatus, uint32_t, CVPixelBufferRef b,
                                                TimeValue64, TimeValue64, uint32_t, void*, void*) {
                                               *static_cast<CVPixelBufferRef*>(ref) = std::move(b);
                                             },
                                             &out};
  ICMDecompressionSessionRef session = nullptr;
  EXPECT_EQ(ICMDecompressionSessionCreate(nullptr, desc.get(), nullptr, nullptr, &rec, &session),
            0);
  ICMDecompressionSessionSetJPEGDecoder(session, ICMJPEGDecoder::LibAVCodec);
  EXPECT_EQ(ICMDecompressionSessionDecodeFrame(session, chunk.data(), ByteCount(chunk.size()),
                                               nullptr, nullptr, nullptr),
            0);
  ICMDecompressionSessionSetNonScheduledDisplayTime(session, 0, 600, 0);
  ICMDecompressionSessionRelease(session);
  SampleCIView view(CGRectMake(0, 0, float(viewSize.width()), float(viewSize.height())));
  view.setImage(CIImage::imageWithCVImageBuffer(out));
  view.setCleanRect(CVImageBufferGetCleanRect(out));
  view.setDisplaySize({float(w), float(h)});
  return screenPass(view, dirty);
}

// A JPEG frame the view draws 1:1, whole, is decoded straight into what the view draws on
// (the frame keeps no pixels of its own); drawn any other way its pixels are made and
// drawn. Either way the picture is libavcodec's to within the IDCT's rounding, and drawing
// the frame again (from its own pixels) gives the same bytes.
TEST_F(FramePath, JPEGFramesDrawn1To1AreDecodedIntoWhatTheViewDrawsOn)
{
  auto v = makeTrack("recorded:mjpeg");
  ASSERT_TRUE(v);
  place(*v);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto jpeg = enc.encode(kvtest::patternFrame2vuy(1280, 720, 5));
  SampleCIView* view = v->previewView();
  struct Case {
    const char* what;
    int viewW, viewH;
    CGRect dirty; // empty: the whole view
    bool direct;
    bool checkedAgainstLibavcodec; // half size: DCT-scaled, not libavcodec's picture
    bool resampled; // DCT-scaled and scaled again: libavcodec's picture on average only
  };
  const Case cases[] = {
      {"1:1", 1280, 720, {}, true, true, false},
      {"1:1 between bars", 1400, 720, {}, true, true, false},
      {"half size 1:1", 640, 360, {}, true, false, false},
      {"half a pixel off", 1281, 720, {}, false, true, true},
      {"scaled down", 1000, 563, {}, false, true, true},
      {"the default window's view", 452, 254, {}, false, true, true},
      {"a dirty part only", 1280, 720, CGRectMake(0, 0, 640, 360), false, true, false},
  };
  int32_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->resize(c.viewW, c.viewH);
    ASSERT_EQ(v->decompressData(jpeg.data(), int32_t(jpeg.size()), t += 600), 0);
    ASSERT_TRUE(view->image() && view->image()->buffer());
    ASSERT_TRUE(view->image()->buffer()->deferred());
    const CGRect dirty = c.dirty.size.width > 0 ? c.dirty : view->bounds();
    const QImage first = screenPass(*view, dirty);
    EXPECT_EQ(view->image()->buffer()->deferred(), c.direct);
    const QImage again = screenPass(*view, dirty);
    EXPECT_FALSE(view->image()->buffer()->deferred());
    EXPECT_EQ(maxDifference(first, again), 0);
    if (c.checkedAgainstLibavcodec) {
      const QImage ref = libavcodecPass(jpeg, 1280, 720, view->size(), dirty);
      if (c.resampled)
        EXPECT_LE(meanDifference(first, ref), 2.0);
      else
        EXPECT_LE(maxDifference(first, ref), 4);
    }
  }
}

// Frames replaced on the view before a pass are never decoded: only the one drawn is, and
// a pass with nothing new decodes nothing.
TEST_F(FramePath, JPEGFramesReplacedBeforeTheyAreDrawnAreNeverDecoded)
{
  auto v = makeTrack("recorded:mjpeg");
  ASSERT_TRUE(v);
  place(*v);
  std::vector<std::vector<uint8_t>> chunks;
  kvtest::MJPEGEncoder enc(1280, 720);
  for (int i = 0; i < 4; ++i)
    chunks.push_back(enc.encode(kvtest::patternFrame2vuy(1280, 720, uint64_t(i))));
  SampleCIView* view = v->previewView();
  view->resize(452, 254);
  auto decodes = [&] {
    return ICMDecompressionSessionGetInfo(v->decompressionSession()).deferredDecodes;
  };
  int32_t t = 0;
  for (const auto& c : chunks)
    ASSERT_EQ(v->decompressData(c.data(), int32_t(c.size()), t += 600), 0);
  EXPECT_EQ(decodes(), 0u);
  screenPass(*view, view->bounds());
  EXPECT_EQ(decodes(), 1u);
  screenPass(*view, view->bounds());
  EXPECT_EQ(decodes(), 1u) << "drawn again from its own pixels";
  ASSERT_EQ(v->decompressData(chunks[0].data(), int32_t(chunks[0].size()), t += 600), 0);
  ASSERT_EQ(v->decompressData(chunks[1].data(), int32_t(chunks[1].size()), t += 600), 0);
  screenPass(*view, view->bounds());
  EXPECT_EQ(decodes(), 2u);
  // What was drawn is the last frame, not one of those before it.
  const QImage shown = screenPass(*view, view->bounds());
  EXPECT_LE(meanDifference(shown,
                           libavcodecPass(chunks[1], 1280, 720, view->size(), view->bounds())),
            2.0);
  EXPECT_GT(meanDifference(shown,
                           libavcodecPass(chunks[0], 1280, 720, view->size(), view->bounds())),
            meanDifference(shown,
                           libavcodecPass(chunks[1], 1280, 720, view->size(), view->bounds())));
}

// In a shown window: the view's pass decodes the frame into the window's backing store
// where the view sits in it.
TEST_F(FramePath, AJPEGFrameIsDecodedIntoTheWindowsBackingStore)
{
  auto v = makeTrack("recorded:mjpeg");
  ASSERT_TRUE(v);
  place(*v);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto jpeg = enc.encode(kvtest::patternFrame2vuy(1280, 720, 9));
  SampleCIView* view = v->previewView();
  window->resize(1340, 780);
  view->setGeometry(24, 36, 1280, 720);
  window->show();
  ASSERT_EQ(v->decompressData(jpeg.data(), int32_t(jpeg.size()), 600), 0);
  const uint64_t before = view->displayPasses();
  ASSERT_TRUE(kvtest::spinUntil([&] { return view->displayPasses() > before; }, 5000));
  QPaintDevice* device = window->backingStore() ? window->backingStore()->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image)
    GTEST_SKIP() << "this platform plugin's backing store is not an image";
  EXPECT_TRUE(view->image()->buffer()->deferred()); // no pixels of its own: decoded in place
  const QImage shown = static_cast<QImage*>(device)->copy(24, 36, 1280, 720);
  const QImage ref = libavcodecPass(jpeg, 1280, 720, view->size(), view->bounds());
  EXPECT_LE(maxDifference(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied), ref), 4);
  // Under Xvfb: the window as drawn, held for a look at the screen.
  if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
    static_cast<QImage*>(device)->save(QString(dir) + "/jpeg-backing-store.png");
    if (const char* hold = std::getenv("KV_VIDEO_HOLD_MS"))
      kvtest::spinFor(std::atoi(hold));
  }
}

// A frame that reads but does not decode is found bad when drawn: the last picture is
// drawn again in its place, one bad data line, and the next frames are decoded at once.
TEST_F(FramePath, AFrameFoundBadWhenDrawnLeavesTheLastPictureWithOneLogLine)
{
  auto v = makeTrack("recorded:mjpeg");
  place(*v);
  SampleCIView* view = v->previewView();
  view->resize(1280, 720);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto good = enc.encode(kvtest::patternFrame2vuy(1280, 720, 0));
  ASSERT_EQ(v->decompressData(good.data(), int32_t(good.size()), 600), 0);
  const CIImageRef shown = view->image();
  const QImage picture = screenPass(*view, view->bounds());

  const auto bad = kvtest::corruptScan(good);
  testing::internal::CaptureStderr();
  ASSERT_EQ(v->decompressData(bad.data(), int32_t(bad.size()), 1200), 0); // reads: kept
  EXPECT_NE(view->image(), shown);
  const QImage after = screenPass(*view, view->bounds());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(view->image(), shown);
  EXPECT_EQ(maxDifference(after, picture), 0);
  EXPECT_EQ(kvtest::countLines(err, "bad data"), 1) << err;

  const auto next = enc.encode(kvtest::patternFrame2vuy(1280, 720, 3));
  ASSERT_EQ(v->decompressData(next.data(), int32_t(next.size()), 1800), 0);
  ASSERT_NE(view->image(), shown);
  EXPECT_FALSE(view->image()->buffer()->deferred());
  EXPECT_GT(maxDifference(screenPass(*view, view->bounds()), picture), 0);
}

} // namespace
