#include "Devices/PipeWire/PipeWireSource.h"

#include "Devices/Common/VideoFormatPick.h"
#include "Devices/PipeWire/PipeWireCamera.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev::pipewire {
namespace {

// How often a linked capture checks that buffers still come, and the first silence that
// counts as a stall: longer than a camera takes to start, doubled after each restart so
// that a slow one is not restarted over and over.
constexpr int64_t kWatchPeriodNs = 250 * SPA_NSEC_PER_MSEC;
constexpr int64_t kFirstStallNs = 2 * SPA_NSEC_PER_SEC;
constexpr int64_t kLongestStallNs = 16 * SPA_NSEC_PER_SEC;

} // namespace

// Wakes startCapture, which sleeps on this loop and rechecks its flags after a signal. Falling
// back to unconnected counts as a refusal only while no format has settled.
void PipeWireCameraDevice::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                          const char*)
{
  auto* cap = static_cast<Capture*>(data);
  if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && !cap->negotiated))
    cap->failed = true;
  pw_thread_loop_signal(cap->device->mConn->loop, false);
}

void PipeWireCameraDevice::onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
  auto* cap = static_cast<Capture*>(data);
  // A null param means the format was cleared; the last settled one then stays in place.
  if (id != SPA_PARAM_Format || !param)
    return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
    return;
  spa_rectangle size{};
  spa_fraction rate{};
  uint32_t videoFormat = 0;
  if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0)
      return;
    videoFormat = raw.format;
    size = raw.size;
    rate = raw.framerate;
  } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
    spa_video_info_mjpg mj{};
    if (spa_format_video_mjpg_parse(param, &mj) < 0)
      return;
    size = mj.size;
    rate = mj.framerate;
  } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_h264) {
    spa_video_info_h264 h{};
    if (spa_format_video_h264_parse(param, &h) < 0)
      return;
    size = h.size;
    rate = h.framerate;
  }
  // Compressed formats arrive here with videoFormat still 0. A resulting codec of 0 means there is
  // no match, and ends the wait in startCapture as a failure.
  cap->codec = codecFromPipeWire(mediaSubtype, videoFormat);
  cap->width = int32_t(size.width);
  cap->height = int32_t(size.height);
  cap->rate = rate.denom ? double(rate.num) / double(rate.denom) : 0;
  cap->negotiated = cap->codec != 0;
  if (!cap->negotiated)
    cap->failed = true;
  // A non-empty repack buffer is also what sends onProcess down its row-checking path. At 640 by
  // 480 it holds 640 * 480 * 2 = 614400 bytes.
  if (cap->codec == fourcc("yuvs") || cap->codec == fourcc("2vuy"))
    cap->repack.resize(size_t(cap->width) * size_t(cap->height) * 2);

  // Buffers we can read in place, each big enough for a whole frame: a producer of
  // compressed frames may not know their size and would otherwise get small buffers that
  // cut every image short.
  const int32_t frameBytes =
      int32_t(std::min<int64_t>(int64_t(cap->width) * cap->height * 2, 64 << 20));
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[1];
  // The data types are limited to plain and fd-backed memory because onProcess reads the pixels
  // through datas[0].data.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_size,
      SPA_POD_CHOICE_RANGE_Int(frameBytes, frameBytes, INT32_MAX), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(cap->stream, params, 1);
  pw_thread_loop_signal(cap->device->mConn->loop, false);
}

