// The preview path per frame: a chunk as the camera delivers it goes into the video track
// (frame-rate gate, decompression session, the view's image) and the view draws it into a
// backing-store image (JPEG is decoded there, at the draw, straight into the image). For
// 640 x 480 "2vuy" and 1280 x 720 Motion JPEG in 4:2:2 (as cameras send it), 4:4:4 and
// 4:2:0 (encoded here from the synthetic pattern with libavcodec's mjpeg encoder), beside
// the bare decode, the session decoding at half size, and the anchor: `ffmpeg -threads 1
// -f mjpeg -i same.mjpeg -f null -` decoding the same stream. The figures to read: each
// PreviewVsFfmpeg line, CPU per frame of ours and of ffmpeg and their ratio,
// min/median/max over the turns (goal <= 0.8). The anchor does less of the work: it stops
// at libavcodec's planar frames (no conversion to the view's pixels, no drawing) and pays
// its start and the demuxer, about 5 % of its instructions here.
//
// Camera-like frames (CameraPreview lines): noise-textured 4:2:2 MJPEG made by ffmpeg at
// run time into a temp dir, at 720p and 1080p, drawn into the default window's view
// (452 x 254) and 1:1, each turn beside two anchors: ffmpeg's single-threaded decode of
// the same stream and libjpeg-turbo's bare decode at the DCT scale the session used (the
// floor); and, for comparison, the way the view drew before (1/2, 1/4 or full DCT scale,
// then Qt's smooth scaling), emulated here.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "../tests/Video/VideoTestSupport.h"
#include "Codecs/DecompressionSession.h"
#include "SGVideo.h"
#include "SampleCIView.h"
#include "SeqGrab.h"

namespace {

constexpr int kDistinctFrames = 60;

struct Stream {
  int width, height;
  OSType codec;
  std::vector<std::vector<uint8_t>> chunks;
};

const Stream& stream2vuy()
{
  static Stream s = [] {
    Stream out{640, 480, fourcc("2vuy"), {}};
    for (int i = 0; i < kDistinctFrames; ++i)
      out.chunks.push_back(kvtest::patternFrame2vuy(640, 480, uint64_t(i)));
    return out;
  }();
  return s;
}

Stream makeMJPEG(AVPixelFormat format)
{
  Stream out{1280, 720, fourcc("jpeg"), {}};
  kvtest::MJPEGEncoder enc(1280, 720, format);
  for (int i = 0; i < kDistinctFrames; ++i)
    out.chunks.push_back(enc.encode(kvtest::patternFrame2vuy(1280, 720, uint64_t(i))));
  return out;
}

const Stream& streamMJPEG()
{
  static Stream s = makeMJPEG(AV_PIX_FMT_YUVJ422P);
  return s;
}
const Stream& streamMJPEG444()
{
  static Stream s = makeMJPEG(AV_PIX_FMT_YUVJ444P);
  return s;
}
const Stream& streamMJPEG420()
{
  static Stream s = makeMJPEG(AV_PIX_FMT_YUVJ420P);
  return s;
}

// A grabber with one video track whose view sits in a window of the frame's size, and the
// backing store the view draws into.
class PreviewRig {
public:
  explicit PreviewRig(const Stream& s)
  {
    kvtest::addRecordedCameras();
    sg = SeqGrab::create();
    SGChannel c = nullptr;
    SGNewChannel(sg->seqGrabComponent(), VideoMediaType, &c);
    if (s.codec == fourcc("jpeg"))
      SGSetChannelDeviceByUID(c, "recorded:mjpeg");
    track = SGChan::create<SGVideo>(sg.get(), c);
    window = std::make_unique<QWidget>();
    window->resize(s.width, s.height);
    track->previewView()->setParent(window.get());
    track->previewView()->resize(s.width, s.height);
    store = QImage(s.width, s.height, QImage::Format_ARGB32_Premultiplied);
  }
  ~PreviewRig()
  {
    track.reset();
    sg.reset();
  }
  // One frame: chunk in, pixels drawn.
  bool frame(const std::vector<uint8_t>& chunk)
  {
    t += 20;
    if (track->decompressData(chunk.data(), int32_t(chunk.size()), t) != 0)
      return false;
    SampleCIView* view = track->previewView();
    QPainter p(&store);
    view->drawRect(p, view->bounds(), true);
    return true;
  }

