// Decompression sessions: the codec table, decoding the camera's formats into drawable
// pixel buffers, and bad frames dropped with one log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "Codecs/CodecTable.h"
#include "Codecs/DecompressionSession.h"
#include "Codecs/ImageDescription.h"
#include "Base/FaultSwitch.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"

namespace {

// libjpeg-turbo's integer IDCT against libavcodec's, each rounding its own way, then the
// same colour matrix: at most 3 levels apart (measured), under 0.2 on average.
constexpr int kMaxIDCTDifference = 4;

TEST(VideoCodecTable, RoundTripsEveryEntry)
{
  ASSERT_EQ(videoCodecTable().size(), 4u);
  for (const auto& m : videoCodecTable()) {
    auto byType = videoCodecForType(m.codecType);
    ASSERT_TRUE(byType) << fourccString(m.codecType);
    auto back = videoCodecForFFmpeg(byType->codecID, byType->rawFormat);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->codecType, m.codecType);
  }
  EXPECT_EQ(videoCodecForType(fourcc("2vuy"))->rawFormat, AV_PIX_FMT_UYVY422);
  EXPECT_EQ(videoCodecForType(fourcc("yuvs"))->rawFormat, AV_PIX_FMT_YUYV422);
  EXPECT_EQ(videoCodecForType(fourcc("jpeg"))->codecID, AV_CODEC_ID_MJPEG);
  EXPECT_EQ(videoCodecForType(fourcc("avc1"))->codecID, AV_CODEC_ID_H264);
  EXPECT_FALSE(videoCodecForType(fourcc("rle ")));
  EXPECT_FALSE(videoCodecForFFmpeg(AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB24));
}

TEST(ImageDescriptionBytes, PropertiesRoundTripAndAbsentOnesSaySo)
{
  ImageDescription d;
  d.codecType = fourcc("2vuy");
  d.width = 640;
  d.height = 480;
  HandleOwner h(NewHandle(0));
  ASSERT_EQ(putImageDescription(h.get(), d), 0);
  int32_t w = 0;
  EXPECT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_DisplayWidth, 4, &w,
                                           nullptr),
            userDataItemNotFound);
  w = 720;
  ASSERT_EQ(ICMImageDescriptionSetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_DisplayWidth, 4, &w),
            0);
  NCLCColorInfoImageDescriptionExtension c{fourcc("nclc"), 6, 1, 6};
  ASSERT_EQ(ICMImageDescriptionSetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_NCLCColorInfo, 10, &c),
            0);
  int32_t back = 0;
  NCLCColorInfoImageDescriptionExtension cb;
  ByteCount used = 0;
  EXPECT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_DisplayWidth, 4, &back,
                                           &used),
            0);
  EXPECT_EQ(back, 720);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(ICMImageDescriptionGetProperty(h.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_NCLCColorInfo, 10, &cb,
                                           &used),
            0);
  EXPECT_EQ(used, 10u);
  EXPECT_EQ(cb.colorParamType, fourcc("nclc"));
  EXPECT_EQ(cb.primaries, 6);
  EXPECT_EQ(cb.transferFunction, 1);
  EXPECT_EQ(cb.matrix, 6);
}

TEST(ImageDescriptionBytes, AnyByteSequenceIsRefusedOrReadNeverACrash)
{
  ImageDescription d;
  d.codecType = fourcc("jpeg");
  d.width = 1280;
  d.height = 720;
  d.set(fourcc("disw"), {0, 0, 5, 0});
  const auto good = encodeImageDescription(d);
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    auto bytes = good;
    if (i % 3 == 0)
      bytes.resize(rng() % (bytes.size() + 1));
    else
      for (int k = 0; k < 3; ++k)
        bytes[rng() % bytes.size()] = uint8_t(rng());
    ImageDescription out;
    if (decodeImageDescription(bytes, &out)) {
      ++accepted;
      EXPECT_LE(out.extensions.size(), kImageDescriptionMaxExtensions);
    }
  }
  EXPECT_GT(accepted, 0); // flips inside values still read
  // A count far beyond what the bytes could hold is refused before anything is allocated.
  auto huge = good;
  huge[17] = 0x7f;
  EXPECT_FALSE(decodeImageDescription(huge, nullptr));
}

// One session on a handle; collects what it emits.
struct Emitted {
  std::vector<CVPixelBufferRef> buffers;
  std::vector<int64_t> times;
  static void callback(void* ref, OSStatus result, uint32_t flags, CVPixelBufferRef b,
                       TimeValue64 t, TimeValue64, uint32_t, void*, void*)
  {
    auto* self = static_cast<Emitted*>(ref);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(flags & kICMDecompressionTracking_EmittingFrame);
    self->buffers.push_back(std::move(b));
    self->times.push_back(t);
  }
};

