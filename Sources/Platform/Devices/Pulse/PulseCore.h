#pragma once
// The connection to the server and the mirror of its state: sinks, sources, cards, the
// defaults, what each device's user chose, the loopbacks we loaded. Shared by the backend
// and its devices, so a device that outlives the registry still answers (with deviceGone).
//
// Threads:
// - libpulse callbacks run on the main-loop thread and write the mirror under mState;
// - every public method may be called from any non-real-time thread; the requests take the
//   main-loop lock (or run inside it when called from a callback) and then mState;
// - events go out on mEvents' own thread, never with a Pulse lock held.
// Nothing outside this class touches the mirror: devices ask for what they need.
//
// The connection is made again by itself when the server goes (killed, restarted on the
// same socket): a timer on the main loop tries again after a growing wait
// (ReconnectBackoff), and once the new server's lists are in, devices held open are found
// again (Revived). A capture that delivers nothing for more than kPulseStallNs marks its
// device lost (Died) until data flows again or the server answers again. Server events
// are coalesced: a burst of them gives one batch of requests and one refresh.
//
// A file per part: PulseCore.cpp the connection, PulseBatch.cpp the coalesced requests,
// PulseMirror.cpp the mirror and the events it turns into, PulseStallWatch.cpp the
// watch on streams that stop, PulseDeviceRequests.cpp what a device asks of the server.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Devices/AudioDevice.h"
#include "Devices/Common/DeviceEventThread.h"
#include "Devices/Common/ReconnectBackoff.h"
#include "Devices/Pulse/PulseAudio.h"
#include "Devices/Pulse/PulseNodes.h"

namespace kvdev {

class PulseDevice;
struct PulseCapture;
struct PulsePlayback;

// A capture that hands over nothing for longer than this, and whose sound so far has run
// out by as much (a source that delivers seconds at a time is ahead, not stalled), has
// lost its device.
inline constexpr int64_t kPulseStallNs = 1'000'000'000;
// ... and one that has delivered nothing yet, for longer than this.
inline constexpr int64_t kPulseStartNs = 5'000'000'000;
// How often the main loop looks at the running captures.
inline constexpr pa_usec_t kPulseStallCheckUs = 200'000;
// Server events within this window are answered by one batch of requests.
inline constexpr pa_usec_t kPulseCoalesceUs = 30'000;

// The main loop's own timers (not tied to a context, which may be replaced) take times of
// day.
inline timeval fromNow(pa_usec_t us)
{
  timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, us);
  return tv;
}


class PulseCore : public std::enable_shared_from_this<PulseCore> {
public:
  explicit PulseCore(AudioDeviceRegistry& registry);
  ~PulseCore();
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;

  // ---- the backend ----
  bool connect(int timeoutMs);
  void detach(); // the backend is going: no more events to the registry
  // The device object of `uid`, shared between its users; null when unknown.
  std::shared_ptr<PulseDevice> open(const std::string& uid);

  // ---- what the server has (any non-real-time thread) ----
  std::vector<AudioDeviceInfo> devices() const;
  bool deviceInfo(const std::string& uid, AudioDeviceInfo* out) const;
  std::set<int> alsaCards() const;
  std::string defaultDevice(AudioSide side) const;
  bool connected() const { return mConnected.load(); }
  void post(const std::string& uid, AudioDeviceEvent event);
  PulseTraffic traffic() const;

  // ---- a device's requests (any non-real-time thread) ----
  OSStatus selectPort(const std::string& uid, bool record, uint32_t portId);
  // `streamRunning`: the device runs a stream of that side, so the format may not change.
  OSStatus chooseFormat(const std::string& uid, bool record, const AudioStreamBasicDescription& f,
                        bool streamRunning);
  // The node a stream of that side connects to, its map and the side's current format.
  OSStatus streamTarget(const std::string& uid, bool record, std::string* node, pa_channel_map* map,
                        pa_sample_spec* spec) const;
  OSStatus setVolume(const std::string& uid, bool record, uint32_t channel, float gain);
  OSStatus volume(const std::string& uid, bool record, uint32_t channel, float* gain) const;
  // Play-through as a module-loopback from the device's source to its sink.
  OSStatus setLoopback(const std::string& uid, bool on);
  bool hasLoopback(const std::string& uid) const;

