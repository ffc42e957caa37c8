#include "Devices/PipeWire/PipeWireCamera.h"
#include "Devices/Common/VideoDeviceNotifier.h"
#include "Devices/Common/VideoFormatPick.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev {
namespace {

constexpr PipeWireFormatRow kFormatTable[] = {
    {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, fourcc("yuvs")},
    {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UYVY, fourcc("2vuy")},
    {SPA_MEDIA_SUBTYPE_mjpg, 0, fourcc("jpeg")},
    {SPA_MEDIA_SUBTYPE_h264, 0, fourcc("avc1")},
};

constexpr int kInventoryTimeoutMs = 2000;
constexpr int kNegotiateTimeoutMs = 4000;
constexpr const char* kUidPrefix = "pipewire:";

// The values of a property pod, whatever its choice kind: the plain value, or the choice's
// default followed by its alternatives (enum) or its bounds (range).
template <class T>
std::vector<T> podValues(const spa_pod* pod, uint32_t valueType, uint32_t* choiceOut = nullptr)
{
  uint32_t n = 0, choice = 0;
  const spa_pod* values = spa_pod_get_values(pod, &n, &choice);
  if (choiceOut)
    *choiceOut = choice;
  std::vector<T> out;
  if (!values || values->type != valueType || values->size < sizeof(T))
    return out;
  const auto* body = static_cast<const uint8_t*>(SPA_POD_BODY_CONST(values));
  for (uint32_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, body + size_t(i) * values->size, sizeof(T));
    out.push_back(v);
  }
  return out;
}

std::string propString(const spa_dict* props, const char* key)
{
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? std::string(v) : std::string();
}

bool sameFormats(const std::vector<VideoFormat>& a, const std::vector<VideoFormat>& b)
{
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const VideoFormat& x, const VideoFormat& y) {
                      return x.codec == y.codec && x.width == y.width && x.height == y.height &&
                             x.frameRates == y.frameRates;
                    });
}

struct Connection;

// One Video/Source node, by name. Lives as long as the connection, also while gone.
struct Node {
  Connection* conn = nullptr;
  // loop thread (under the loop lock)
  uint32_t id = SPA_ID_INVALID;
  pw_node* proxy = nullptr;
  spa_hook listener{};
  int enumSeq = 0;      // the EnumFormat enumeration whose answers count
  int syncSeq = -1;     // the core sync after which the enumeration is complete
  bool announced = false;
  bool revived = false;
  std::vector<VideoFormat> collecting;
  // any thread, under Connection::cacheMutex
  VideoDeviceInfo info;
  bool listed = false;  // once its formats are known; from then on, also while gone
};

struct Connection {
  // set up once, then used under the loop lock
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  bool inventoryDone = false;
  int lastDoneSeq = -1;
  std::atomic<bool> connectionLost{false};
  std::map<std::string, std::unique_ptr<Node>> nodes;  // by node name
  // Every Video/Source global now present: id -> (node name, label). A second node of a
  // name already taken waits here until the first goes.
  std::map<uint32_t, std::pair<std::string, std::string>> globals;

  mutable std::mutex cacheMutex;  // guards every Node::info
  std::unique_ptr<VideoDeviceNotifier> notifier;

  ~Connection();
  bool connect();
  void post(const std::string& uid, VideoDeviceEvent e)
  {
    if (inventoryDone && notifier)
      notifier->post(uid, e);
  }
  std::vector<VideoDeviceInfo> devices() const
  {
    std::lock_guard lock(cacheMutex);
    std::vector<VideoDeviceInfo> out;
    for (auto& [name, node] : nodes)
      if (node->listed)
        out.push_back(node->info);
    return out;
  }
  bool waitForSync(const timespec& deadline);
  void bindNode(Node& node);
  void unbindNode(Node& node);
};

// ---- node events (loop thread) ----

void onNodeInfo(void* data, const pw_node_info* info)
{
  auto* node = static_cast<Node*>(data);
  if (!(info->change_mask & PW_NODE_CHANGE_MASK_PARAMS))
    return;
  for (uint32_t i = 0; i < info->n_params; ++i) {
    const auto& p = info->params[i];
    if (p.id == SPA_PARAM_EnumFormat && (p.flags & SPA_PARAM_INFO_READ) && node->proxy) {
      // The node's formats changed (or became readable): ask again.
      node->collecting.clear();
      node->enumSeq = pw_node_enum_params(node->proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                                          nullptr);
      node->syncSeq = pw_core_sync(node->conn->core, PW_ID_CORE, 0);
    }
  }
}