class Session {
public:
  Session(OSType codec, int w, int h, CodecQ accuracy = codecNormalQuality,
          uint32_t field = kICMFieldMode_BottomFieldOnly)
  {
    ImageDescription d;
    d.codecType = codec;
    d.width = int16_t(w);
    d.height = int16_t(h);
    HandleOwner desc(NewHandle(0));
    putImageDescription(desc.get(), d);
    ICMDecompressionSessionOptionsRef options = nullptr;
    ICMDecompressionSessionOptionsCreate(nullptr, &options);
    ICMDecompressionSessionOptionsSetProperty(options,
                                              kQTPropertyClass_ICMDecompressionSessionOptions,
                                              kICMDecompressionSessionOptionsPropertyID_Accuracy, 4,
                                              &accuracy);
    ICMDecompressionSessionOptionsSetProperty(options,
                                              kQTPropertyClass_ICMDecompressionSessionOptions,
                                              kICMDecompressionSessionOptionsPropertyID_FieldMode,
                                              4, &field);
    CVPixelBufferAttributes attrs{true};
    ICMDecompressionTrackingCallbackRecord rec{&Emitted::callback, &emitted};
    status = ICMDecompressionSessionCreate(nullptr, desc.get(), options, &attrs, &rec, &session);
    ICMDecompressionSessionOptionsRelease(options);
  }
  ~Session() { ICMDecompressionSessionRelease(session); }
  OSStatus submit(const std::vector<uint8_t>& bytes, int64_t t)
  {
    ICMFrameTimeRecord ft;
    ft.value = t;
    ft.scale = 600;
    OSStatus err =
        ICMDecompressionSessionDecodeFrame(session, bytes.data(), ByteCount(bytes.size()), nullptr,
                                           &ft, nullptr);
    ICMDecompressionSessionSetNonScheduledDisplayTime(session, t, 600, 0);
    return err;
  }
  OSStatus status = 0;
  ICMDecompressionSessionRef session = nullptr;
  Emitted emitted;
};

// The pattern's colour bars: the leftmost bar is 75% white; far right of the top row is
// blue. Checked loosely (conversion and JPEG are lossy).
void expectBars(const CVPixelBufferRef& b)
{
  ASSERT_TRUE(b);
  const QImage img = b->imageView();
  const QRgb left = img.pixel(img.width() / 32, img.height() / 3);
  EXPECT_GT(qRed(left), 150);
  EXPECT_GT(qGreen(left), 150);
  EXPECT_GT(qBlue(left), 150);
}

TEST(DecompressionSession, Decodes2vuyAndMJPEGIntoDrawableBuffers)
{
  for (auto [codec, w, h] : {std::tuple{fourcc("2vuy"), 640, 480}, {fourcc("jpeg"), 1280, 720}}) {
    SCOPED_TRACE(fourccString(codec));
    Session s(codec, w, h);
    ASSERT_EQ(s.status, 0);
    auto raw = kvtest::patternFrame2vuy(w, h, 1);
    std::vector<uint8_t> chunk = raw;
    if (codec == fourcc("jpeg")) {
      kvtest::MJPEGEncoder enc(w, h);
      chunk = enc.encode(raw);
    }
    ASSERT_EQ(s.submit(chunk, 20), 0);
    ASSERT_EQ(s.emitted.buffers.size(), 1u);
    EXPECT_EQ(s.emitted.times[0], 20);
    const auto& b = s.emitted.buffers[0];
    EXPECT_EQ(b->width(), w);
    EXPECT_EQ(b->height(), h);
    EXPECT_EQ(CVImageBufferGetCleanRect(b), CGRectMake(0, 0, float(w), float(h)));
    expectBars(b);
    auto info = ICMDecompressionSessionGetInfo(s.session);
    EXPECT_EQ(info.framesDecoded, 1u);
    EXPECT_TRUE(info.openGLCompatible);
  }
}

// How far apart two decoded pictures are, channel by channel.
struct PixelDiff {
  int max = 0;
  double mean = 0;
  bool opaque = true; // every fourth byte of the first picture is 0xFF
  double far = 0;     // the share of pixels more than `near` apart in a channel
};
PixelDiff compare(const CVPixelBuffer& a, const CVPixelBuffer& b, int near = 4)
{
  PixelDiff d;
  size_t far = 0;
  uint64_t sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    const uint8_t* pa = a.baseAddress() + size_t(y) * size_t(a.bytesPerRow());
    const uint8_t* pb = b.baseAddress() + size_t(y) * size_t(b.bytesPerRow());
    for (int x = 0; x < a.width(); ++x, pa += 4, pb += 4) {
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        const int e = std::abs(int(pa[c]) - int(pb[c]));
        worst = std::max(worst, e);
        sum += uint64_t(e);
      }
      d.max = std::max(d.max, worst);
      far += worst > near;
      d.opaque = d.opaque && pa[3] == 0xFF;
    }
  }
  d.mean = double(sum) / (3.0 * a.width() * a.height());
  d.far = double(far) / (double(a.width()) * a.height());
  return d;
}