  // ---- for the streams ----
  pa_threaded_mainloop* loop() const { return mLoop; } // set at connect, then constant
  // The current connection; read holding the main-loop lock (it is replaced when the
  // connection is made again).
  pa_context* context() const { return mContext; }
  // Preview outputs' streams: a connection of their own (see openContext).
  pa_context* outputContext() const { return mOutContext; }
  // Holding the main-loop lock: a capture of `uid` starts or ends, so its deliveries are
  // watched for a stall.
  void captureStarted(const std::string& uid, PulseCapture* capture);
  void captureStopped(const std::string& uid);
  // The same for a preview output: one that the server takes nothing from for more than
  // kPulseStallNs while its sources have sound for it marks its device lost, once the
  // server has started playing it (one it never starts, after kPulseStartNs).
  void playbackStarted(const std::string& uid, PulsePlayback* playback);
  void playbackStopped(const std::string& uid);

private:
  // ---- main-loop side: callbacks from libpulse ----
  static void contextState(pa_context* c, void* self);
  static void subscribed(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  static void serverInfo(pa_context* c, const pa_server_info* i, void* self);
  static void initialServer(pa_context* c, const pa_server_info* i, void* self);
  // A node list's reply, for every kind and request: each entry stored, then `Done` at its
  // end (or when the node asked for is gone).
  template <class Info, void (PulseCore::*Store)(const Info*), void (PulseCore::*Done)()>
  static void nodeReply(pa_context*, const Info* i, int eol, void* self)
  {
    auto* core = static_cast<PulseCore*>(self);
    if (eol == 0 && i)
      (core->*Store)(i);
    else
      (core->*Done)();
  }
  void initialListDone(); // the first lists: once all are in, they become events
  static void requestDone(pa_context* c, int success, void* self);
  static void volumeDone(pa_context* c, int success, void* request);
  static void moduleLoaded(pa_context* c, uint32_t idx, void* self);
  void moduleRemoved(uint32_t idx);
  void storeSink(const pa_sink_info* i);
  void storeSource(const pa_source_info* i);
  void storeCard(const pa_card_info* i);

  void reloadAll(); // the server refused a request: take its state again

  // ---- main loop: the connection, made again when lost ----
  bool openContext();  // a new pair of contexts connecting to mServer; false when it cannot start
  void dropContexts(); // a pair that could not start
  void startLoading(); // the context is ready: subscribe and ask for every list
  void loaded();       // every list is in
  void connectionLost();
  void scheduleRetry();
  static void retryTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                         void* self);
  // ---- main loop: coalesced requests ----
  void markDirty(pa_subscription_event_type_t facility, uint32_t idx);
  void scheduleBatch();
  void sendBatch();
  void batchReplyDone();
  static void batchTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                         void* self);
  static void batchServer(pa_context* c, const pa_server_info* i, void* self);
  // ---- main loop: stalled captures ----
  void armStallCheck();
  static void stallTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                         void* self);
  // stallTimer's steps: the streams judged under mState (what they find is posted after),
  // then the server asked about a device no stream of ours watches.
  struct StallEvent {
    std::string uid;
    AudioDeviceEvent event;
    const char* why; // a loss's log line
  };
  void watchCaptures(int64_t now, bool late, std::vector<StallEvent>* events);
  void watchPlaybacks(int64_t now, bool late, std::vector<StallEvent>* events);
  void pingServer();
  static void serverAnswered(pa_context* c, const pa_server_info* i, void* self);

  // ---- under mState ----
  void refresh(); // turn the difference into events
  std::vector<DeviceView> views() const;
  bool viewOf(const std::string& uid, DeviceView* out) const;
  AudioDeviceInfo infoOf(const DeviceView& v) const;
  Summary summaryOf(const DeviceView& v) const;
  bool infoLocked(const std::string& uid, AudioDeviceInfo* out) const;
  OSStatus sideNode(const std::string& uid, bool record, DeviceView* view,
                    const NodeRec** node) const;

  // ---- set at construction / connect ----
  AudioDeviceRegistry* mRegistry;
  pa_threaded_mainloop* mLoop = nullptr;
  pa_context* mContext = nullptr;
  pa_context* mOutContext = nullptr; // the preview outputs', opened and lost with mContext

  // ---- the server's state: written on the main loop (or by a request holding the loop
  // lock), read anywhere; under mState ----
  mutable std::mutex mState;
  std::map<uint32_t, NodeRec> mSinks, mSources;
  std::map<uint32_t, CardRec> mCards;
  std::string mDefaultSink, mDefaultSource;
  std::map<std::string, Summary> mSnapshot;
  std::map<std::string, AudioDeviceInfo> mDead; // died while someone held the device
  std::map<std::string, std::weak_ptr<PulseDevice>> mOpen;
  struct Chosen {
    AudioStreamBasicDescription record{}, preview{};
    bool hasRecord = false, hasPreview = false;
  };
  std::map<std::string, Chosen> mChosen;
  std::map<std::string, uint32_t> mLoopbacks;          // uid -> module index (or pending)
  std::deque<std::pair<std::string, bool>> mLoadQueue; // uid, still wanted
  // Volume sets the server has not answered yet, per (is a sink, node index): until it
  // has, replies that may predate them do not overwrite the volume we set.
  std::map<std::pair<bool, uint32_t>, int> mVolumePending;
  bool mLoaded = false;

  std::set<std::string> mStalled; // devices whose capture stopped delivering

  // ---- main loop only (or a thread holding the loop lock) ----
  int mPending = 0; // lists of the current connection still to come
  bool mEverConnected = false;
  bool mContextReady = false; // the current context got through
  bool mOutContextReady = false;
  bool mFirstFailed = false;         // the first connection failed: connect() gives up
  std::string mServer;               // the server of the first connection, for the next ones
  std::vector<pa_context*> mRetired; // lost connections, kept while streams may refer to them
  pa_time_event* mRetry = nullptr;
  ReconnectBackoff mBackoff;
  struct Dirty {
    std::set<uint32_t> sinks, sources, cards;
    bool server = false;
    bool all = false;
    bool refresh = false; // a removal or a reply waits for its refresh
  } mDirty;
  pa_time_event* mBatch = nullptr;
  int mBatchReplies = 0;
  struct Watched {
    PulseCapture* capture;
    uint64_t seen = 0;      // bytes delivered at the last look
    int64_t sinceNs = 0;    // when that last changed
    uint64_t baseBytes = 0; // what had come by baseNs: the first data, or a new start
    int64_t baseNs = -1;    // -1 until the first data
    int64_t startNs = 0;
  };
  std::map<std::string, Watched> mCaptures;
  struct WatchedPlayback {
    PulsePlayback* playback;
    uint64_t written = 0; // at the last look
  };
  std::map<std::string, WatchedPlayback> mPlaybacks;
  pa_time_event* mStallCheck = nullptr;
  int64_t mLastCheckNs = 0;
  bool mPingPending = false;

  // ---- any thread ----
  std::atomic<bool> mConnected{false};
  std::atomic<uint64_t> mServerEvents{0}, mRequests{0}, mRefreshes{0}, mConnections{0};

  // ---- events go out from their own thread, with no Pulse lock held ----
  DeviceEventThread<AudioDeviceEvent> mEvents;
};

} // namespace kvdev