void PipeWireCameraDevice::onProcess(void* data)
{
  auto* cap = static_cast<Capture*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(cap->stream);
  if (!b)
    return;
  const int64_t now = steadyNowNs();
  cap->lastBufferNs = now;
  cap->stallNs = kFirstStallNs;
  spa_buffer* buf = b->buffer;
  if (cap->negotiated && !cap->parked && buf->n_datas > 0 && buf->datas[0].data &&
      buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* bytes = static_cast<const uint8_t*>(d.data) + offset;
    VideoFrame f;
    f.codec = cap->codec;
    f.width = cap->width;
    f.height = cap->height;
    f.hostTimeNs = now;
    f.sequence = cap->sequence;
    bool ok = size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    if (ok && !cap->repack.empty()) {
      // Packed 4:2:2: rows may be padded; hand on tight rows.
      const size_t row = size_t(cap->width) * 2;
      const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : row;
      if (stride < row || size < stride * size_t(cap->height - 1) + row) {
        ok = false;
      } else if (stride == row) {
        f.data = bytes;
        f.size = row * size_t(cap->height);
      } else {
        for (int32_t y = 0; y < cap->height; ++y)
          std::memcpy(cap->repack.data() + size_t(y) * row, bytes + size_t(y) * stride, row);
        f.data = cap->repack.data();
        f.size = cap->repack.size();
      }
    } else if (ok) {
      f.data = bytes;
      f.size = size;
    }
    if (ok) {
      ++cap->sequence;
      cap->proc(f);
    } else if (!cap->loggedBadFrame) {
      cap->loggedBadFrame = true; // once per capture, not per frame
      KV_LOG_ERR("-[PipeWireCamera process]", codecBadDataErr);
    }
  }
  pw_stream_queue_buffer(cap->stream, b);
}

void PipeWireCameraDevice::onWatch(void* data, uint64_t)
{
  auto* cap = static_cast<Capture*>(data);
  PipeWireCameraDevice* dev = cap->device;
  Connection* conn = dev->mConn.get();
  const int64_t now = steadyNowNs();
  // Parked captures too: they keep the node's buffers moving for the next start.
  if (!cap->linked || !cap->stream || cap->failed || conn->connectionLost ||
      now - cap->lastBufferNs < cap->stallNs)
    return;
  if (!cap->loggedStall) {
    cap->loggedStall = true; // once per capture
    KV_LOG_ERR("-[PipeWireCamera watch]", ioErr);
  }
  // A stalled producer waits for a buffer and so holds none: suspending it now, while
  // unlinked, makes it drop its old buffers; the new link brings new ones and a start.
  spa_hook_remove(&cap->listener);
  pw_stream_destroy(cap->stream);
  cap->stream = nullptr;
  conn->suspendIfUnused(dev->mName);
  if (dev->connectStream(*cap) < 0)
    cap->failed = true;
  cap->lastBufferNs = now;
  cap->stallNs = std::min(cap->stallNs * 2, kLongestStallNs);
}

int PipeWireCameraDevice::connectStream(Capture& cap)
{
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, "kestrova-capture",
                        PW_KEY_APP_NAME, "Kestrova", PW_KEY_TARGET_OBJECT, mName.c_str(),
                        // Never be moved to another camera when this one goes.
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  cap.stream = pw_stream_new(mConn->core, "Kestrova camera capture", props);
  if (!cap.stream) {
    KV_LOG_ERR("-[PipeWireCamera connectStream]", ioErr);
    return -ENOMEM;
  }
  mConn->streams.insert(&cap.stream);
  static const pw_stream_events sEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
  }();
  spa_zero(cap.listener);
  pw_stream_add_listener(cap.stream, &cap.listener, &sEvents, &cap);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(cap.format.data())};
  return pw_stream_connect(cap.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                           pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                           params, 1);
}