void onNodeParam(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param)
{
  auto* node = static_cast<Node*>(data);
  if (id != SPA_PARAM_EnumFormat || !param || seq != node->enumSeq)
    return;
  mergeVideoFormats(node->collecting, videoFormatsFromEnumFormat(param));
}

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  e.param = onNodeParam;
  return e;
}();

void Connection::bindNode(Node& node)
{
  node.proxy = static_cast<pw_node*>(
      pw_registry_bind(registry, node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (!node.proxy) {
    KV_LOG_ERR("-[PipeWireCamera bindNode]", ioErr);
    return;
  }
  spa_zero(node.listener);
  pw_node_add_listener(node.proxy, &node.listener, &kNodeEvents, &node);
  node.collecting.clear();
  node.enumSeq =
      pw_node_enum_params(node.proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
  node.syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
}

void Connection::unbindNode(Node& node)
{
  if (node.proxy) {
    spa_hook_remove(&node.listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node.proxy));
    node.proxy = nullptr;
  }
  node.syncSeq = -1;
}

// ---- core and registry events (loop thread) ----

void onCoreDone(void* data, uint32_t id, int seq)
{
  auto* c = static_cast<Connection*>(data);
  if (id != PW_ID_CORE)
    return;
  c->lastDoneSeq = seq;
  for (auto& [name, node] : c->nodes) {
    if (node->syncSeq < 0 || seq < node->syncSeq)
      continue;
    // Every EnumFormat answer of this node is in.
    node->syncSeq = -1;
    bool changed;
    {
      std::lock_guard lock(c->cacheMutex);
      changed = !sameFormats(node->info.formats, node->collecting);
      node->info.formats = node->collecting;
      node->listed = true;
    }
    if (!node->announced) {
      node->announced = true;
      c->post(node->info.uid, node->revived ? VideoDeviceEvent::Revived
                                            : VideoDeviceEvent::DeviceListChanged);
    } else if (changed) {
      c->post(node->info.uid, VideoDeviceEvent::FormatsChanged);
    }
  }
  pw_thread_loop_signal(c->loop, false);
}

void onCoreError(void* data, uint32_t id, int, int res, const char*)
{
  auto* c = static_cast<Connection*>(data);
  if (id != PW_ID_CORE || res != -EPIPE || c->connectionLost)
    return;
  // The server went away: every node with it.
  c->connectionLost = true;
  KV_LOG_ERR("-[PipeWireCamera coreError]", deviceGone);
  for (auto& [name, node] : c->nodes) {
    if (node->id == SPA_ID_INVALID)
      continue;
    node->id = SPA_ID_INVALID;
    {
      std::lock_guard lock(c->cacheMutex);
      node->info.alive = false;
    }
    c->post(node->info.uid, VideoDeviceEvent::Died);
  }
  pw_thread_loop_signal(c->loop, false);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

void adoptGlobal(Connection* c, uint32_t id, const std::string& name, const std::string& label);

void onRegistryGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                      const spa_dict* props)
{
  auto* c = static_cast<Connection*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
      propString(props, PW_KEY_MEDIA_CLASS) != "Video/Source")
    return;
  std::string name = propString(props, PW_KEY_NODE_NAME);
  if (name.empty())
    name = "node-" + std::to_string(id);
  std::string label = propString(props, PW_KEY_NODE_DESCRIPTION);
  if (label.empty())
    label = propString(props, PW_KEY_NODE_NICK);
  if (label.empty())
    label = name;
  c->globals[id] = {name, label};
  adoptGlobal(c, id, name, label);
}

void adoptGlobal(Connection* c, uint32_t id, const std::string& name, const std::string& label)
{
  Node* found = nullptr;
  bool returning = false;
  {
    // devices() walks the map from other threads: the entry appears with its node, never
    // as an empty slot.
    std::lock_guard lock(c->cacheMutex);
    auto& slot = c->nodes[name];
    if (slot && slot->id != SPA_ID_INVALID)
      return;  // a second live node of the same name: the first keeps the name
    returning = slot != nullptr;
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->conn = c;
    }
    found = slot.get();
  }
  Node& node = *found;
  node.id = id;
  node.announced = false;
  node.revived = returning;
  {
    std::lock_guard lock(c->cacheMutex);
    node.info.uid = kUidPrefix + name;
    node.info.name = label;
    node.info.backend = "pipewire";
    node.info.alive = true;
    node.info.flags = 0;
    node.info.inputs = {{label}};
  }
  c->bindNode(node);
}