// The fast JPEG path against libavcodec's on the same frames: the same picture to within
// the IDCT's rounding, for the chroma layouts cameras send and sizes that are not whole
// blocks.
TEST(DecompressionSession, FastJPEGDrawsWhatLibavcodecDraws)
{
  struct Case {
    const char* what;
    AVPixelFormat format;
    int w, h;
  };
  const Case cases[] = {
      {"4:2:2 720p", AV_PIX_FMT_YUVJ422P, 1280, 720},
      {"4:4:4 720p", AV_PIX_FMT_YUVJ444P, 1280, 720},
      {"4:2:0 720p", AV_PIX_FMT_YUVJ420P, 1280, 720},
      {"4:2:2 not whole blocks", AV_PIX_FMT_YUVJ422P, 650, 362},
      {"4:2:0 not whole blocks", AV_PIX_FMT_YUVJ420P, 650, 362},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session fast(fourcc("jpeg"), c.w, c.h);
    Session ref(fourcc("jpeg"), c.w, c.h);
    Session drawn(fourcc("jpeg"), c.w, c.h); // frames decoded when drawn
    ASSERT_EQ(fast.status, 0);
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(drawn.status, 0);
    ASSERT_EQ(ICMDecompressionSessionSetJPEGDecoder(ref.session, ICMJPEGDecoder::LibAVCodec), 0);
    ASSERT_EQ(ICMDecompressionSessionSetDecodeWhenDrawn(drawn.session, true), 0);
    kvtest::MJPEGEncoder enc(c.w, c.h, c.format);
    for (uint64_t i = 0; i < 3; ++i) {
      const auto chunk = enc.encode(kvtest::patternFrame2vuy(c.w, c.h, i * 7));
      ASSERT_EQ(fast.submit(chunk, int64_t(i)), 0);
      ASSERT_EQ(ref.submit(chunk, int64_t(i)), 0);
      ASSERT_EQ(drawn.submit(chunk, int64_t(i)), 0);
      const auto& a = fast.emitted.buffers.back();
      const auto& b = ref.emitted.buffers.back();
      const auto& e = drawn.emitted.buffers.back();
      ASSERT_EQ(a->width(), c.w);
      ASSERT_EQ(a->height(), c.h);
      ASSERT_EQ(b->width(), c.w);
      const PixelDiff d = compare(*a, *b);
      EXPECT_LE(d.max, kMaxIDCTDifference) << "frame " << i << " mean " << d.mean;
      EXPECT_LE(d.mean, 0.5) << "frame " << i;
      EXPECT_TRUE(d.opaque);

      // Decoded into memory of another layout (a window's, wider than the frame), then into
      // its own: the fast path's bytes both times.
      ASSERT_TRUE(e->deferred());
      ASSERT_EQ(e->width(), c.w);
      const int stride = (c.w + 37) * 4;
      std::vector<uint8_t> window(size_t(stride) * size_t(c.h + 3), 0x11);
      const size_t origin = size_t(stride) * 2 + 5 * 4;
      ASSERT_TRUE(e->decodeInto(window.data() + origin, stride));
      EXPECT_TRUE(e->deferred());
      int rowsDiffering = 0;
      for (int y = 0; y < c.h; ++y)
        rowsDiffering += std::memcmp(window.data() + origin + size_t(y) * size_t(stride),
                                     a->baseAddress() + size_t(y) * size_t(a->bytesPerRow()),
                                     size_t(c.w) * 4) != 0;
      EXPECT_EQ(rowsDiffering, 0);
      EXPECT_EQ(window[origin - 1], 0x11); // nothing written outside the frame
      EXPECT_EQ(window[origin + size_t(c.w) * 4], 0x11);
      ASSERT_TRUE(e->makePixels());
      EXPECT_FALSE(e->deferred());
      const PixelDiff same = compare(*e, *a, 0);
      EXPECT_EQ(same.max, 0);
      EXPECT_TRUE(same.opaque);
    }
    EXPECT_EQ(ICMDecompressionSessionGetInfo(fast.session).framesDecodedFast, 3u);
    EXPECT_EQ(ICMDecompressionSessionGetInfo(ref.session).framesDecodedFast, 0u);
    EXPECT_EQ(ICMDecompressionSessionGetInfo(drawn.session).framesDecodedFast, 3u);
  }
}

// Asked for less than full size, JPEG frames come out DCT-scaled: half or a quarter of the
// frame, never smaller than asked; the picture is the full-size one averaged down.
TEST(DecompressionSession, JPEGDecodesAtTheSmallestScaleThatCoversWhatIsAsked)
{
  struct Case {
    int minW, minH;
    int outW, outH;
  };
  const Case cases[] = {
      {0, 0, 1280, 720},    {1280, 720, 1280, 720}, {641, 100, 800, 450},   {640, 360, 640, 360},
      {400, 300, 640, 360}, {320, 180, 320, 180},   {1, 1, 160, 90},        {100, 181, 480, 270},
      {452, 254, 480, 270}, {1121, 631, 1280, 720}, {1120, 630, 1120, 630},
  };
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto chunk = enc.encode(kvtest::patternFrame2vuy(1280, 720, 4));
  Session full(fourcc("jpeg"), 1280, 720);
  ASSERT_EQ(full.submit(chunk, 0), 0);
  const CVPixelBuffer& big = *full.emitted.buffers.back();
  Session s(fourcc("jpeg"), 1280, 720);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minW) + " x " + std::to_string(c.minH));
    ASSERT_EQ(ICMDecompressionSessionSetMinimumDecodeSize(s.session, c.minW, c.minH), 0);
    ASSERT_EQ(s.submit(chunk, 0), 0);
    const CVPixelBufferRef b = s.emitted.buffers.back();
    ASSERT_EQ(b->width(), c.outW);
    ASSERT_EQ(b->height(), c.outH);
    EXPECT_EQ(CVImageBufferGetCleanRect(b), CGRectMake(0, 0, float(c.outW), float(c.outH)));
    // The full-size picture area-averaged to this size.
    const QImage area =
        big.imageView().scaled(c.outW, c.outH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    CVPixelBuffer down(c.outW, c.outH);
    for (int y = 0; y < c.outH; ++y)
      std::memcpy(down.baseAddress() + size_t(y) * size_t(down.bytesPerRow()),
                  area.constScanLine(y), size_t(c.outW) * 4);
    const PixelDiff d = compare(*b, down);
    EXPECT_LE(d.mean, 2.5);
    EXPECT_TRUE(d.opaque);
  }
  EXPECT_EQ(ICMDecompressionSessionSetMinimumDecodeSize(s.session, -1, 5), paramErr);
  EXPECT_EQ(ICMDecompressionSessionSetMinimumDecodeSize(nullptr, 1, 1), paramErr);
  EXPECT_EQ(ICMDecompressionSessionSetJPEGDecoder(nullptr, ICMJPEGDecoder::Fastest), paramErr);
}