OSStatus PipeWireCameraDevice::startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                                            VideoFormat* chosen, double* chosenRate)
{
  KV_FAULT("VideoDeviceStartCapture", fourcc("pwcm"));
  if (!proc || request.input != 0)
    return paramErr;
  stopCapture();

  const VideoDeviceInfo dev = info();
  if (!dev.alive || mConn->connectionLost)
    return deviceGone;
  VideoFormat want;
  bool picked = false;
  if (OSStatus err = chooseFormat(dev, request, &want, &picked))
    return err;
  const auto row = pipeWireFromCodec(want.codec);
  if (!row)
    return formatNotSupported;
  double rate = request.frameRate > 0 ? request.frameRate
                                      : (want.frameRates.empty() ? 30.0 : want.frameRates[0]);
  VideoFormat got;
  if (!(mCapture && takeOverParked(want, rate, picked, proc, &got))) {
    auto cap = std::make_unique<Capture>();
    cap->device = this;
    cap->proc = std::move(proc);
    askFormat(*cap, *row, want, rate);
    if (OSStatus err = linkAndNegotiate(std::move(cap), rate, &got))
      return err;
  }
  if (chosen)
    *chosen = got;
  if (chosenRate)
    *chosenRate = got.frameRates[0];
  return noErr;
}

// The format: the one asked for, else the node's first; size and rate likewise.
OSStatus PipeWireCameraDevice::chooseFormat(const VideoDeviceInfo& dev,
                                            const VideoCaptureRequest& request, VideoFormat* want,
                                            bool* picked)
{
  const VideoFormat* found = pickVideoFormat(dev.formats, request);
  *picked = found != nullptr;
  *want = found ? *found : VideoFormat{};
  if (!found) {
    if (request.codec != 0 && !pipeWireFromCodec(request.codec))
      return formatNotSupported;
    // The node offered nothing we recognise for this request: ask for it anyway and let
    // the server's negotiation decide.
    want->codec = request.codec ? request.codec : fourcc("yuvs");
    want->width = request.width;
    want->height = request.height;
  }
  return noErr;
}

// The capture stopped last is still linked: take it over, or let it go for a new one.
bool PipeWireCameraDevice::takeOverParked(const VideoFormat& want, double rate, bool picked,
                                          VideoFrameProc& proc, VideoFormat* got)
{
  pw_thread_loop_lock(mConn->loop);
  const bool resumed = picked && resumeParked(want, rate, proc);
  if (resumed)
    *got = {mCapture->codec,
            mCapture->width,
            mCapture->height,
            {mCapture->rate > 0 ? mCapture->rate : rate}};
  else
    destroyCapture();
  pw_thread_loop_unlock(mConn->loop);
  return resumed;
}

// The EnumFormat the stream asks for: the codec, its size and rate preferred, any taken.
void PipeWireCameraDevice::askFormat(Capture& cap, const PipeWireFormatRow& row,
                                     const VideoFormat& want, double rate)
{
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle defSize{uint32_t(std::max(1, want.width ? want.width : 640)),
                        uint32_t(std::max(1, want.height ? want.height : 480))};
  spa_rectangle minSize{1, 1}, maxSize{8192, 8192};
  spa_fraction defRate{uint32_t(std::lround(rate * 1000)), 1000};
  spa_fraction minRate{0, 1}, maxRate{1000, 1};
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(row.mediaSubtype), 0);
  if (row.mediaSubtype == SPA_MEDIA_SUBTYPE_raw)
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(row.videoFormat), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size,
                      SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
                      SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate), 0);
  const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
  const auto* podBytes = reinterpret_cast<const uint8_t*>(pod);
  cap.format.assign(podBytes, podBytes + SPA_POD_SIZE(pod));
}

