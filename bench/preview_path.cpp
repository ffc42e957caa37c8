// The preview path per frame: a chunk as the camera delivers it goes into the video track
// (frame-rate gate, decompression session, the view's image) and the view draws it (the
// 1:1 pass and the 400 x 300 stretch) into a backing-store image. For 640 x 480 "2vuy"
// and 1280 x 720 Motion JPEG (encoded here from the synthetic pattern with libavcodec's
// mjpeg encoder), beside the bare decode and beside the ffmpeg command decoding the same
// MJPEG stream to nowhere. The figure to read: PreviewVsFfmpeg's "ratio" counter (our
// per-frame preview time over ffmpeg's per-frame decode time), goal <= 1.3.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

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

const Stream& streamMJPEG()
{
  static Stream s = [] {
    Stream out{1280, 720, fourcc("jpeg"), {}};
    kvtest::MJPEGEncoder enc(1280, 720);
    for (int i = 0; i < kDistinctFrames; ++i)
      out.chunks.push_back(enc.encode(kvtest::patternFrame2vuy(1280, 720, uint64_t(i))));
    return out;
  }();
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

// The track's part alone (gate, session, decode into the view's pixel format), no drawing.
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

// The view's display pass alone over a 1280 x 720 frame.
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

// Our preview path over every frame of the stream, and the ffmpeg command decoding the
// same stream (as a .mjpeg file) to the null muxer, timed in turns. On a shared machine one
// run can be slowed by anything; the fastest of three turns of each is compared (each
// turn's figures are kept as counters too).
void BM_PreviewVsFfmpeg_MJPEG_1280x720(benchmark::State& state)
{
  const Stream& s = streamMJPEG();
  const int frames = 600;
  const auto path = std::filesystem::temp_directory_path() /
                    ("kv-preview-bench-" + std::to_string(::getpid()) + ".mjpeg");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
      const auto& c = s.chunks[size_t(i) % s.chunks.size()];
      out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
    }
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -f mjpeg -i '" +
                          path.string() + "' -f null - > /dev/null 2>&1";
  double bestOurs = 1e300, bestFfmpeg = 1e300;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      PreviewRig rig(s);
      rig.frame(s.chunks[0]); // the session is made outside the timing, as ffmpeg's open is
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < frames; ++i)
        rig.frame(s.chunks[size_t(i) % s.chunks.size()]);
      auto t1 = std::chrono::steady_clock::now();
      const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count();

      t0 = std::chrono::steady_clock::now();
      const int rc = std::system(cmd.c_str());
      t1 = std::chrono::steady_clock::now();
      const double ffmpeg = std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (rc != 0) {
        state.SkipWithError("the ffmpeg command failed");
        break;
      }
      state.counters["turn" + std::to_string(turn) + "_ratio"] = ours / ffmpeg;
      bestOurs = std::min(bestOurs, ours);
      bestFfmpeg = std::min(bestFfmpeg, ffmpeg);
    }
  }
  std::filesystem::remove(path);
  state.counters["ours_ms_per_frame"] = bestOurs / frames;
  state.counters["ffmpeg_ms_per_frame"] = bestFfmpeg / frames;
  state.counters["ratio"] = bestOurs / bestFfmpeg;
}

BENCHMARK(BM_Preview_2vuy_640x480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preview_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackOnly_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawOnly_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecode_MJPEG_1280x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewVsFfmpeg_MJPEG_1280x720)->Iterations(1)->Unit(benchmark::kMillisecond);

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