// What the fast path does not take goes to libavcodec, which draws it as before: a BT.709
// picture (libjpeg-turbo has only the JFIF matrix) and a frame of another size.
TEST(DecompressionSession, WhatTheFastPathDoesNotTakeLibavcodecDecodes)
{
  ImageDescription d;
  d.codecType = fourcc("jpeg");
  d.width = 640;
  d.height = 480;
  HandleOwner desc(NewHandle(0));
  putImageDescription(desc.get(), d);
  NCLCColorInfoImageDescriptionExtension bt709{fourcc("nclc"), 1, 1, 1};
  ASSERT_EQ(ICMImageDescriptionSetProperty(desc.get(), kQTPropertyClass_ImageDescription,
                                           kICMImageDescriptionPropertyID_NCLCColorInfo,
                                           sizeof bt709, &bt709),
            0);
  Emitted emitted;
  ICMDecompressionTrackingCallbackRecord rec{&Emitted::callback, &emitted};
  ICMDecompressionSessionRef session = nullptr;
  ASSERT_EQ(ICMDecompressionSessionCreate(nullptr, desc.get(), nullptr, nullptr, &rec, &session),
            0);
  kvtest::MJPEGEncoder enc(640, 480);
  const auto chunk = enc.encode(kvtest::patternFrame2vuy(640, 480, 2));
  ASSERT_EQ(ICMDecompressionSessionDecodeFrame(session, chunk.data(), chunk.size(), nullptr,
                                               nullptr, nullptr),
            0);
  ICMDecompressionSessionSetNonScheduledDisplayTime(session, 0, 600, 0);
  ASSERT_EQ(emitted.buffers.size(), 1u);
  expectBars(emitted.buffers[0]);
  auto info = ICMDecompressionSessionGetInfo(session);
  EXPECT_EQ(info.framesDecoded, 1u);
  EXPECT_EQ(info.framesDecodedFast, 0u);
  ICMDecompressionSessionRelease(session);
}

TEST(DecompressionSession, ReusesBuffersTheViewHasLetGo)
{
  Session s(fourcc("2vuy"), 640, 480);
  auto raw = kvtest::patternFrame2vuy(640, 480, 3);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(s.submit(raw, i * 20), 0);
    // Like the view: keep only the latest.
    if (s.emitted.buffers.size() > 1)
      s.emitted.buffers.erase(s.emitted.buffers.begin());
  }
  const uint8_t* a = s.emitted.buffers.back()->baseAddress();
  ASSERT_EQ(s.submit(raw, 200), 0);
  s.emitted.buffers.erase(s.emitted.buffers.begin());
  ASSERT_EQ(s.submit(raw, 220), 0);
  // The buffer dropped two frames ago is the one filled again.
  EXPECT_EQ(s.emitted.buffers.back()->baseAddress(), a);
}

TEST(DecompressionSession, KeepsAccuracyFieldModeAndRefusesWhatItCannotDecode)
{
  Session low(fourcc("jpeg"), 640, 480, codecLowQuality, kICMFieldMode_TopFieldOnly);
  ASSERT_EQ(low.status, 0);
  auto info = ICMDecompressionSessionGetInfo(low.session);
  EXPECT_EQ(info.accuracy, codecLowQuality);
  EXPECT_EQ(info.fieldMode, kICMFieldMode_TopFieldOnly);

  Session unknown(fourcc("rle "), 640, 480);
  EXPECT_EQ(unknown.status, formatNotSupported);
  EXPECT_EQ(unknown.session, nullptr);

  HandleOwner junk(NewHandleFromBytes(std::vector<uint8_t>{1, 2, 3}));
  ICMDecompressionSessionRef s = nullptr;
  EXPECT_EQ(ICMDecompressionSessionCreate(nullptr, junk.get(), nullptr, nullptr, nullptr, &s),
            badSettingsData);
  EXPECT_EQ(s, nullptr);
}

struct BadFrameCase {
  const char* what;
  std::vector<uint8_t> (*make)(const std::vector<uint8_t>& good);
  const char* logged;
};

