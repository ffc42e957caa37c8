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
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <sys/resource.h>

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
              what, median(ours), anchor.c_str(), median(theirs), sorted.front(),
              median(ratios), sorted.back(), ratios.size());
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

BENCHMARK(BM_Preview_2vuy_640x480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preview_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackOnly_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawOnly_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecode_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionHalfSize_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG422_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG444_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG420_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