// A new stream linked to the node, its format settled (bounded in time), then watched for
// a stall; `got` is what the server settled on.
OSStatus PipeWireCameraDevice::linkAndNegotiate(std::unique_ptr<Capture> cap, double rate,
                                                VideoFormat* got)
{
  pw_thread_loop_lock(mConn->loop);
  if (!mConn->core || mConn->connectionLost) {
    pw_thread_loop_unlock(mConn->loop);
    return deviceGone;
  }
  int res = connectStream(*cap);
  if (!cap->stream) {
    pw_thread_loop_unlock(mConn->loop);
    return ioErr;
  }
  // Wait, bounded, for the server to settle a format or refuse.
  timespec deadline{};
  pw_thread_loop_get_time(mConn->loop, &deadline, int64_t(kNegotiateTimeoutMs) * SPA_NSEC_PER_MSEC);
  while (res >= 0 && !cap->negotiated && !cap->failed && !mConn->connectionLost)
    if (pw_thread_loop_timed_wait_full(mConn->loop, &deadline) != 0)
      break;
  const bool ok = res >= 0 && cap->negotiated && !cap->failed;
  mCapture = std::move(cap);
  if (!ok) {
    destroyCapture();
    pw_thread_loop_unlock(mConn->loop);
    KV_LOG_ERR("-[PipeWireCamera startCapture]", deviceCantMeetRequest);
    return deviceCantMeetRequest;
  }
  startWatch();
  *got = {mCapture->codec,
          mCapture->width,
          mCapture->height,
          {mCapture->rate > 0 ? mCapture->rate : rate}};
  pw_thread_loop_unlock(mConn->loop);
  return noErr;
}

// Loop locked: the negotiated capture is linked from now on, and its stall watch runs. A
// stream still negotiating holds no link: the node may be let go of meanwhile.
void PipeWireCameraDevice::startWatch()
{
  mConn->captureBegins(mName);
  mCapture->linked = true;
  mCapture->lastBufferNs = steadyNowNs();
  mCapture->stallNs = kFirstStallNs;
  pw_loop* loop = pw_thread_loop_get_loop(mConn->loop);
  mCapture->watch = pw_loop_add_timer(loop, onWatch, mCapture.get());
  if (mCapture->watch) {
    timespec period{0, long(kWatchPeriodNs)};
    pw_loop_update_timer(loop, mCapture->watch, &period, &period, false);
  } else {
    KV_LOG_ERR("-[PipeWireCamera startCapture]", ioErr);
  }
}

void PipeWireCameraDevice::destroyCapture()
{
  if (!mCapture)
    return;
  mConn->streams.erase(&mCapture->stream);
  if (mCapture->watch)
    pw_loop_destroy_source(pw_thread_loop_get_loop(mConn->loop), mCapture->watch);
  if (mCapture->stream) { // null once the connection it was made on has gone
    spa_hook_remove(&mCapture->listener);
    pw_stream_destroy(mCapture->stream);
  }
  const bool linked = mCapture->linked;
  mCapture.reset();
  if (linked)
    mConn->captureEnds(mName);
}

bool PipeWireCameraDevice::resumeParked(const VideoFormat& want, double rate, VideoFrameProc& proc)
{
  Capture* cap = mCapture.get();
  if (!cap || !cap->parked || !cap->stream || cap->failed || !cap->negotiated ||
      mConn->connectionLost ||
      pw_stream_get_state(cap->stream, nullptr) != PW_STREAM_STATE_STREAMING)
    return false;
  if (cap->codec != want.codec || (want.width && cap->width != want.width) ||
      (want.height && cap->height != want.height) ||
      (cap->rate > 0 && std::abs(cap->rate - rate) > 0.01))
    return false;
  cap->proc = std::move(proc);
  cap->parked = false;
  return true;
}

void PipeWireCameraDevice::stopCapture()
{
  if (!mCapture)
    return;
  // Process callbacks run under the loop lock: once we hold it and the stream is parked or
  // gone, the proc is not called again.
  pw_thread_loop_lock(mConn->loop);
  Capture* cap = mCapture.get();
  if (cap->stream && cap->negotiated && !cap->failed && !mConn->connectionLost && info().alive) {
    cap->parked = true;
    cap->proc = nullptr;
  } else {
    destroyCapture();
  }
  pw_thread_loop_unlock(mConn->loop);
}

PipeWireCameraDevice::~PipeWireCameraDevice()
{
  if (!mCapture)
    return;
  pw_thread_loop_lock(mConn->loop);
  destroyCapture();
  pw_thread_loop_unlock(mConn->loop);
}

} // namespace kvdev::pipewire