std::vector<uint8_t> truncated(const std::vector<uint8_t>& g)
{
  return {g.begin(), g.begin() + long(g.size() / 2)};
}
std::vector<uint8_t> corrupt(const std::vector<uint8_t>& g)
{
  // Keep the start and end markers, wreck the tables and the scan between them.
  auto b = g;
  std::mt19937 rng(3);
  for (size_t i = 20; i + 2 < b.size(); ++i)
    b[i] = uint8_t(rng());
  return b;
}
std::vector<uint8_t> otherSize(const std::vector<uint8_t>&)
{
  kvtest::MJPEGEncoder enc(320, 240);
  return enc.encode(kvtest::patternFrame2vuy(320, 240, 0));
}
std::vector<uint8_t> garbage(const std::vector<uint8_t>& g)
{
  return std::vector<uint8_t>(g.size(), 0x5a);
}

TEST(DecompressionSession, BadMJPEGFramesAreDroppedWithOneLogLine)
{
  const BadFrameCase cases[] = {
      {"truncated", &truncated, "bad data"},
      {"corrupt", &corrupt, "bad data"},
      {"garbage", &garbage, "bad data"},
      {"wrong size", &otherSize, "wrong size"},
  };
  kvtest::MJPEGEncoder enc(640, 480);
  const auto good = enc.encode(kvtest::patternFrame2vuy(640, 480, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(fourcc("jpeg"), 640, 480);
    ASSERT_EQ(s.submit(good, 0), 0);
    const auto bad = c.make(good);
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 6; ++i)
      EXPECT_EQ(s.submit(bad, i * 20), codecBadDataErr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kvtest::countLines(err, c.logged), 1) << err;
    EXPECT_EQ(kvtest::countLines(err, "###"), 1) << err;
    EXPECT_EQ(s.emitted.buffers.size(), 1u); // nothing emitted for the bad ones
    ASSERT_EQ(s.submit(good, 200), 0);       // and the next good one decodes
    EXPECT_EQ(s.emitted.buffers.size(), 2u);
    EXPECT_EQ(ICMDecompressionSessionGetInfo(s.session).framesDropped, 6u);
  }
}