void onRegistryGlobalRemove(void* data, uint32_t id)
{
  auto* c = static_cast<Connection*>(data);
  c->globals.erase(id);
  for (auto& [name, node] : c->nodes) {
    if (node->id != id)
      continue;
    node->id = SPA_ID_INVALID;
    c->unbindNode(*node);
    {
      std::lock_guard lock(c->cacheMutex);
      node->info.alive = false;
    }
    if (node->announced)
      c->post(node->info.uid, VideoDeviceEvent::Died);
    node->announced = true;  // gone is announced; a return announces itself again
    // Another node of this name waiting behind it takes the name over.
    for (auto& [otherId, g] : c->globals)
      if (g.first == name) {
        const auto [n, label] = g;  // copies: adoptGlobal may touch the maps
        adoptGlobal(c, otherId, n, label);
        break;
      }
    break;
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onRegistryGlobal;
  e.global_remove = onRegistryGlobalRemove;
  return e;
}();

bool Connection::waitForSync(const timespec& deadline)
{
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  timespec until = deadline;
  while (lastDoneSeq < seq && !connectionLost)
    if (pw_thread_loop_timed_wait_full(loop, &until) != 0)
      return false;
  return !connectionLost;
}

bool Connection::connect()
{
  pw_init(nullptr, nullptr);
  loop = pw_thread_loop_new("kv-pipewire", nullptr);
  if (!loop)
    return false;
  context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  if (!context || pw_thread_loop_start(loop) != 0)
    return false;
  pw_thread_loop_lock(loop);
  core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    pw_thread_loop_unlock(loop);
    return false;
  }
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
  // Two round trips: the first brings the globals, the second the formats of the nodes
  // bound meanwhile. Bounded, so a server that does not answer cannot hold up startup.
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, int64_t(kInventoryTimeoutMs) * SPA_NSEC_PER_MSEC);
  bool ok = waitForSync(deadline) && waitForSync(deadline);
  for (auto& [name, node] : nodes)
    node->announced = true;
  notifier = std::make_unique<VideoDeviceNotifier>();
  inventoryDone = true;
  pw_thread_loop_unlock(loop);
  return ok;
}

Connection::~Connection()
{
  if (loop)
    pw_thread_loop_stop(loop);
  // The loop thread has ended: tear down without it.
  for (auto& [name, node] : nodes)
    unbindNode(*node);
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  if (context)
    pw_context_destroy(context);
  if (loop)
    pw_thread_loop_destroy(loop);
  notifier.reset();
}

// ---- capture ----

class PipeWireCameraDevice final : public VideoDevice {
public:
  PipeWireCameraDevice(std::shared_ptr<Connection> conn, std::string name)
      : mConn(std::move(conn)), mName(std::move(name))
  {
  }
  ~PipeWireCameraDevice() override { stopCapture(); }

  VideoDeviceInfo info() const override
  {
    std::lock_guard lock(mConn->cacheMutex);
    auto it = mConn->nodes.find(mName);
    return it != mConn->nodes.end() ? it->second->info : VideoDeviceInfo{};
  }

  OSStatus startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                        VideoFormat* chosen, double* chosenRate) override;
  void stopCapture() override;

