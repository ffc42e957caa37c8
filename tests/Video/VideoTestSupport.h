#pragma once
// Shared by the video tests and the preview-path benchmark: frames of the synthetic camera's
// pattern as "2vuy" and as Motion JPEG (encoded here with libavcodec's mjpeg encoder), and
// recorded device descriptions served through the real device registry.
#include <cstdint>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Devices/Synthetic/SyntheticCamera.h"
#include "Devices/VideoDevice.h"

namespace kvtest {

inline std::vector<uint8_t> patternFrame2vuy(
    int width, int height, uint64_t frame,
    kvdev::TestPattern pattern = kvdev::TestPattern::ColourBars)
{
  kvdev::TestPatternRenderer r(pattern, width, height, 30);
  std::vector<uint8_t> out(r.frameBytes());
  r.render(frame, out.data());
  return out;
}

// Encodes "2vuy" frames as baseline Motion JPEG (4:2:2, full range), as a camera sends.
class MJPEGEncoder {
public:
  // 4:2:2 as cameras send it; 4:4:4 and 4:2:0 on request (AV_PIX_FMT_YUVJ444P, ...420P).
  MJPEGEncoder(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUVJ422P)
      : mW(width), mH(height)
  {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
      throw std::runtime_error("no mjpeg encoder");
    mCtx = avcodec_alloc_context3(codec);
    mCtx->width = width;
    mCtx->height = height;
    mCtx->pix_fmt = format;
    mCtx->time_base = {1, 30};
    mCtx->flags |= AV_CODEC_FLAG_QSCALE;
    mCtx->global_quality = FF_QP2LAMBDA * 4;
    if (avcodec_open2(mCtx, codec, nullptr) < 0)
      throw std::runtime_error("mjpeg encoder did not open");
    mFrame = av_frame_alloc();
    mFrame->format = format;
    mFrame->width = width;
    mFrame->height = height;
    av_frame_get_buffer(mFrame, 0);
    mSws = sws_getContext(width, height, AV_PIX_FMT_UYVY422, width, height, format, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
    mPacket = av_packet_alloc();
  }
  ~MJPEGEncoder()
  {
    sws_freeContext(mSws);
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCtx);
  }
  MJPEGEncoder(const MJPEGEncoder&) = delete;
  MJPEGEncoder& operator=(const MJPEGEncoder&) = delete;

  std::vector<uint8_t> encode(const std::vector<uint8_t>& uyvy)
  {
    const uint8_t* src[4] = {uyvy.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {mW * 2, 0, 0, 0};
    av_frame_make_writable(mFrame);
    sws_scale(mSws, src, stride, 0, mH, mFrame->data, mFrame->linesize);
    mFrame->pts = mPts++;
    mFrame->quality = mCtx->global_quality;
    std::vector<uint8_t> out;
    if (avcodec_send_frame(mCtx, mFrame) < 0)
      return out;
    if (avcodec_receive_packet(mCtx, mPacket) == 0) {
      out.assign(mPacket->data, mPacket->data + mPacket->size);
      av_packet_unref(mPacket);
    }
    return out;
  }

private:
  int mW, mH;
  AVCodecContext* mCtx = nullptr;
  AVFrame* mFrame = nullptr;
  AVPacket* mPacket = nullptr;
  SwsContext* mSws = nullptr;
  int64_t mPts = 0;
};

// Recorded descriptions of cameras this machine does not have, served through the real
// registry. They list formats only; opening one for capture finds nothing to open.
class RecordedVideoBackend : public kvdev::VideoDeviceBackend {
public:
  std::string name() const override { return "recorded"; }
  std::vector<kvdev::VideoDeviceInfo> devices() const override
  {
    auto make = [](std::string uid, std::string name, uint32_t flags, std::string input,
                   OSType codec, int w, int h) {
      kvdev::VideoDeviceInfo d;
      d.uid = std::move(uid);
      d.name = std::move(name);
      d.backend = "recorded";
      d.flags = flags;
      d.inputs.push_back({std::move(input)});
      d.formats.push_back({codec, w, h, {30.0, 15.0}});
      return d;
    };
    const uint32_t asDevices = kvdev::kVideoDeviceInputsAsDevices;
    return {
        make("recorded:isight", "Built-in iSight", asDevices, "iSight", fourcc("2vuy"), 1600, 1200),
        make("recorded:isight-long", "Built-in iSight", asDevices, "iSight Pro", fourcc("2vuy"),
             1600, 1200),
        make("recorded:isight-noflag", "Built-in iSight", 0, "iSight", fourcc("2vuy"), 1600, 1200),
        make("recorded:isight-720", "Built-in iSight", asDevices, "iSight", fourcc("2vuy"), 1280,
             720),
        make("recorded:mjpeg", "USB MJPEG Camera", asDevices, "Camera", fourcc("jpeg"), 1280, 720),
    };
  }
  std::shared_ptr<kvdev::VideoDevice> open(const std::string&) override { return nullptr; }
};

// Adds the recorded cameras to the registry once per test program.
// A JPEG frame with its headers as they were and the scan after them wrecked: it reads,
// it does not decode.
inline std::vector<uint8_t> corruptScan(const std::vector<uint8_t>& g)
{
  auto b = g;
  size_t sos = 2;
  while (sos + 3 < b.size() && !(b[sos] == 0xFF && b[sos + 1] == 0xDA))
    sos += 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
  const size_t scan = sos + 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
  std::mt19937 rng(5);
  for (size_t i = scan; i + 2 < b.size(); ++i)
    b[i] = uint8_t(rng());
  return b;
}
inline void addRecordedCameras()
{
  static std::once_flag once;
  std::call_once(once, [] {
    kvdev::VideoDeviceRegistry::instance().addBackend(std::make_unique<RecordedVideoBackend>());
  });
}

} // namespace kvtest
