#pragma once
// The PipeWire connection and its inventory of Video/Source nodes: one connection per
// backend, a registry listener, a node proxy per node asking its EnumFormat params. When
// the server goes away every node is marked gone and the connection tries again on a
// timer, after a growing wait (ReconnectBackoff, as the Pulse backend); once a server
// answers, its nodes come back under the same names (Revived).
// Internal to the PipeWire backend.
//
// Threads: everything but devices() and the notifier runs on the connection's
// pw_thread_loop, or with its lock held. Node::info is read under cacheMutex from any
// thread.
#include <pipewire/pipewire.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Devices/Common/ReconnectBackoff.h"
#include "Devices/Common/VideoDeviceNotifier.h"
#include "Devices/VideoDevice.h"

namespace kvdev::pipewire {

inline constexpr int kInventoryTimeoutMs = 2000;
inline constexpr int kNegotiateTimeoutMs = 4000;
inline constexpr const char* kUidPrefix = "pipewire:";

struct Connection;

// One Video/Source node, by name. Lives as long as the connection, also while gone.
struct Node {
  Connection* conn = nullptr;
  // loop thread (under the loop lock)
  uint32_t id = SPA_ID_INVALID;
  pw_node* proxy = nullptr;
  spa_hook listener{};
  int enumSeq = 0;  // the EnumFormat enumeration whose answers count
  int syncSeq = -1; // the core sync after which the enumeration is complete
  bool announced = false;
  bool revived = false;
  std::vector<VideoFormat> collecting;
  int captures = 0; // our linked streams on the node now
  // any thread, under Connection::cacheMutex
  VideoDeviceInfo info;
  bool listed = false; // once its formats are known; from then on, also while gone
};

struct Connection {
  // set up once, then used under the loop lock
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr; // replaced when the connection is made again
  pw_registry* registry = nullptr;
  spa_source* reconnectTimer = nullptr;
  ReconnectBackoff backoff; // the waits between attempts while the server is away
  // Each capture's stream, made on `core`: destroyed (and nulled) before the core goes,
  // which would free them under their owners.
  std::set<pw_stream**> streams;
  std::string remote; // the socket of the first connection, so a reconnection finds the
                      // same server whatever the environment says by then
  spa_hook coreListener{};
  spa_hook registryListener{};
  bool inventoryDone = false;
  int lastDoneSeq = -1;
  std::atomic<bool> connectionLost{false};
  std::map<std::string, std::unique_ptr<Node>> nodes; // by node name
  // Every Video/Source global now present: id -> (node name, label). A second node of a
  // name already taken waits here until the first goes.
  std::map<uint32_t, std::pair<std::string, std::string>> globals;

  mutable std::mutex cacheMutex; // guards every Node::info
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
  // Loop locked. openCore: a core with its listeners and registry, false when no server
  // answers. closeCore: lets go of the core and every proxy made on it.
  bool openCore();
  void closeCore();
  // Loop locked: the next reconnection attempt in `ms` milliseconds.
  void scheduleReconnect(int ms);
  // Loop locked: a stream of ours on the node `name` is linked, or destroyed (just now).
  // The node is not suspended when the last one goes: a producer still filling a buffer
  // when its buffers are taken away crashes. The session manager suspends it once idle.
  void captureBegins(const std::string& name);
  void captureEnds(const std::string& name);
  // Loop locked, just after one of our streams on the node `name` was destroyed: suspends
  // the node unless another stream (ours or another program's) is linked to it.
  void suspendIfUnused(const std::string& name);
  // Every link now present: id -> the id of the node it takes from.
  std::map<uint32_t, uint32_t> links;
};

} // namespace kvdev::pipewire
