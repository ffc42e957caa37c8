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
#include "Devices/Pulse/PulseNodes.h"

namespace kvdev {

class PulseDevice;

class PulseCore : public std::enable_shared_from_this<PulseCore> {
public:
  explicit PulseCore(AudioDeviceRegistry& registry);
  ~PulseCore();
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;

  // ---- the backend ----
  bool connect(int timeoutMs);
  void detach();  // the backend is going: no more events to the registry
  // The device object of `uid`, shared between its users; null when unknown.
  std::shared_ptr<PulseDevice> open(const std::string& uid);

  // ---- what the server has (any non-real-time thread) ----
  std::vector<AudioDeviceInfo> devices() const;
  bool deviceInfo(const std::string& uid, AudioDeviceInfo* out) const;
  std::set<int> alsaCards() const;
  std::string defaultDevice(AudioSide side) const;
  bool connected() const { return mConnected.load(); }
  void post(const std::string& uid, AudioDeviceEvent event);

  // ---- a device's requests (any non-real-time thread) ----
  OSStatus selectPort(const std::string& uid, bool record, uint32_t portId);
  // `streamRunning`: the device runs a stream of that side, so the format may not change.
  OSStatus chooseFormat(const std::string& uid, bool record, const AudioStreamBasicDescription& f,
                        bool streamRunning);
  // The node a stream of that side connects to, its map and the side's current format.
  OSStatus streamTarget(const std::string& uid, bool record, std::string* node,
                        pa_channel_map* map, pa_sample_spec* spec) const;
  OSStatus setVolume(const std::string& uid, bool record, uint32_t channel, float gain);
  OSStatus volume(const std::string& uid, bool record, uint32_t channel, float* gain) const;
  // Play-through as a module-loopback from the device's source to its sink.
  OSStatus setLoopback(const std::string& uid, bool on);
  bool hasLoopback(const std::string& uid) const;

  // ---- for the streams: set at connect, then constant ----
  pa_threaded_mainloop* loop() const { return mLoop; }
  pa_context* context() const { return mContext; }

private:
  // ---- main-loop side: callbacks from libpulse ----
  static void contextState(pa_context* c, void* self);
  static void subscribed(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  static void sinkInfo(pa_context* c, const pa_sink_info* i, int eol, void* self);
  static void sourceInfo(pa_context* c, const pa_source_info* i, int eol, void* self);
  static void cardInfo(pa_context* c, const pa_card_info* i, int eol, void* self);
  static void serverInfo(pa_context* c, const pa_server_info* i, void* self);
  static void initialSinks(pa_context* c, const pa_sink_info* i, int eol, void* self);
  static void initialSources(pa_context* c, const pa_source_info* i, int eol, void* self);
  static void initialCards(pa_context* c, const pa_card_info* i, int eol, void* self);
  static void initialServer(pa_context* c, const pa_server_info* i, void* self);
  static void requestDone(pa_context* c, int success, void* self);
  static void volumeDone(pa_context* c, int success, void* request);
  static void moduleLoaded(pa_context* c, uint32_t idx, void* self);
  void moduleRemoved(uint32_t idx);
  void storeSink(const pa_sink_info* i);
  void storeSource(const pa_source_info* i);
  void storeCard(const pa_card_info* i);

  void reloadAll();  // the server refused a request: take its state again

  // ---- under mState ----
  void refresh();  // turn the difference into events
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

  // ---- the server's state: written on the main loop (or by a request holding the loop
  // lock), read anywhere; under mState ----
  mutable std::mutex mState;
  std::map<uint32_t, NodeRec> mSinks, mSources;
  std::map<uint32_t, CardRec> mCards;
  std::string mDefaultSink, mDefaultSource;
  std::map<std::string, Summary> mSnapshot;
  std::map<std::string, AudioDeviceInfo> mDead;  // died while someone held the device
  std::map<std::string, std::weak_ptr<PulseDevice>> mOpen;
  struct Chosen {
    AudioStreamBasicDescription record{}, preview{};
    bool hasRecord = false, hasPreview = false;
  };
  std::map<std::string, Chosen> mChosen;
  std::map<std::string, uint32_t> mLoopbacks;  // uid -> module index (or pending)
  std::deque<std::pair<std::string, bool>> mLoadQueue;  // uid, still wanted
  // Volume sets the server has not answered yet, per (is a sink, node index): until it
  // has, replies that may predate them do not overwrite the volume we set.
  std::map<std::pair<bool, uint32_t>, int> mVolumePending;
  bool mLoaded = false;

  // ---- main loop only (or the connecting thread holding the loop lock) ----
  int mPending = 0;

  // ---- any thread ----
  std::atomic<bool> mConnected{false};

  // ---- events go out from their own thread, with no Pulse lock held ----
  DeviceEventThread<AudioDeviceEvent> mEvents;
};

} // namespace kvdev