private:
  struct Capture {
    PipeWireCameraDevice* device = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    VideoFrameProc proc;
    // loop thread
    OSType codec = 0;
    int32_t width = 0, height = 0;
    double rate = 0;
    bool negotiated = false;
    bool failed = false;
    bool loggedBadFrame = false;
    uint64_t sequence = 0;
    std::vector<uint8_t> repack;
  };
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onProcess(void* data);
  void destroyCapture();  // loop locked

  std::shared_ptr<Connection> mConn;
  std::string mName;
  // main thread; the loop thread reads *mCapture under the loop lock
  std::unique_ptr<Capture> mCapture;
};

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
  cap->codec = codecFromPipeWire(mediaSubtype, videoFormat);
  cap->width = int32_t(size.width);
  cap->height = int32_t(size.height);
  cap->rate = rate.denom ? double(rate.num) / double(rate.denom) : 0;
  cap->negotiated = cap->codec != 0;
  if (!cap->negotiated)
    cap->failed = true;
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
  spa_buffer* buf = b->buffer;
  if (cap->negotiated && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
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
      cap->loggedBadFrame = true;  // once per capture, not per frame
      KV_LOG_ERR("-[PipeWireCamera process]", codecBadDataErr);
    }
  }
  pw_stream_queue_buffer(cap->stream, b);
}

OSStatus PipeWireCameraDevice::startCapture(const VideoCaptureRequest& request,
                                            VideoFrameProc proc, VideoFormat* chosen,
                                            double* chosenRate)
{
  KV_FAULT("VideoDeviceStartCapture", fourcc("pwcm"));
  if (!proc || request.input != 0)
    return paramErr;
  stopCapture();

  const VideoDeviceInfo dev = info();
  if (!dev.alive || mConn->connectionLost)
    return deviceGone;
  // The format: the one asked for, else the node's first; size and rate likewise.
  const VideoFormat* picked = pickVideoFormat(dev.formats, request);
  VideoFormat want = picked ? *picked : VideoFormat{};
  if (!picked) {
    if (request.codec != 0 && !pipeWireFromCodec(request.codec))
      return formatNotSupported;
    // The node offered nothing we recognise for this request: ask for it anyway and let
    // the server's negotiation decide.
    want.codec = request.codec ? request.codec : fourcc("yuvs");
    want.width = request.width;
    want.height = request.height;
  }
  const auto row = pipeWireFromCodec(want.codec);
  if (!row)
    return formatNotSupported;
  double rate = request.frameRate > 0 ? request.frameRate
                                      : (want.frameRates.empty() ? 30.0 : want.frameRates[0]);

  auto cap = std::make_unique<Capture>();
  cap->device = this;
  cap->proc = std::move(proc);

  pw_thread_loop_lock(mConn->loop);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_NODE_NAME, "kestrova-capture", PW_KEY_APP_NAME, "Kestrova",
      PW_KEY_TARGET_OBJECT, mName.c_str(),
      // Never be moved to another camera when this one goes.
      PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  cap->stream = pw_stream_new(mConn->core, "Kestrova camera capture", props);
  if (!cap->stream) {
    pw_thread_loop_unlock(mConn->loop);
    KV_LOG_ERR("-[PipeWireCamera startCapture]", ioErr);
    return ioErr;
  }
  static const pw_stream_events sEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
  }();
  pw_stream_add_listener(cap->stream, &cap->listener, &sEvents, cap.get());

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
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(row->mediaSubtype), 0);
  if (row->mediaSubtype == SPA_MEDIA_SUBTYPE_raw)
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(row->videoFormat), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size,
                      SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
                      SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate), 0);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame))};

  int res = pw_stream_connect(cap->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                              PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1);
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
  const VideoFormat got{mCapture->codec, mCapture->width, mCapture->height,
                        {mCapture->rate > 0 ? mCapture->rate : rate}};
  pw_thread_loop_unlock(mConn->loop);
  if (chosen)
    *chosen = got;
  if (chosenRate)
    *chosenRate = got.frameRates[0];
  return noErr;
}

void PipeWireCameraDevice::destroyCapture()
{
  if (!mCapture)
    return;
  if (mCapture->stream) {
    spa_hook_remove(&mCapture->listener);
    pw_stream_destroy(mCapture->stream);
  }
  mCapture.reset();
}

void PipeWireCameraDevice::stopCapture()
{
  if (!mCapture)
    return;
  // Process callbacks run under the loop lock: once we hold it and the stream is gone, the
  // proc is not called again.
  pw_thread_loop_lock(mConn->loop);
  destroyCapture();
  pw_thread_loop_unlock(mConn->loop);
}

// ---- backend ----