  std::unique_ptr<SeqGrab> sg;
  std::shared_ptr<SGVideo> track;
  std::unique_ptr<QWidget> window;
  QImage store;
  int32_t t = 0;
};

void runPreview(benchmark::State& state, const Stream& s)
{
  PreviewRig rig(s);
  size_t i = 0;
  for (auto _ : state) {
    if (!rig.frame(s.chunks[i++ % s.chunks.size()])) {
      state.SkipWithError("a frame did not decode");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Preview_2vuy_640x480(benchmark::State& state) { runPreview(state, stream2vuy()); }
void BM_Preview_MJPEG_1280x720(benchmark::State& state) { runPreview(state, streamMJPEG()); }

// The track's part alone (gate, session, the chunk kept for the view), no drawing: JPEG
// frames are decoded when drawn.
void BM_TrackOnly_MJPEG_1280x720(benchmark::State& state)
{
  const Stream& s = streamMJPEG();
  PreviewRig rig(s);
  size_t i = 0;
  for (auto _ : state) {
    const auto& c = s.chunks[i++ % s.chunks.size()];
    rig.t += 20;
    rig.track->decompressData(c.data(), int32_t(c.size()), rig.t);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The view's display pass alone over a 1280 x 720 frame drawn again (from its pixels,
// made at the second pass).
void BM_DrawOnly_1280x720(benchmark::State& state)
{
  const Stream& s = streamMJPEG();
  PreviewRig rig(s);
  rig.frame(s.chunks[0]);
  SampleCIView* view = rig.track->previewView();
  for (auto _ : state) {
    QPainter p(&rig.store);
    view->drawRect(p, view->bounds(), true);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The decode alone, in process: libavcodec's mjpeg decoder into its own frames.
void BM_BareDecode_MJPEG_1280x720(benchmark::State& state)
{
  const Stream& s = streamMJPEG();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t i = 0;
  for (auto _ : state) {
    const auto& c = s.chunks[i++ % s.chunks.size()];
    pkt->data = const_cast<uint8_t*>(c.data());
    pkt->size = int(c.size());
    avcodec_send_packet(ctx, pkt);
    avcodec_receive_frame(ctx, frame);
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The decode alone through a session asked for half size (a view of 640 x 360 or less):
// DCT-scaled JPEG.
void BM_SessionHalfSize_MJPEG_1280x720(benchmark::State& state)
{
  const Stream& s = streamMJPEG();
  ImageDescription d;
  d.codecType = s.codec;
  d.width = int16_t(s.width);
  d.height = int16_t(s.height);
  HandleOwner desc(NewHandle(0));
  putImageDescription(desc.get(), d);
  ICMDecompressionSessionRef session = nullptr;
  if (ICMDecompressionSessionCreate(nullptr, desc.get(), nullptr, nullptr, nullptr, &session)) {
    state.SkipWithError("no session");
    return;
  }
  ICMDecompressionSessionSetMinimumDecodeSize(session, 640, 360);
  size_t i = 0;
  for (auto _ : state) {
    const auto& c = s.chunks[i++ % s.chunks.size()];
    ICMDecompressionSessionDecodeFrame(session, c.data(), c.size(), nullptr, nullptr, nullptr);
    ICMDecompressionSessionSetNonScheduledDisplayTime(session, 0, 600, 0);
  }
  ICMDecompressionSessionRelease(session);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

double cpuSecondsOf(int who)
{
  rusage r{};
  getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Our preview path over a stream, paired in each turn with the ffmpeg command decoding the
// same stream (as a .mjpeg file) to the null muxer; CPU time of each (ours: the process's,
// all threads; ffmpeg's: the child's), so that a busy machine's waiting counts for neither.
void runPreviewVsFfmpeg(benchmark::State& state, const Stream& s, const char* what)
{
  const int frames = 600, turns = 5;
  const auto path = std::filesystem::temp_directory_path() /
                    ("kv-preview-bench-" + std::to_string(::getpid()) + ".mjpeg");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
      const auto& c = s.chunks[size_t(i) % s.chunks.size()];
      out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
    }
  }
  const std::string anchor = "ffmpeg -threads 1 -f mjpeg -i same.mjpeg -f null -";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -f mjpeg -i '" +
                          path.string() + "' -f null - > /dev/null 2>&1";
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    for (int turn = 0; turn < turns; ++turn) {
      PreviewRig rig(s);
      rig.frame(s.chunks[0]); // the session is made outside the timing, as ffmpeg's open is
      double c0 = cpuSecondsOf(RUSAGE_SELF);
      for (int i = 0; i < frames; ++i)
        rig.frame(s.chunks[size_t(i) % s.chunks.size()]);
      const double o = (cpuSecondsOf(RUSAGE_SELF) - c0) * 1000.0 / frames;

      c0 = cpuSecondsOf(RUSAGE_CHILDREN);
      const int rc = std::system(cmd.c_str());
      const double f = (cpuSecondsOf(RUSAGE_CHILDREN) - c0) * 1000.0 / frames;
      if (rc != 0) {
        state.SkipWithError("the ffmpeg command failed");
        break;
      }
      ours.push_back(o);
      theirs.push_back(f);
      ratios.push_back(o / f);
    }
  }
  std::filesystem::remove(path);
  if (ratios.empty())
    return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  state.counters["ours_ms_per_frame"] = median(ours);
  state.counters["ffmpeg_ms_per_frame"] = median(theirs);
  state.counters["ratio_min"] = sorted.front();
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = sorted.back();
  std::printf("preview %s, CPU per frame (chunk in, pixels drawn): ours %.2f ms, anchor `%s` "
              "%.2f ms, ratio min/median/max %.2f/%.2f/%.2f over %zu turns\n",
              what, median(ours), anchor.c_str(), median(theirs), sorted.front(), median(ratios),
              sorted.back(), ratios.size());
  std::fflush(stdout);
}

void BM_PreviewVsFfmpeg_MJPEG422_1280x720(benchmark::State& state)
{
  runPreviewVsFfmpeg(state, streamMJPEG(), "1280x720 MJPEG 4:2:2");
}
void BM_PreviewVsFfmpeg_MJPEG444_1280x720(benchmark::State& state)
{
  runPreviewVsFfmpeg(state, streamMJPEG444(), "1280x720 MJPEG 4:4:4");
}
void BM_PreviewVsFfmpeg_MJPEG420_1280x720(benchmark::State& state)
{
  runPreviewVsFfmpeg(state, streamMJPEG420(), "1280x720 MJPEG 4:2:0");
}


// Camera-like frames: noise over ffmpeg's moving test picture, 4:2:2 at quality 4, as a
// webcam's MJPEG looks to the decoder (about 120 KB a frame at 720p).
struct CameraStream {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> chunks;
  std::filesystem::path file; // the same frames, 600 of them, for ffmpeg
};

const CameraStream* cameraStream(int width, int height)
{
  static std::vector<std::unique_ptr<CameraStream>> made;
  for (auto& m : made)
    if (m->width == width && m->height == height)
      return m.get();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kv-camera-bench-" + std::to_string(::getpid()) + "-" + std::to_string(height));
  std::filesystem::create_directories(dir);
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=" +
      std::to_string(width) + "x" + std::to_string(height) +
      ":rate=30,noise=alls=12:allf=t+u' -frames:v " + std::to_string(kDistinctFrames) +
      " -c:v mjpeg -q:v 4 -pix_fmt yuvj422p '" + (dir / "f%03d.jpg").string() + "'";
  if (std::system(cmd.c_str()) != 0)
    return nullptr;
  auto s = std::make_unique<CameraStream>();
  s->width = width;
  s->height = height;
  for (int i = 1; i <= kDistinctFrames; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.jpg", i);
    std::ifstream in(dir / name, std::ios::binary);
    s->chunks.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (s->chunks.back().empty())
      return nullptr;
  }
  s->file = dir / "cam.mjpeg";
  std::ofstream out(s->file, std::ios::binary);
  for (int i = 0; i < 600; ++i) {
    const auto& c = s->chunks[size_t(i) % s->chunks.size()];
    out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
  }
  made.push_back(std::move(s));
  return made.back().get();
}

// The session and the view as the video track sets them up (decoded when drawn, no
// smaller than the view draws the picture), the view in a window of the view's size, and
// the window's backing store as an image.
class CameraRig {
public:
  CameraRig(int frameW, int frameH, int viewW, int viewH)
  {
    window = std::make_unique<QWidget>();
    window->resize(viewW, viewH);
    view = new SampleCIView(CGRectMake(0, 0, float(viewW), float(viewH)), window.get());
    view->resize(viewW, viewH);
    view->setDisplaySize({float(frameW), float(frameH)});
    ImageDescription d;
    d.codecType = fourcc("jpeg");
    d.width = int16_t(frameW);
    d.height = int16_t(frameH);
    HandleOwner desc(NewHandle(0));
    putImageDescription(desc.get(), d);
    ICMDecompressionTrackingCallbackRecord tracking{&CameraRig::emitted, this};
    ICMDecompressionSessionCreate(nullptr, desc.get(), nullptr, nullptr, &tracking, &session);
    if (session) {
      ICMDecompressionSessionSetDecodeWhenDrawn(session, true);
      const CGSize need = view->imagePixelsNeeded({float(frameW), float(frameH)});
      ICMDecompressionSessionSetMinimumDecodeSize(session, int(need.width), int(need.height));
    }
    store = QImage(viewW, viewH, QImage::Format_ARGB32_Premultiplied);
  }
  ~CameraRig()
  {
    if (session)
      ICMDecompressionSessionRelease(session);
  }
  static void emitted(void* me, OSStatus, uint32_t, CVPixelBufferRef buffer, TimeValue64,
                      TimeValue64, uint32_t, void*, void*)
  {
    auto* rig = static_cast<CameraRig*>(me);
    rig->size = {buffer->width(), buffer->height()};
    rig->view->setImage(CIImage::imageWithCVImageBuffer(std::move(buffer)));
  }
  bool frame(const std::vector<uint8_t>& chunk)
  {
    if (ICMDecompressionSessionDecodeFrame(session, chunk.data(), chunk.size(), nullptr, nullptr,
                                           nullptr) != 0)
      return false;
    ICMDecompressionSessionSetNonScheduledDisplayTime(session, 0, 600, 0);
    QPainter p(&store);
    view->drawRect(p, view->bounds(), true);
    return true;
  }

  std::unique_ptr<QWidget> window;
  SampleCIView* view = nullptr;
  ICMDecompressionSessionRef session = nullptr;
  QImage store;
  QSize size; // what the session delivered
};

double medianOf(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Spread {
  double min, median, max;
};
Spread spreadOf(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void runCameraPreview(benchmark::State& state, int frameW, int frameH, int viewW, int viewH)
{
  const CameraStream* s = cameraStream(frameW, frameH);
  if (!s) {
    state.SkipWithError("ffmpeg could not make the camera-like frames");
    return;
  }
  const int frames = 600, turns = 5;
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -f mjpeg -i '" +
                          s->file.string() + "' -f null - > /dev/null 2>&1";
  std::vector<double> ours, ffmpeg, floor, before, vsFfmpeg, vsFloor, vsBefore;
  QSize used;
  for (auto _ : state) {
    for (int turn = 0; turn < turns; ++turn) {
      CameraRig rig(frameW, frameH, viewW, viewH);
      if (!rig.session || !rig.frame(s->chunks[0])) {
        state.SkipWithError("no session");
        return;
      }
      used = rig.size;
      double c0 = cpuSecondsOf(RUSAGE_SELF);
      for (int i = 0; i < frames; ++i)
        rig.frame(s->chunks[size_t(i) % s->chunks.size()]);
      const double o = (cpuSecondsOf(RUSAGE_SELF) - c0) * 1000.0 / frames;

      c0 = cpuSecondsOf(RUSAGE_CHILDREN);
      if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("the ffmpeg command failed");
        return;
      }
      const double f = (cpuSecondsOf(RUSAGE_CHILDREN) - c0) * 1000.0 / frames;

      // The floor: libjpeg-turbo alone at the scale the session used, into one buffer, with
      // the flags the session's decoder uses.
      tjhandle tj = tjInitDecompress();
      auto tjDecode = [&](const std::vector<uint8_t>& c, uint8_t* dst, int w, int h, int stride) {
        tjDecompress2(tj, c.data(), static_cast<unsigned long>(c.size()), dst, w, stride, h,
                      TJPF_BGRA, TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS);
      };
      CVPixelBuffer out(used.width(), used.height());
      c0 = cpuSecondsOf(RUSAGE_SELF);
      for (int i = 0; i < frames; ++i)
        tjDecode(s->chunks[size_t(i) % s->chunks.size()], out.baseAddress(), used.width(),
                 used.height(), out.bytesPerRow());
      const double fl = (cpuSecondsOf(RUSAGE_SELF) - c0) * 1000.0 / frames;

      // As the view drew before: 1/4, 1/2 or full DCT scale, then Qt's smooth scaling.
      const int div = (frameW / 4 >= viewW && frameH / 4 >= viewH)   ? 4
                      : (frameW / 2 >= viewW && frameH / 2 >= viewH) ? 2
                                                                     : 1;
      const int bw = (frameW + div - 1) / div, bh = (frameH + div - 1) / div;
      CVPixelBuffer mid(bw, bh);
      const QImage midImage = mid.imageView();
      QImage store(viewW, viewH, QImage::Format_ARGB32_Premultiplied);
      const QRectF target = rig.view->pictureRect(CGRectMake(0, 0, float(frameW), float(frameH)));
      c0 = cpuSecondsOf(RUSAGE_SELF);
      for (int i = 0; i < frames; ++i) {
        tjDecode(s->chunks[size_t(i) % s->chunks.size()], mid.baseAddress(), bw, bh,
                 mid.bytesPerRow());
        QPainter p(&store);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        if (bw == viewW && bh == viewH) {
          p.drawImage(QPoint(0, 0), midImage);
        } else {
          p.setRenderHint(QPainter::SmoothPixmapTransform, true);
          p.drawImage(target, midImage, QRectF(0, 0, bw, bh));
        }
      }
      const double b = (cpuSecondsOf(RUSAGE_SELF) - c0) * 1000.0 / frames;
      tjDestroy(tj);

      ours.push_back(o);
      ffmpeg.push_back(f);
      floor.push_back(fl);
      before.push_back(b);
      vsFfmpeg.push_back(o / f);
      vsFloor.push_back(o / fl);
      vsBefore.push_back(b / f);
    }
  }
  if (vsFfmpeg.empty())
    return;
  const Spread a = spreadOf(vsFfmpeg), l = spreadOf(vsFloor), b = spreadOf(vsBefore);
  state.counters["ours_ms_per_frame"] = medianOf(ours);
  state.counters["ffmpeg_ms_per_frame"] = medianOf(ffmpeg);
  state.counters["floor_ms_per_frame"] = medianOf(floor);
  state.counters["vs_ffmpeg_median"] = a.median;
  state.counters["vs_floor_median"] = l.median;
  std::printf("camera-like %dx%d into a %dx%d view (decoded at %dx%d), CPU per frame: ours "
              "%.2f ms, ffmpeg -threads 1 decode %.2f ms, libjpeg-turbo at that scale %.2f ms, "
              "as drawn before %.2f ms; ratio vs ffmpeg min/median/max %.2f/%.2f/%.2f, vs "
              "libjpeg-turbo %.2f/%.2f/%.2f, before vs ffmpeg %.2f/%.2f/%.2f over %zu turns\n",
              frameW, frameH, viewW, viewH, used.width(), used.height(), medianOf(ours),
              medianOf(ffmpeg), medianOf(floor), medianOf(before), a.min, a.median, a.max, l.min,
              l.median, l.max, b.min, b.median, b.max, vsFfmpeg.size());
  std::fflush(stdout);
}

// 452 x 254: the preview's size in the default window.
void BM_CameraPreview_720p_DefaultWindow(benchmark::State& state)
{
  runCameraPreview(state, 1280, 720, 452, 254);
}
void BM_CameraPreview_1080p_DefaultWindow(benchmark::State& state)
{
  runCameraPreview(state, 1920, 1080, 452, 254);
}
void BM_CameraPreview_720p_OneToOne(benchmark::State& state)
{
  runCameraPreview(state, 1280, 720, 1280, 720);
}
void BM_CameraPreview_1080p_OneToOne(benchmark::State& state)
{
  runCameraPreview(state, 1920, 1080, 1920, 1080);
}

BENCHMARK(BM_Preview_2vuy_640x480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preview_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackOnly_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawOnly_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecode_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionHalfSize_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG422_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG444_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG420_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraPreview_720p_DefaultWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraPreview_1080p_DefaultWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraPreview_720p_OneToOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraPreview_1080p_OneToOne)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  struct RemoveCameraFrames {
    ~RemoveCameraFrames()
    {
      std::error_code ec;
      for (int h : {720, 1080})
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("kv-camera-bench-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(h)),
                                    ec);
    }
  } removeCameraFrames;
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
