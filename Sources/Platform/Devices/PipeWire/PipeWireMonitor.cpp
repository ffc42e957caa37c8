#include "Devices/PipeWire/PipeWireMonitor.h"

#include "Devices/PipeWire/PipeWireCamera.h"

#include <pipewire/pipewire.h>
#include <spa/node/command.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Base/ErrorLog.h"

namespace kvdev::pipewire {
namespace {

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

} // namespace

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
      node->enumSeq =
          pw_node_enum_params(node->proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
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
  node.enumSeq = pw_node_enum_params(node.proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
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

void Connection::captureBegins(const std::string& name)
{
  if (auto it = nodes.find(name); it != nodes.end())
    ++it->second->captures;
}

void Connection::captureEnds(const std::string& name)
{
  if (auto it = nodes.find(name); it != nodes.end())
    it->second->captures = std::max(0, it->second->captures - 1);
}

void Connection::suspendIfUnused(const std::string& name)
{
  auto it = nodes.find(name);
  if (it == nodes.end())
    return;
  Node& node = *it->second;
  if (node.captures > 1 || !node.proxy || node.id == SPA_ID_INVALID)
    return;
  // The links the registry still lists include the one of ours just destroyed; any more
  // are another program's.
  const auto linked =
      std::count_if(links.begin(), links.end(), [&](const auto& l) { return l.second == node.id; });
  if (linked > 1)
    return;
  // Sent after the stream's destruction on the same connection: the server unlinks first.
  const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  if (pw_node_send_command(node.proxy, &suspend) < 0)
    KV_LOG_ERR("-[PipeWireCamera suspendIfUnused]", ioErr);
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
      c->post(node->info.uid,
              node->revived ? VideoDeviceEvent::Revived : VideoDeviceEvent::DeviceListChanged);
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
  // The server went away: every node with it. Its ids mean nothing to the next server; the
  // connection is made again from the timer (not from inside the core's own event).
  c->connectionLost = true;
  KV_LOG_ERR("-[PipeWireCamera coreError]", deviceGone);
  c->globals.clear();
  c->links.clear();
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
  c->backoff.reset();
  c->scheduleReconnect(c->backoff.next());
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
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const std::string out = propString(props, PW_KEY_LINK_OUTPUT_NODE);
    if (!out.empty())
      c->links[id] = uint32_t(std::strtoul(out.c_str(), nullptr, 10));
    return;
  }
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
      return; // a second live node of the same name: the first keeps the name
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
  c->links.erase(id);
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
    node->announced = true; // gone is announced; a return announces itself again
    // Another node of this name waiting behind it takes the name over.
    for (auto& [otherId, g] : c->globals)
      if (g.first == name) {
        const auto [n, label] = g; // copies: adoptGlobal may touch the maps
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

// The socket libpipewire would connect to now: PIPEWIRE_REMOTE (or the default name) in the
// runtime folder. Empty when there is none to name; the library then decides.
std::string currentRemote()
{
  const char* r = std::getenv("PIPEWIRE_REMOTE");
  std::string name = r && *r ? r : "pipewire-0";
  if (name[0] == '/')
    return name;
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir)
    dir = std::getenv("XDG_RUNTIME_DIR");
  return dir && *dir ? std::string(dir) + "/" + name : std::string();
}

void onReconnectTimer(void* data, uint64_t)
{
  auto* c = static_cast<Connection*>(data);
  if (!c->connectionLost)
    return;
  c->closeCore();
  if (!c->openCore()) {
    c->scheduleReconnect(c->backoff.next());
    return;
  }
  // The new server's globals arrive through the registry: a node of a known name is
  // revived once its formats are read.
}

bool Connection::openCore()
{
  pw_properties* props =
      remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
  core = pw_context_connect(context, props, 0);
  if (!core)
    return false;
  connectionLost = false;
  lastDoneSeq = -1;
  spa_zero(coreListener);
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  spa_zero(registryListener);
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
  return true;
}

void Connection::closeCore()
{
  for (pw_stream** s : streams)
    if (*s) {
      pw_stream_destroy(*s);
      *s = nullptr;
    }
  for (auto& [name, node] : nodes)
    unbindNode(*node);
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
}

void Connection::scheduleReconnect(int ms)
{
  if (!reconnectTimer)
    return;
  timespec value{ms / 1000, long(ms % 1000) * 1000000L};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, nullptr, false);
}

bool Connection::connect()
{
  pw_init(nullptr, nullptr);
  remote = currentRemote();
  loop = pw_thread_loop_new("kv-pipewire", nullptr);
  if (!loop)
    return false;
  context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  if (!context || pw_thread_loop_start(loop) != 0)
    return false;
  pw_thread_loop_lock(loop);
  if (!openCore()) {
    pw_thread_loop_unlock(loop);
    return false;
  }
  reconnectTimer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), onReconnectTimer, this);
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
  if (reconnectTimer)
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
  closeCore();
  if (context)
    pw_context_destroy(context);
  if (loop)
    pw_thread_loop_destroy(loop);
  notifier.reset();
}

} // namespace kvdev::pipewire