class PipeWireVideoBackend final : public VideoDeviceBackend {
public:
  explicit PipeWireVideoBackend(std::shared_ptr<Connection> conn) : mConn(std::move(conn)) {}
  std::string name() const override { return "pipewire"; }
  std::vector<VideoDeviceInfo> devices() const override { return mConn->devices(); }
  std::shared_ptr<VideoDevice> open(const std::string& uid) override
  {
    if (uid.rfind(kUidPrefix, 0) != 0)
      return nullptr;
    const std::string name = uid.substr(std::strlen(kUidPrefix));
    {
      std::lock_guard lock(mConn->cacheMutex);
      auto it = mConn->nodes.find(name);
      if (it == mConn->nodes.end() || !it->second->listed)
        return nullptr;
    }
    return std::make_shared<PipeWireCameraDevice>(mConn, name);
  }

private:
  std::shared_ptr<Connection> mConn;
};

} // namespace

// ---- format mapping ----

std::span<const PipeWireFormatRow> pipeWireFormatTable() { return kFormatTable; }

OSType codecFromPipeWire(uint32_t mediaSubtype, uint32_t videoFormat)
{
  for (const auto& row : kFormatTable)
    if (row.mediaSubtype == mediaSubtype &&
        (mediaSubtype != SPA_MEDIA_SUBTYPE_raw || row.videoFormat == videoFormat))
      return row.codec;
  return 0;
}

std::optional<PipeWireFormatRow> pipeWireFromCodec(OSType codec)
{
  for (const auto& row : kFormatTable)
    if (row.codec == codec)
      return row;
  return std::nullopt;
}

std::vector<VideoFormat> videoFormatsFromEnumFormat(const spa_pod* param)
{
  std::vector<VideoFormat> out;
  if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format))
    return out;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
    return out;

  std::vector<uint32_t> formats{0};
  std::vector<spa_rectangle> sizes;
  std::vector<double> rates;
  const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(obj, prop)
  {
    uint32_t choice = 0;
    switch (prop->key) {
    case SPA_FORMAT_VIDEO_format: {
      auto v = podValues<uint32_t>(&prop->value, SPA_TYPE_Id, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin());  // the default repeats one of the alternatives
      formats = v;
      break;
    }
    case SPA_FORMAT_VIDEO_size: {
      auto v = podValues<spa_rectangle>(&prop->value, SPA_TYPE_Rectangle, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin());
      else if (v.size() > 1)
        v.resize(1);  // a range: its default
      sizes = v;
      break;
    }
    case SPA_FORMAT_VIDEO_framerate: {
      auto v = podValues<spa_fraction>(&prop->value, SPA_TYPE_Fraction, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin());
      for (const auto& f : v)
        if (f.denom != 0 && f.num != 0)
          rates.push_back(double(f.num) / double(f.denom));
      break;
    }
    default:
      break;
    }
  }
  std::sort(rates.begin(), rates.end(), std::greater<>());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  if (sizes.empty())
    return out;
  for (uint32_t fmt : formats) {
    const OSType codec = codecFromPipeWire(mediaSubtype, fmt);
    if (!codec)
      continue;
    for (const auto& s : sizes)
      out.push_back({codec, int32_t(s.width), int32_t(s.height), rates});
  }
  return out;
}

void mergeVideoFormats(std::vector<VideoFormat>& formats, const std::vector<VideoFormat>& more)
{
  for (const auto& f : more) {
    auto it = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& g) {
      return g.codec == f.codec && g.width == f.width && g.height == f.height;
    });
    if (it == formats.end()) {
      formats.push_back(f);
      continue;
    }
    it->frameRates.insert(it->frameRates.end(), f.frameRates.begin(), f.frameRates.end());
    std::sort(it->frameRates.begin(), it->frameRates.end(), std::greater<>());
    it->frameRates.erase(std::unique(it->frameRates.begin(), it->frameRates.end()),
                         it->frameRates.end());
  }
}

std::unique_ptr<VideoDeviceBackend> makePipeWireVideoBackend()
{
  auto conn = std::make_shared<Connection>();
  if (!conn->connect()) {
    KV_LOG_ERR("-[PipeWireVideoBackend connect]", noDeviceForChannel);
    return nullptr;
  }
  if (conn->devices().empty())
    KV_LOG_ERR("-[PipeWireVideoBackend inventory]", noDeviceForChannel);  // may come later
  return std::make_unique<PipeWireVideoBackend>(std::move(conn));
}

} // namespace kvdev