// A frame whose headers read but whose scan does not decode: kept for drawing, found bad
// when drawn and dropped then; the stream's later frames are decoded at once. The session
// writes one bad data line whichever kind of bad frame comes first; what fails before
// drawing (truncated) is refused at once as without deferring.
TEST(DecompressionSession, AFrameFoundBadWhenDrawnIsDroppedThenAndLaterFramesDecodeAtOnce)
{
  kvtest::MJPEGEncoder enc(640, 480);
  const auto good = enc.encode(kvtest::patternFrame2vuy(640, 480, 0));
  for (bool truncatedFirst : {true, false}) {
    SCOPED_TRACE(truncatedFirst ? "truncated first" : "found bad when drawn first");
    Session s(fourcc("jpeg"), 640, 480);
    ASSERT_EQ(ICMDecompressionSessionSetDecodeWhenDrawn(s.session, true), 0);
    testing::internal::CaptureStderr();
    if (truncatedFirst) {
      EXPECT_EQ(s.submit(truncated(good), 0), codecBadDataErr);
    }
    ASSERT_EQ(s.submit(kvtest::corruptScan(good), 20), 0);
    ASSERT_EQ(s.emitted.buffers.size(), 1u);
    const CVPixelBufferRef bad = s.emitted.buffers.back();
    ASSERT_TRUE(bad->deferred());
    std::vector<uint8_t> pixels(size_t(bad->bytesPerRow()) * 480);
    EXPECT_FALSE(bad->decodeInto(pixels.data(), bad->bytesPerRow()));
    EXPECT_FALSE(bad->makePixels()); // and not tried again
    if (!truncatedFirst) {
      EXPECT_EQ(s.submit(truncated(good), 40), codecBadDataErr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kvtest::countLines(err, "bad data"), 1) << err;
    EXPECT_EQ(kvtest::countLines(err, "###"), 1) << err;
    auto info = ICMDecompressionSessionGetInfo(s.session);
    EXPECT_EQ(info.framesDropped, 2u);
    EXPECT_EQ(info.framesDecoded, 0u);

    ASSERT_EQ(s.submit(good, 60), 0);
    EXPECT_FALSE(s.emitted.buffers.back()->deferred());
    expectBars(s.emitted.buffers.back());
    info = ICMDecompressionSessionGetInfo(s.session);
    EXPECT_EQ(info.framesDecoded, 1u);
    EXPECT_EQ(info.framesDecodedFast, 1u);
  }
}

TEST(DecompressionSession, RawFrameOfTheWrongLengthIsDroppedWithOneLogLine)
{
  Session s(fourcc("2vuy"), 640, 480);
  const auto small = kvtest::patternFrame2vuy(320, 240, 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(s.submit(small, i), codecBadDataErr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::countLines(err, "wrong size"), 1) << err;
  EXPECT_TRUE(s.emitted.buffers.empty());
}

TEST(DecompressionSession, FaultSwitchFailsCreation)
{
  kvfault::arm("ICMDecompressionSessionCreate", codecErr);
  Session s(fourcc("2vuy"), 640, 480);
  EXPECT_EQ(s.status, codecErr);
  kvfault::clear();
}

} // namespace

namespace {

// "yuvs" is the same picture with the bytes of each pair of pixels as Y0 Cb Y1 Cr.
std::vector<uint8_t> toYuvs(const std::vector<uint8_t>& uyvy)
{
  std::vector<uint8_t> out(uyvy.size());
  for (size_t i = 0; i + 3 < uyvy.size(); i += 4) {
    out[i] = uyvy[i + 1];
    out[i + 1] = uyvy[i];
    out[i + 2] = uyvy[i + 3];
    out[i + 3] = uyvy[i + 2];
  }
  return out;
}

TEST(DecompressionSession, YuvsGivesThePicture2vuyGives)
{
  const auto uyvy = kvtest::patternFrame2vuy(640, 480, 5);
  Session a(fourcc("2vuy"), 640, 480);
  Session b(fourcc("yuvs"), 640, 480);
  ASSERT_EQ(a.submit(uyvy, 0), 0);
  ASSERT_EQ(b.submit(toYuvs(uyvy), 0), 0);
  ASSERT_EQ(a.emitted.buffers.size(), 1u);
  ASSERT_EQ(b.emitted.buffers.size(), 1u);
  EXPECT_EQ(a.emitted.buffers[0]->imageView(), b.emitted.buffers[0]->imageView());
}

// A raw frame for a view that draws it at half size or less is converted at half size,
// and draws what the full-size picture scaled down by the view drew: the same to within
// rounding (the view averages after the conversion, the half-size pass before it). An odd
// height keeps its last row; what needs more than half gets the full size.
TEST(DecompressionSession, RawFramesDecodeAtHalfSizeWhereTheViewDrawsNoLarger)
{
  struct Case {
    const char* what;
    OSType codec;
    int w, h;
    int minW, minH;
    int outW, outH;
  };
  const Case cases[] = {
      {"2vuy asked for half", fourcc("2vuy"), 640, 480, 320, 240, 320, 240},
      {"yuvs asked for half", fourcc("yuvs"), 640, 480, 320, 240, 320, 240},
      {"2vuy asked for less than half", fourcc("2vuy"), 640, 480, 1, 1, 320, 240},
      {"odd height", fourcc("2vuy"), 640, 241, 320, 121, 320, 121},
      {"one pixel more than half", fourcc("2vuy"), 640, 480, 321, 240, 640, 480},
      {"nothing asked", fourcc("2vuy"), 640, 480, 0, 0, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto uyvy = kvtest::patternFrame2vuy(c.w, c.h, 7, kvdev::TestPattern::MovingGrid);
    const auto bytes = c.codec == fourcc("yuvs") ? toYuvs(uyvy) : uyvy;
    Session full(c.codec, c.w, c.h);
    ASSERT_EQ(full.submit(bytes, 0), 0);
    Session s(c.codec, c.w, c.h);
    ASSERT_EQ(ICMDecompressionSessionSetMinimumDecodeSize(s.session, c.minW, c.minH), 0);
    ASSERT_EQ(s.submit(bytes, 0), 0);
    ASSERT_EQ(s.emitted.buffers.size(), 1u);
    const CVPixelBufferRef b = s.emitted.buffers.back();
    ASSERT_EQ(b->width(), c.outW);
    ASSERT_EQ(b->height(), c.outH);
    EXPECT_EQ(CVImageBufferGetCleanRect(b), CGRectMake(0, 0, float(c.outW), float(c.outH)));
    const QImage big = full.emitted.buffers.back()->imageView();
    if (c.outW == c.w) {
      EXPECT_EQ(b->imageView(), big);
      continue;
    }
    // The full-size picture averaged 2 x 2 (an odd last row with itself).
    CVPixelBuffer box(c.outW, c.outH);
    for (int y = 0; y < c.outH; ++y)
      for (int x = 0; x < c.outW; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const int y1 = std::min(2 * y + 1, c.h - 1);
          const int sum = big.constScanLine(2 * y)[8 * x + ch] +
                          big.constScanLine(2 * y)[8 * x + 4 + ch] +
                          big.constScanLine(y1)[8 * x + ch] + big.constScanLine(y1)[8 * x + 4 + ch];
          box.baseAddress()[size_t(y) * size_t(box.bytesPerRow()) + size_t(x) * 4 + size_t(ch)] =
              uint8_t((sum + 2) / 4);
        }
    // Averaging before the conversion or after it differs by a level at most, except where
    // a sharp edge between saturated colours falls inside a 2 x 2 block (clamped channels):
    // with the odd height the pattern's edges move there, for a few pixels.
    PixelDiff d = compare(*b, box);
    EXPECT_LE(d.mean, 0.1);
    EXPECT_TRUE(d.opaque);
    if (c.h % 2) {
      EXPECT_LE(d.far, 0.001) << "max " << d.max;
      continue;
    }
    EXPECT_LE(d.max, 1);
    // What the view drew from the full-size picture: Qt's smooth scaling to this size.
    const QImage drawn = big.scaled(c.outW, c.outH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGB32);
    CVPixelBuffer ref(c.outW, c.outH);
    for (int y = 0; y < c.outH; ++y)
      std::copy_n(drawn.constScanLine(y), size_t(c.outW) * 4,
                  ref.baseAddress() + size_t(y) * size_t(ref.bytesPerRow()));
    d = compare(*b, ref);
    EXPECT_LE(d.mean, 0.1);
    EXPECT_LE(d.max, 1);
    EXPECT_TRUE(d.opaque);
  }
}

// H.264 as a camera sends it: Annex B with its parameter sets in the stream, no B-frames.
std::vector<std::vector<uint8_t>> h264Stream(int w, int h, int frames)
{
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec)
    return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->gop_size = 10;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_UYVY422, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i < frames; ++i) {
    const auto uyvy = kvtest::patternFrame2vuy(w, h, uint64_t(i));
    const uint8_t* src[4] = {uyvy.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {w * 2, 0, 0, 0};
    av_frame_make_writable(f);
    sws_scale(sws, src, stride, 0, h, f->data, f->linesize);
    f->pts = i;
    avcodec_send_frame(ctx, f);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  sws_freeContext(sws);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

TEST(DecompressionSession, H264FramesAreEmittedAsSoonAsTheyAreIn)
{
  const auto stream = h264Stream(640, 480, 12);
  if (stream.empty())
    GTEST_SKIP() << "no H.264 encoder to make a stream with";
  ASSERT_EQ(stream.size(), 12u); // zero latency: one packet per frame
  Session s(fourcc("avc1"), 640, 480);
  ASSERT_EQ(s.status, 0);
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(s.submit(stream[i], int64_t(i) * 20), 0) << i;
    ASSERT_EQ(s.emitted.buffers.size(), i + 1) << "frame " << i << " held back";
    EXPECT_EQ(s.emitted.times.back(), int64_t(i) * 20);
  }
  expectBars(s.emitted.buffers.back());
}

} // namespace

#include "Codecs/PackedYUV.h"

namespace {

struct KnownColour {
  const char* what;
  uint8_t y, cb, cr;
  bool bt709;
  int r, g, b;
};

TEST(PackedYUV, KnownColoursComeOutRight)
{
  const KnownColour cases[] = {
      {"white", 235, 128, 128, false, 255, 255, 255},
      {"black", 16, 128, 128, false, 0, 0, 0},
      {"below black clamps", 1, 128, 128, false, 0, 0, 0},
      {"100% red, BT.601", 81, 90, 240, false, 255, 0, 0},
      {"100% red, BT.709", 63, 102, 240, true, 255, 0, 0},
      {"75% red, BT.601", 65, 100, 212, false, 191, 0, 0},
      {"BT.601 red read with the BT.709 matrix", 81, 90, 240, true, 255, 24, 0},
      {"75% blue, BT.601", 35, 212, 114, false, 0, 0, 191},
      {"100% green, BT.601", 145, 54, 34, false, 0, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t uyvy[4] = {c.cb, c.y, c.cr, c.y};
    const uint8_t yuyv[4] = {c.y, c.cb, c.y, c.cr};
    for (auto [src, order] :
         {std::pair{uyvy, PackedYUVOrder::UYVY}, {yuyv, PackedYUVOrder::YUYV}}) {
      uint32_t out[2] = {};
      convertPackedYUVToRGB32(src, 4, order, c.bt709, 2, 1, reinterpret_cast<uint8_t*>(out), 8);
      for (uint32_t px : out) {
        EXPECT_EQ(qAlpha(px), 255);
        EXPECT_NEAR(qRed(px), c.r, 2);
        EXPECT_NEAR(qGreen(px), c.g, 2);
        EXPECT_NEAR(qBlue(px), c.b, 2);
      }
    }
  }
}

TEST(PackedYUV, AgreesWithTheScalerOnThePattern)
{
  const int w = 640, h = 480;
  const auto uyvy = kvtest::patternFrame2vuy(w, h, 9, kvdev::TestPattern::MovingGrid);
  std::vector<uint32_t> ours(size_t(w) * h), ref(size_t(w) * h);
  convertPackedYUVToRGB32(uyvy.data(), size_t(w) * 2, PackedYUVOrder::UYVY, false, w, h,
                          reinterpret_cast<uint8_t*>(ours.data()), size_t(w) * 4);
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_UYVY422, w, h, AV_PIX_FMT_BGRA,
                                   SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {uyvy.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {w * 2, 0, 0, 0};
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(ref.data()), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 4, 0, 0, 0};
  sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(sws);
  size_t close = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const uint32_t a = ours[i], b = ref[i];
    close += std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3 &&
             std::abs(qBlue(a) - qBlue(b)) <= 3;
  }
  // Only chroma edges may differ (the scaler interpolates chroma there).
  EXPECT_GT(double(close) / double(ours.size()), 0.97);
}

// The recorder's conversion to the JPEG encoder's planes is the rounding formula exactly,
// for every byte value in every position, both byte orders, and a width whose last pairs
// fall outside any vector step.
TEST(PackedYUV, FullRangePlanarIsTheRoundingFormulaForEveryValue)
{
  auto luma = [](int v) {
    return int(std::clamp(std::lround((v - 16) * 255.0 / 219.0), 0L, 255L));
  };
  auto chroma = [](int v) {
    return int(std::clamp(std::lround((v - 128) * 255.0 / 224.0 + 128), 0L, 255L));
  };
  const int w = 2 * 256 + 6, h = 4; // 259 pairs a row
  std::mt19937 rng(11);
  for (PackedYUVOrder order : {PackedYUVOrder::UYVY, PackedYUVOrder::YUYV}) {
    const bool uyvy = order == PackedYUVOrder::UYVY;
    std::vector<uint8_t> src(size_t(w) * 2 * h);
    for (int row = 0; row < h; ++row)
      for (int p = 0; p < w / 2; ++p) {
        uint8_t* q = &src[size_t(row) * size_t(w) * 2 + size_t(p) * 4];
        // Row 0 walks every value through each position; the others are random.
        const int k = row == 0 ? p % 256 : int(rng() % 256);
        const uint8_t y0 = uint8_t(k), y1 = uint8_t(255 - k), cb = uint8_t(k * 7),
                      cr = uint8_t(k * 13);
        q[0] = uyvy ? cb : y0;
        q[1] = uyvy ? y0 : cb;
        q[2] = uyvy ? cr : y1;
        q[3] = uyvy ? y1 : cr;
        if (row != 0)
          for (int b = 0; b < 4; ++b)
            q[b] = uint8_t(rng());
      }
    // Strides wider than the rows, as the encoder's frames have them.
    const size_t ys = size_t(w) + 32, cs = size_t(w) / 2 + 16;
    std::vector<uint8_t> Y(ys * h, 0xAA), U(cs * h, 0xAA), V(cs * h, 0xAA);
    convertPackedYUVToFullRangePlanar(src.data(), size_t(w) * 2, order, w, h, Y.data(), ys,
                                      U.data(), cs, V.data(), cs);
    int wrong = 0;
    for (int row = 0; row < h; ++row)
      for (int p = 0; p < w / 2; ++p) {
        const uint8_t* q = &src[size_t(row) * size_t(w) * 2 + size_t(p) * 4];
        const int y0 = uyvy ? q[1] : q[0], y1 = uyvy ? q[3] : q[2];
        const int cb = uyvy ? q[0] : q[1], cr = uyvy ? q[2] : q[3];
        wrong += Y[size_t(row) * ys + size_t(2 * p)] != luma(y0);
        wrong += Y[size_t(row) * ys + size_t(2 * p + 1)] != luma(y1);
        wrong += U[size_t(row) * cs + size_t(p)] != chroma(cb);
        wrong += V[size_t(row) * cs + size_t(p)] != chroma(cr);
      }
    EXPECT_EQ(wrong, 0) << (uyvy ? "UYVY" : "YUYV");
    // Nothing is written past a row.
    EXPECT_EQ(Y[size_t(w)], 0xAA);
    EXPECT_EQ(U[size_t(w) / 2], 0xAA);
  }
}

// The H.264 encoder's planes: luma as it came, chroma the rounded-up mean of each even row
// and the one below, an odd last row with itself; random bytes, both byte orders, a width
// whose last pairs fall outside any vector step.
TEST(PackedYUV, Planar420IsLumaAsItCameAndChromaOfTwoRows)
{
  const int w = 2 * 37, h = 5;
  std::mt19937 rng(5);
  for (PackedYUVOrder order : {PackedYUVOrder::UYVY, PackedYUVOrder::YUYV}) {
    const bool uyvy = order == PackedYUVOrder::UYVY;
    std::vector<uint8_t> src(size_t(w) * 2 * h);
    for (auto& b : src)
      b = uint8_t(rng());
    const size_t ys = size_t(w) + 32, cs = size_t(w) / 2 + 16;
    const int ch = (h + 1) / 2;
    std::vector<uint8_t> Y(ys * h, 0xAA), U(cs * ch, 0xAA), V(cs * ch, 0xAA);
    convertPackedYUVToPlanar420(src.data(), size_t(w) * 2, order, w, h, Y.data(), ys, U.data(), cs,
                                V.data(), cs);
    auto at = [&](int row, int p, int k) {
      return int(src[size_t(row) * size_t(w) * 2 + size_t(4 * p + k)]);
    };
    int wrong = 0;
    for (int row = 0; row < h; ++row)
      for (int p = 0; p < w / 2; ++p) {
        wrong += Y[size_t(row) * ys + size_t(2 * p)] != at(row, p, uyvy ? 1 : 0);
        wrong += Y[size_t(row) * ys + size_t(2 * p + 1)] != at(row, p, uyvy ? 3 : 2);
        if (row % 2)
          continue;
        const int below = std::min(row + 1, h - 1);
        const int cb = uyvy ? 0 : 1, cr = uyvy ? 2 : 3;
        wrong += U[size_t(row / 2) * cs + size_t(p)] != (at(row, p, cb) + at(below, p, cb) + 1) / 2;
        wrong += V[size_t(row / 2) * cs + size_t(p)] != (at(row, p, cr) + at(below, p, cr) + 1) / 2;
      }
    EXPECT_EQ(wrong, 0) << (uyvy ? "UYVY" : "YUYV");
    EXPECT_EQ(Y[size_t(w)], 0xAA);
    EXPECT_EQ(U[size_t(w) / 2], 0xAA);
  }
}

} // namespace
