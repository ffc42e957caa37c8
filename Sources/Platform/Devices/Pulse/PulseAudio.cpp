/*
 * Presents the sinks and sources of a PulseAudio server as recording and preview devices. libpulse
 * callbacks keep a local copy of the server's state in PulseCore; after a change, refresh groups
 * the nodes into devices again, compares them with the last snapshot and posts the differences as
 * events. A PulseDevice holds just a uid and looks its nodes up again for a request, so it can
 * outlive them. Audio runs on the main-loop thread, with a ring between writeOutput and the
 * preview stream. Where both locks are needed, the main-loop lock is taken before mState.
 */
#include "Devices/Pulse/PulseAudio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Devices/Common/DeviceEventThread.h"
#include "Devices/Common/OutputRing.h"
#include "Devices/Pulse/PulseChannelMap.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev {

namespace {

constexpr uint32_t kNone = PA_INVALID_INDEX;
// Marks a loopback that has been asked for but whose module index is not known yet. No real module
// has this index, so a removal notice cannot match it.
constexpr uint32_t kModulePending = PA_INVALID_INDEX;
constexpr size_t kRingSeconds = 1;  // preview ring: at most this much audio queued
// 5 ms between attempts to move audio from the ring to the stream.
constexpr pa_usec_t kFeedPeriodUs = 5000;

struct PortRec {
  std::string name, description;
  // Compares name and description, so a port that is merely relabelled also counts as a changed
  // port list in refresh.
  bool operator==(const PortRec&) const = default;
};

// A sink or a source as the server last described it.
struct NodeRec {
  // Set by storeSink alone; views uses it to tell sinks from sources when it looks for a monitored
  // sink.
  bool isSink = false;
  uint32_t index = kNone;
  std::string name, description;
  uint32_t card = kNone;
  uint32_t monitorOf = kNone;  // a source: the sink it monitors
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  std::vector<PortRec> ports;
  // Empty when the server names no active port; nodePorts then reports the first one as selected.
  std::string activePort;
  std::string busPath;
  int alsaCard = -1;
};

struct CardRec {
  uint32_t index = kNone;
  std::string name, description, busPath;
  int alsaCard = -1;
};

// Reads a whole decimal number from 0 to 1023 and gives -1 for anything else. "3" gives 3; a
// missing value, "3a", "-5" and "1024" all give -1.
int propInt(pa_proplist* p, const char* key)
{
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v || !*v)
    return -1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == 0 && n >= 0 && n < 1024) ? int(n) : -1;
}

std::string propString(pa_proplist* p, const char* key)
{
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Order counts. nodeFormats sorts its rates, so two lists with the same formats compare equal.
bool sameList(const std::vector<AudioStreamBasicDescription>& a,
              const std::vector<AudioStreamBasicDescription>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameStreamFormat(a[i], b[i]))
      return false;
  return true;
}

// The fields pa_sink_info and pa_source_info share.
template <class Info>
NodeRec nodeRecord(const Info& i)
{
  NodeRec n;
  n.index = i.index;
  n.name = i.name ? i.name : "";
  n.description = i.description ? i.description : n.name;
  n.card = i.card;
  n.spec = i.sample_spec;
  n.map = i.channel_map;
  n.volume = i.volume;
  // The position in this vector becomes the port id: nodePorts adds one to it and selectPort takes
  // one off. Null entries are skipped here, so both work from the same numbering.
  for (uint32_t p = 0; p < i.n_ports; ++p)
    if (i.ports && i.ports[p])
      n.ports.push_back({i.ports[p]->name ? i.ports[p]->name : "",
                         i.ports[p]->description ? i.ports[p]->description : ""});
  if (i.active_port && i.active_port->name)
    n.activePort = i.active_port->name;
  n.busPath = propString(i.proplist, "device.bus_path");
  n.alsaCard = propInt(i.proplist, "alsa.card");
  return n;
}

// The server converts rates itself; the channel count and map stay the node's own.
std::vector<AudioStreamBasicDescription> nodeFormats(const NodeRec& n)
{
  // A node running at 192000 Hz gets four entries, one at 48000 Hz just these three. A rate of 0
  // is not added.
  std::vector<uint32_t> rates = {44100, 48000, 96000};
  if (n.spec.rate && std::find(rates.begin(), rates.end(), n.spec.rate) == rates.end())
    rates.push_back(n.spec.rate);
  std::sort(rates.begin(), rates.end());
  std::vector<AudioStreamBasicDescription> list;
  for (uint32_t r : rates)
    list.push_back(canonicalFloatFormat(r, n.spec.channels));
  return list;
}

// For a node with a non-zero rate this format is in nodeFormats too, as that list includes the
// node's own rate.
AudioStreamBasicDescription nativeFormat(const NodeRec& n)
{
  return canonicalFloatFormat(n.spec.rate, n.spec.channels);
}

std::vector<AudioPort> nodePorts(const NodeRec& n, uint32_t* selected)
{
  std::vector<AudioPort> ports;
  *selected = 1;
  // A node without ports still shows one, named after the node, with id 1. selectPort accepts that
  // id as a request that changes nothing.
  if (n.ports.empty()) {
    ports.push_back({n.description, 1});
    return ports;
  }
  for (size_t i = 0; i < n.ports.size(); ++i) {
    ports.push_back({n.ports[i].description, uint32_t(i + 1)});
    if (n.ports[i].name == n.activePort)
      *selected = uint32_t(i + 1);
  }
  return ports;
}

// Channel 0 stands for the whole node and reads its loudest channel; channel 1 is values[0], so
// the caller must have checked the upper bound. The scale is cubic: a raw volume at half of normal
// gives 0.125. Volumes above normal are reported as 1.
float linearGain(const pa_cvolume& v, uint32_t channel)
{
  const pa_volume_t raw = channel == 0 ? pa_cvolume_max(&v) : v.values[channel - 1];
  return float(std::min(1.0, pa_sw_volume_to_linear(raw)));
}

// Module arguments are parsed by the server: names go in double quotes, and a name that
// could break out of them is refused.
bool quotable(const std::string& s)
{
  return s.find_first_of("\"'\\") == std::string::npos;
}

// Takes the main-loop lock unless this is the main-loop thread (libpulse callbacks).
class LoopLock {
public:
  // libpulse holds the lock while it runs callbacks, and taking it again from that thread is not
  // allowed. A null loop is accepted and locks nothing.
  explicit LoopLock(pa_threaded_mainloop* m)
      : mLoop(m), mLocked(m && !pa_threaded_mainloop_in_thread(m))
  {
    if (mLocked)
      pa_threaded_mainloop_lock(mLoop);
  }
  ~LoopLock()
  {
    if (mLocked)
      pa_threaded_mainloop_unlock(mLoop);
  }
  // A copy would unlock a second time.
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

private:
  pa_threaded_mainloop* mLoop;
  bool mLocked;
};

// What a device is made of now.
struct DeviceView {
  std::string uid, name;
  // These pointers lead into mSources and mSinks, so a view may be used only while mState is held.
  const NodeRec* source = nullptr;
  const NodeRec* sink = nullptr;
};

// The compared parts of a device, for turning server changes into events.
struct Summary {
  // Holds copies rather than pointers, because refresh compares it after the nodes it describes
  // may have been erased.
  std::string name;
  uint32_t source = kNone, sink = kNone;
  std::vector<AudioStreamBasicDescription> recordFormats, previewFormats;
  pa_cvolume recordVolume{}, previewVolume{};
  std::vector<PortRec> inPorts, outPorts;
  std::string inActive, outActive;
};

} // namespace

class PulseDevice;

// The connection and the server's state; shared by the backend and its devices, so a
// device that outlives the registry still answers (with deviceGone).
class PulseCore {
public:
  explicit PulseCore(AudioDeviceRegistry& registry);
  ~PulseCore();

  bool connect(int timeoutMs);
  void detach();  // the backend is going: no more events to the registry

  // ---- any non-real-time thread (take mState only) ----
  std::vector<AudioDeviceInfo> devices() const;
  // Does not lock by itself: PulseDevice::info already holds mState, and a std::mutex cannot be
  // taken twice by one thread.
  bool deviceInfo(const std::string& uid, AudioDeviceInfo* out) const;
  std::set<int> alsaCards() const;
  std::string defaultDevice(AudioSide side) const;
  bool connected() const { return mConnected.load(); }
  void post(const std::string& uid, AudioDeviceEvent event);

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
  static void moduleLoaded(pa_context* c, uint32_t idx, void* self);

  void storeSink(const pa_sink_info* i);
  void storeSource(const pa_source_info* i);
  void storeCard(const pa_card_info* i);
  void reloadAll();  // the server refused a request: take its state again
  void refresh();    // under mState: turn the difference into events

  std::vector<DeviceView> views() const;  // under mState
  bool viewOf(const std::string& uid, DeviceView* out) const;
  AudioDeviceInfo infoOf(const DeviceView& v) const;
  Summary summaryOf(const DeviceView& v) const;

  // ---- set at connect ----
  AudioDeviceRegistry* mRegistry;
  pa_threaded_mainloop* mLoop = nullptr;
  pa_context* mContext = nullptr;

  // ---- the server's state: written on the main loop (or by a setter holding the loop
  // lock), read anywhere; under mState ----
  mutable std::mutex mState;
  // Keyed by the server's index. A node that is removed and created again comes back under a new
  // index, which is why devices are found by uid instead.
  std::map<uint32_t, NodeRec> mSinks, mSources;
  std::map<uint32_t, CardRec> mCards;
  // Node names as the server gives them, not uids; defaultDevice translates.
  std::string mDefaultSink, mDefaultSource;
  // The devices as last announced, by uid. refresh compares against it and then replaces it.
  std::map<std::string, Summary> mSnapshot;
  std::map<std::string, AudioDeviceInfo> mDead;  // died while someone held the device
  // Weak, so this table does not keep a device alive. An expired entry is replaced the next time
  // its uid is opened.
  std::map<std::string, std::weak_ptr<PulseDevice>> mOpen;
  struct Chosen {
    AudioStreamBasicDescription record{}, preview{};
    bool hasRecord = false, hasPreview = false;
  };
  // The formats picked through setFormat, by uid. Entries stay when a device dies, so a choice
  // applies again after it returns, provided the format is still offered.
  std::map<std::string, Chosen> mChosen;
  std::map<std::string, uint32_t> mLoopbacks;  // uid -> module index (or pending)
  // moduleLoaded is not told which device a reply belongs to, so replies are matched to requests
  // by their order.
  std::deque<std::pair<std::string, bool>> mLoadQueue;  // uid, still wanted
  // Keeps refresh silent until the first full listing is in; otherwise devices present at start
  // would be announced as new.
  bool mLoaded = false;
  // Initial replies still awaited; a plain int, so it is touched only under the main-loop lock or
  // on that thread.
  int mPending = 0;
  std::atomic<bool> mConnected{false};

  // ---- events go out from their own thread, with no Pulse lock held ----
  DeviceEventThread<AudioDeviceEvent> mEvents;
};

namespace {

// A running capture. Lives from startInput to stopInput; the main loop reads into it.
struct Capture {
  pa_stream* stream = nullptr;
  AudioInputProc proc = nullptr;
  void* context = nullptr;
  uint32_t framesPerBuffer = 0;
  uint32_t channels = 0;
  double rate = 0;
  // Sized once in startInput, so feed does not allocate on the real-time path.
  std::vector<float> buffer;
  // Counted in samples, not frames.
  size_t filled = 0;
  std::string node;       // the source we record
  bool orphaned = false;  // the server moved us elsewhere: deliver nothing more

  // Real-time (main-loop thread): whole buffers go to the proc as they fill.
  void feed(const float* samples, size_t count)
  {
    const size_t total = buffer.size();
    while (count) {
      // Fills up to the buffer's end, then carries on with the rest. With 512 stereo frames the
      // buffer takes 1024 samples: at filled 1000, a block of 100 completes it with 24 and leaves
      // 76 in the next one.
      const size_t n = std::min(count, total - filled);
      if (samples)
        std::memcpy(buffer.data() + filled, samples, n * sizeof(float));
      else
        std::memset(buffer.data() + filled, 0, n * sizeof(float));  // a hole: silence
      filled += n;
      count -= n;
      if (samples)
        samples += n;
      if (filled == total) {
        filled = 0;
        // The time of the first frame in the buffer, estimated as now less the buffer's duration:
        // 512 frames at 48000 Hz put it about 10.7 ms back.
        const int64_t first = steadyNowNs() - int64_t(double(framesPerBuffer) * 1e9 / rate);
        proc(context, buffer.data(), framesPerBuffer, first);
      }
    }
  }

  static void readable(pa_stream* s, size_t, void* self)
  {
    auto* cap = static_cast<Capture*>(self);
    // Drains what is queued, as one callback may stand for several fragments.
    for (;;) {
      const size_t size = pa_stream_readable_size(s);
      if (size == 0 || size == size_t(-1))
        return;
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means an empty queue, and then there is nothing to drop. Null data with a
      // non-zero length is a hole, which feed turns into silence so that the timing holds.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
        return;
      // An orphaned capture still drops its fragments, so the queue empties without reaching the
      // proc.
      if (!cap->orphaned)
        cap->feed(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(s);
    }
  }
};

// Streams are not connected with PA_STREAM_DONT_MOVE (with it a monitor source ignores the
// small fragment size), so when the server moves one because its node went away, it is
// corked and delivers nothing: the device has died, and must not record another source.
template <typename Stream>
void movedAway(pa_stream* s, void* self)
{
  // A move that ends on the same node name is ignored. The orphaned mark is not taken back later;
  // a fresh start builds a new record.
  auto* st = static_cast<Stream*>(self);
  const char* name = pa_stream_get_device_name(s);
  if (!name || st->node != name) {
    st->orphaned = true;
    // Corking is asynchronous, so the orphaned flag set just before is what stops the audio at
    // once.
    pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr);
    if (op)
      pa_operation_unref(op);
  }
}

// A running preview output, fed from the device's ring on the main loop.
struct Playback {
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  pa_context* context = nullptr;
  // Owned by PulseDevice::mRings, which keeps it longer than this record.
  OutputRing* ring = nullptr;
  uint32_t channels = 0;
  std::string node;  // the sink we play to
  bool orphaned = false;

  // Moves as much as the server wants and the ring holds, in whole frames. Called from the write
  // callback and from the timer, both on the main-loop thread, so the ring has one reader.
  void fill(size_t wantBytes)
  {
    if (!stream || orphaned || pa_stream_get_state(stream) != PA_STREAM_READY)
      return;
    const size_t frameBytes = channels * sizeof(float);
    size_t bytes = std::min(wantBytes, ring->available() * sizeof(float));
    // Cuts to whole frames so the channels cannot slip. With stereo, 101 queued samples are 404
    // bytes; 400 are sent and one sample waits for its partner.
    bytes -= bytes % frameBytes;
    if (bytes == 0)
      return;
    void* data = nullptr;
    size_t got = bytes;
    if (pa_stream_begin_write(stream, &data, &got) < 0 || !data)
      return;
    // pa_stream_begin_write may change the size in either direction, so it is clamped and cut to
    // whole frames again.
    got = std::min(got, bytes);
    got -= got % frameBytes;
    const size_t n = ring->read(static_cast<float*>(data), got / sizeof(float));
    const size_t whole = (n - n % channels) * sizeof(float);
    // A begun write has to be finished or cancelled; returning without either would leave it open.
    if (whole == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    pa_stream_write(stream, data, whole, nullptr, 0, PA_SEEK_RELATIVE);
  }

  static void writable(pa_stream*, size_t bytes, void* self)
  {
    static_cast<Playback*>(self)->fill(bytes);
  }
  static void tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self)
  {
    auto* pb = static_cast<Playback*>(self);
    // When a write callback finds the ring empty, nothing is written and the server may not ask
    // again. The timer makes up for that by trying the stream's free space on its own.
    if (pb->stream) {
      const size_t w = pa_stream_writable_size(pb->stream);
      if (w != size_t(-1))
        pb->fill(w);
    }
    // Time events fire once, so the timer has to be set again on each run.
    pa_context_rttime_restart(pb->context, e, pa_rtclock_now() + kFeedPeriodUs);
  }
};

} // namespace

class PulseDevice final : public AudioDevice {
public:
  PulseDevice(std::shared_ptr<PulseCore> core, std::string uid)
      : mCore(std::move(core)), mUid(std::move(uid))
  {
  }
  // Ends the streams first, since their callbacks point into this object. The loopback is a module
  // in the server and would go on running without us, so it is switched off too.
  ~PulseDevice() override
  {
    stopInput();
    stopOutput();
    if (playthrough())
      setPlaythrough(false);
  }

  AudioDeviceInfo info() const override
  {
    AudioDeviceInfo d;
    std::lock_guard lock(mCore->mState);
    // A uid that is neither live nor among the remembered dead still gets an answer, marked as not
    // alive.
    if (!mCore->deviceInfo(mUid, &d)) {
      d.uid = mUid;
      d.backend = "pulse";
      d.alive = false;
    }
    return d;
  }

  OSStatus selectInput(uint32_t portId) override { return selectPort(true, portId); }
  OSStatus selectOutput(uint32_t portId) override { return selectPort(false, portId); }
  OSStatus setRecordFormat(const AudioStreamBasicDescription& f) override
  {
    KV_FAULT("PulseDevice::setRecordFormat");
    return setFormat(true, f);
  }
  OSStatus setPreviewFormat(const AudioStreamBasicDescription& f) override
  {
    KV_FAULT("PulseDevice::setPreviewFormat");
    return setFormat(false, f);
  }

  OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) override;
  void stopInput() override;
  OSStatus startOutput() override;
  void writeOutput(const float* interleaved, uint32_t frames) override;
  void stopOutput() override;

  OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain) override;
  OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const override;
  OSStatus setPlaythrough(bool on) override;
  // True from the moment of the request, so a loopback that is still loading counts as on.
  bool playthrough() const override
  {
    std::lock_guard lock(mCore->mState);
    return mCore->mLoopbacks.count(mUid) > 0;
  }

private:
  OSStatus selectPort(bool record, uint32_t portId);
  OSStatus setFormat(bool record, const AudioStreamBasicDescription& f);
  // The node a stream of that side connects to, with its map and the sample format of the side's
  // current format.
  // Under mState: this device's view and the node of one side of it.
  OSStatus sideNode(bool record, DeviceView* view, const NodeRec** node) const;
  OSStatus streamTarget(bool record, std::string* node, pa_channel_map* map,
                        pa_sample_spec* spec) const;
  static void streamState(pa_stream* s, void* self);

  // set at construction
  const std::shared_ptr<PulseCore> mCore;
  const std::string mUid;

  // under the main-loop lock
  std::unique_ptr<Capture> mCapture;
  std::unique_ptr<Playback> mPlayback;

  // callers' threads, under mRingLock; the published ring crosses to writeOutput
  std::mutex mRingLock;
  // writeOutput takes no lock and may still be using an older ring while a new one is published,
  // so none is freed early.
  std::vector<std::unique_ptr<OutputRing>> mRings;  // kept until the device goes
  std::atomic<OutputRing*> mRing{nullptr};
  std::atomic<uint32_t> mOutputChannels{0};
  // Atomic because setFormat reads it under mState without holding the main-loop lock.
  std::atomic<bool> mInputRunning{false};
  std::atomic<bool> mOutputRunning{false};
};

// ---------------------------------------------------------------------------------------
// PulseCore

PulseCore::PulseCore(AudioDeviceRegistry& registry)
    : mRegistry(&registry),
      mEvents([this](const std::string& uid, AudioDeviceEvent event) {
        mRegistry->notify(uid, event);
      },
              "kv-pulse-events")
{
}

PulseCore::~PulseCore()
{
  // Events stop first, so nothing reaches the registry during the teardown below.
  detach();
  if (mLoop) {
    // Stopping joins the loop thread, which is why the context can be taken apart afterwards
    // without the lock.
    pa_threaded_mainloop_stop(mLoop);
    if (mContext) {
      // Cleared before the disconnect, which changes the context's state and would otherwise run
      // contextState on an object being destroyed.
      pa_context_set_state_callback(mContext, nullptr, nullptr);
      pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
      pa_context_disconnect(mContext);
      pa_context_unref(mContext);
    }
    pa_threaded_mainloop_free(mLoop);
  }
}

void PulseCore::detach()
{
  mEvents.stop();
}

void PulseCore::post(const std::string& uid, AudioDeviceEvent event)
{
  mEvents.post(uid, event);
}

// Connects, loads the server's whole state and takes the first snapshot, all within one time
// limit. On failure it leaves what it has built to the destructor.
bool PulseCore::connect(int timeoutMs)
{
  mLoop = pa_threaded_mainloop_new();
  if (!mLoop)
    return false;
  mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "Kestrova");
  if (!mContext)
    return false;
  // contextState also fires while connecting, but does nothing until mConnected has been set.
  pa_context_set_state_callback(mContext, &PulseCore::contextState, this);
  // No autospawn: a machine without a server must not get one from us.
  if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return false;
  if (pa_threaded_mainloop_start(mLoop) < 0)
    return false;

  // One deadline covers both waits below, so a slow connection leaves less time for the listing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 2 ms because libpulse's own wait has no timeout. The lock is released while
  // sleeping so that callbacks can run, and the condition is tested once more after the deadline.
  auto waitFor = [&](auto done) {
    pa_threaded_mainloop_lock(mLoop);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pa_threaded_mainloop_unlock(mLoop);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(mLoop);
    }
    const bool ok = done();
    pa_threaded_mainloop_unlock(mLoop);
    return ok;
  };
  // A failed context ends the wait as well, so that a refusal does not use up the timeout; the
  // state is therefore checked again afterwards.
  const bool ready = waitFor([&] {
    const auto s = pa_context_get_state(mContext);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ready || pa_context_get_state(mContext) != PA_CONTEXT_READY)
    return false;

  {
    LoopLock lock(mLoop);
    // One for each listing requested below: cards, sinks, sources and the server. It is set under
    // the loop lock, so no reply can count down before it holds 4.
    mPending = 4;
    // Subscribed before listing, so a change that happens during the listing is still reported.
    pa_context_set_subscribe_callback(mContext, &PulseCore::subscribed, this);
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK |
                                             PA_SUBSCRIPTION_MASK_SOURCE |
                                             PA_SUBSCRIPTION_MASK_CARD |
                                             PA_SUBSCRIPTION_MASK_SERVER |
                                             PA_SUBSCRIPTION_MASK_MODULE);
    // Dropping the operation handle does not cancel the request; the callback still runs.
    pa_operation_unref(pa_context_subscribe(mContext, mask, nullptr, nullptr));
    pa_operation_unref(pa_context_get_card_info_list(mContext, &PulseCore::initialCards, this));
    pa_operation_unref(pa_context_get_sink_info_list(mContext, &PulseCore::initialSinks, this));
    pa_operation_unref(
        pa_context_get_source_info_list(mContext, &PulseCore::initialSources, this));
    pa_operation_unref(pa_context_get_server_info(mContext, &PulseCore::initialServer, this));
  }
  if (!waitFor([&] { return mPending == 0; }))
    return false;
  {
    // The snapshot is filled before mLoaded opens refresh, both under the locks. Changes that came
    // in since the last reply are already in the tables and become part of it.
    LoopLock loop(mLoop);
    std::lock_guard lock(mState);
    for (auto& v : views())
      mSnapshot[v.uid] = summaryOf(v);
    mLoaded = true;
  }
  mConnected.store(true);
  return true;
}

void PulseCore::contextState(pa_context* c, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const auto s = pa_context_get_state(c);
  // The exchange lets one call through: states seen while connecting are ignored, and so is a
  // second bad state after the first.
  if (PA_CONTEXT_IS_GOOD(s) || !core->mConnected.exchange(false))
    return;
  // The server went away: every device dies.
  KV_LOG_ERR("-[PulseAudioBackend contextState]", deviceGone);
  std::lock_guard lock(core->mState);
  // With the tables empty, refresh finds that the known devices have vanished and posts Died for
  // them.
  core->mSinks.clear();
  core->mSources.clear();
  core->mCards.clear();
  core->mLoopbacks.clear();
  core->refresh();
}

// Removals are applied at once from the index. For a new or changed object the notice carries no
// details, so they are requested and arrive in sinkInfo, sourceInfo, cardInfo or serverInfo.
void PulseCore::subscribed(pa_context* c, pa_subscription_event_type_t t, uint32_t idx,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  auto forget = [&](auto& nodes) {
    std::lock_guard lock(core->mState);
    nodes.erase(idx);
    core->refresh();
  };
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SINK:
    if (removed)
      forget(core->mSinks);
    else
      pa_operation_unref(pa_context_get_sink_info_by_index(c, idx, &PulseCore::sinkInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_SOURCE:
    if (removed)
      forget(core->mSources);
    else
      pa_operation_unref(
          pa_context_get_source_info_by_index(c, idx, &PulseCore::sourceInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_CARD:
    if (removed)
      forget(core->mCards);
    else
      pa_operation_unref(pa_context_get_card_info_by_index(c, idx, &PulseCore::cardInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_SERVER:
    pa_operation_unref(pa_context_get_server_info(c, &PulseCore::serverInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_MODULE:
    if (removed) {
      // A loopback of ours unloaded from outside (or with its source or sink).
      std::vector<std::string> off;
      {
        std::lock_guard lock(core->mState);
        // setPlaythrough(false) erases its entry before this notice arrives, so an unload of our
        // own finds no match and posts no second event.
        for (auto it = core->mLoopbacks.begin(); it != core->mLoopbacks.end();)
          if (it->second == idx) {
            off.push_back(it->first);
            it = core->mLoopbacks.erase(it);
          } else {
            ++it;
          }
      }
      for (auto& uid : off)
        core->post(uid, AudioDeviceEvent::Playthrough);
    }
    break;
  default:
    break;
  }
}

void PulseCore::storeSink(const pa_sink_info* i)
{
  // The strings are copied before mState is taken, which keeps the time under the lock short.
  NodeRec n = nodeRecord(*i);
  n.isSink = true;
  std::lock_guard lock(mState);
  mSinks[n.index] = std::move(n);
  refresh();
}

void PulseCore::storeSource(const pa_source_info* i)
{
  NodeRec n = nodeRecord(*i);
  // The server gives the invalid index, equal to kNone, for a source that is not a monitor.
  n.monitorOf = i->monitor_of_sink;
  std::lock_guard lock(mState);
  mSources[n.index] = std::move(n);
  refresh();
}

void PulseCore::storeCard(const pa_card_info* i)
{
  CardRec c;
  c.index = i->index;
  c.name = i->name ? i->name : "";
  c.description = propString(i->proplist, "device.description");
  if (c.description.empty())
    c.description = c.name;
  c.busPath = propString(i->proplist, "device.bus_path");
  c.alsaCard = propInt(i->proplist, "alsa.card");
  std::lock_guard lock(mState);
  mCards[c.index] = std::move(c);
  // A card gives its nodes their uid and name in views, so its arrival can regroup them even
  // though no node has changed.
  refresh();
}

void PulseCore::sinkInfo(pa_context*, const pa_sink_info* i, int eol, void* self)
{
  // List callbacks run once per entry with eol 0 and once more at the end without one; a negative
  // eol reports an error.
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeSink(i);
}

void PulseCore::sourceInfo(pa_context*, const pa_source_info* i, int eol, void* self)
{
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeSource(i);
}

void PulseCore::cardInfo(pa_context*, const pa_card_info* i, int eol, void* self)
{
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeCard(i);
}

void PulseCore::serverInfo(pa_context*, const pa_server_info* i, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  if (!i)
    return;
  std::lock_guard lock(core->mState);
  // No refresh is needed, as the defaults are not part of the snapshot; defaultDevice reads them
  // when asked.
  core->mDefaultSink = i->default_sink_name ? i->default_sink_name : "";
  core->mDefaultSource = i->default_source_name ? i->default_source_name : "";
}

void PulseCore::initialSinks(pa_context* c, const pa_sink_info* i, int eol, void* self)
{
  sinkInfo(c, i, eol, self);
  // An error ends the list too, with a negative eol, and must count down as well, or connect would
  // wait out its timeout.
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialSources(pa_context* c, const pa_source_info* i, int eol, void* self)
{
  sourceInfo(c, i, eol, self);
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialCards(pa_context* c, const pa_card_info* i, int eol, void* self)
{
  cardInfo(c, i, eol, self);
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialServer(pa_context* c, const pa_server_info* i, void* self)
{
  serverInfo(c, i, self);
  // Counts down even when the reply is empty, since this callback runs once per request.
  --static_cast<PulseCore*>(self)->mPending;
}

// selectPort and setHardwareGain write their change into the local state before the server has
// agreed. On refusal the true state is fetched again, and refresh posts the step back as an event.
void PulseCore::requestDone(pa_context*, int success, void* self)
{
  if (!success) {
    auto* core = static_cast<PulseCore*>(self);
    KV_LOG_ERR("-[PulseAudioBackend requestDone]", deviceCantMeetRequest);
    core->reloadAll();
  }
}

void PulseCore::reloadAll()
{
  if (!mContext || pa_context_get_state(mContext) != PA_CONTEXT_READY)
    return;
  // Uses the plain callbacks, not the initial ones, so mPending stays untouched. Sinks and sources
  // are enough, because the requests that end up here change nothing else.
  pa_operation_unref(pa_context_get_sink_info_list(mContext, &PulseCore::sinkInfo, this));
  pa_operation_unref(pa_context_get_source_info_list(mContext, &PulseCore::sourceInfo, this));
}

void PulseCore::moduleLoaded(pa_context* c, uint32_t idx, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  std::string uid;
  bool wanted = false;
  {
    std::lock_guard lock(core->mState);
    if (core->mLoadQueue.empty())
      return;
    // Taken off the queue whatever the result, or later replies would be matched to the wrong
    // request.
    std::tie(uid, wanted) = core->mLoadQueue.front();
    core->mLoadQueue.pop_front();
    auto it = core->mLoopbacks.find(uid);
    if (idx == PA_INVALID_INDEX) {  // the server refused the loopback
      if (it != core->mLoopbacks.end() && it->second == kModulePending)
        core->mLoopbacks.erase(it);
    } else if (wanted && it != core->mLoopbacks.end()) {
      // No event here, as setPlaythrough announced the change when it was requested. If on, off
      // and on again come before the first reply, the queue holds an unwanted and a wanted entry:
      // the first module is unloaded below and the second gets its index stored here.
      it->second = idx;
      return;
    }
  }
  // The switch was announced as on, so a refusal needs an event of its own to make listeners read
  // it again.
  if (idx == PA_INVALID_INDEX) {
    KV_LOG_ERR("-[PulseAudioBackend moduleLoaded]", deviceCantMeetRequest);
    core->post(uid, AudioDeviceEvent::Playthrough);
  } else {
    // Switched off while loading.
    pa_operation_unref(pa_context_unload_module(c, idx, nullptr, nullptr));
  }
}

// Groups the nodes into devices. Nodes share a device when they share a card, or lacking that a
// bus path; otherwise a node stands under its own name. A monitor goes by the sink it monitors. A
// sink on a card called alsa_card.usb thus gets the uid pulse:alsa_card.usb, together with that
// card's sources.
std::vector<DeviceView> PulseCore::views() const
{
  struct Group {
    std::string key, name;
    std::vector<const NodeRec*> sinks, sources, monitors;
  };
  std::vector<Group> groups;
  // The reference is good until the next call, which may grow the vector and move its elements.
  auto groupOf = [&](const std::string& key) -> Group& {
    for (auto& g : groups)
      if (g.key == key)
        return g;
    groups.push_back({key, {}, {}, {}, {}});
    return groups.back();
  };
  auto keyOf = [&](const NodeRec& n, std::string* name) -> std::string {
    // A monitor takes its sink's card, path and name, so both fall into the same group. If that
    // sink is not known yet, the monitor's own values are used.
    const NodeRec* base = &n;
    if (!n.isSink && n.monitorOf != kNone)
      if (auto it = mSinks.find(n.monitorOf); it != mSinks.end())
        base = &it->second;
    if (base->card != kNone)
      if (auto it = mCards.find(base->card); it != mCards.end()) {
        *name = it->second.description;
        return it->second.name;
      }
    *name = base->description;
    // The prefix keeps a bus path from being taken for a node or card of the same name.
    if (!base->busPath.empty())
      return "bus:" + base->busPath;
    return base->name;
  };
  for (auto& [idx, n] : mSinks) {
    std::string name;
    auto& g = groupOf(keyOf(n, &name));
    g.sinks.push_back(&n);
    if (g.name.empty())
      g.name = name;
  }
  for (auto& [idx, n] : mSources) {
    std::string name;
    auto& g = groupOf(keyOf(n, &name));
    (n.monitorOf != kNone ? g.monitors : g.sources).push_back(&n);
    if (g.name.empty())
      g.name = name;
  }
  std::vector<DeviceView> out;
  for (auto& g : groups) {
    DeviceView v;
    v.uid = "pulse:" + g.key;
    v.name = g.name;
    // The maps are ordered by index, so the node with the lowest index represents the device.
    v.sink = g.sinks.empty() ? nullptr : g.sinks.front();
    // A real source is preferred; a monitor serves as the record side only when the group has
    // nothing else.
    v.source = !g.sources.empty() ? g.sources.front()
                                  : (g.monitors.empty() ? nullptr : g.monitors.front());
    out.push_back(std::move(v));
  }
  return out;
}

// Rebuilds the views on each call and leaves out untouched if the uid is gone. The node pointers
// it hands back lead into the tables, not the temporary list.
bool PulseCore::viewOf(const std::string& uid, DeviceView* out) const
{
  for (auto& v : views())
    if (v.uid == uid) {
      *out = v;
      return true;
    }
  return false;
}

AudioDeviceInfo PulseCore::infoOf(const DeviceView& v) const
{
  AudioDeviceInfo d;
  d.uid = v.uid;
  d.name = v.name;
  d.backend = "pulse";
  d.canRecord = v.source != nullptr;
  d.canPreview = v.sink != nullptr;
  d.recordHardwareGain = d.canRecord;
  d.previewHardwareGain = d.canPreview;
  // Playing a sink's own monitor back into that sink would feed on itself, so such a pair offers
  // no playthrough and is flagged by the next field instead.
  d.hardwarePlaythrough = v.source && v.sink && v.source->monitorOf != v.sink->index;
  d.recordMonitorsPreview = v.source && v.sink && v.source->monitorOf == v.sink->index;
  const Chosen* chosen = nullptr;
  if (auto it = mChosen.find(v.uid); it != mChosen.end())
    chosen = &it->second;
  if (v.source) {
    d.inputs = nodePorts(*v.source, &d.selectedInput);
    d.recordFormats = nodeFormats(*v.source);
    // A chosen format counts only while the node still offers it; otherwise the node's own format
    // is reported.
    d.recordFormat = chosen && chosen->hasRecord && hasStreamFormat(d.recordFormats, chosen->record)
                         ? chosen->record
                         : nativeFormat(*v.source);
    d.recordChannelLabels = labelsFromPulseMap(v.source->map);
  }
  if (v.sink) {
    d.outputs = nodePorts(*v.sink, &d.selectedOutput);
    d.previewFormats = nodeFormats(*v.sink);
    d.previewFormat = chosen && chosen->hasPreview && hasStreamFormat(d.previewFormats, chosen->preview)
                          ? chosen->preview
                          : nativeFormat(*v.sink);
    d.previewChannelLabels = labelsFromPulseMap(v.sink->map);
  }
  return d;
}

Summary PulseCore::summaryOf(const DeviceView& v) const
{
  // A missing side keeps the index kNone and empty lists, so refresh sees a difference when it
  // appears or goes.
  Summary s;
  s.name = v.name;
  if (v.source) {
    s.source = v.source->index;
    s.recordFormats = nodeFormats(*v.source);
    s.recordVolume = v.source->volume;
    s.inPorts = v.source->ports;
    s.inActive = v.source->activePort;
  }
  if (v.sink) {
    s.sink = v.sink->index;
    s.previewFormats = nodeFormats(*v.sink);
    s.previewVolume = v.sink->volume;
    s.outPorts = v.sink->ports;
    s.outActive = v.sink->activePort;
  }
  return s;
}

// Compares the present devices with the last snapshot: first those that have gone, then the new
// and changed ones, then at most one notice for the list as a whole. The events are queued for
// another thread, which is why posting with mState held is possible.
void PulseCore::refresh()
{
  if (!mLoaded)
    return;
  std::map<std::string, Summary> now;
  std::map<std::string, DeviceView> byUid;
  for (auto& v : views()) {
    now[v.uid] = summaryOf(v);
    byUid[v.uid] = v;
  }
  bool listChanged = false;
  for (auto& [uid, old] : mSnapshot) {
    if (now.count(uid))
      continue;
    listChanged = true;
    // Keep what it was while someone still holds it, so its info reads "not alive".
    if (auto it = mOpen.find(uid); it != mOpen.end() && !it->second.expired()) {
      AudioDeviceInfo d;
      d.uid = uid;
      d.name = old.name;
      d.backend = "pulse";
      d.canRecord = old.source != kNone;
      d.canPreview = old.sink != kNone;
      d.alive = false;
      mDead[uid] = d;
    }
    // The loopback's ends are gone. A leftover entry would make playthrough() read as on when the
    // device returns.
    mLoopbacks.erase(uid);
    post(uid, AudioDeviceEvent::Died);
  }
  for (auto& [uid, s] : now) {
    auto it = mSnapshot.find(uid);
    if (it == mSnapshot.end()) {
      listChanged = true;
      // Revived goes out only if somebody held the device when it died, for only then is it in
      // mDead. Otherwise the list notice alone tells of it.
      if (mDead.erase(uid))
        post(uid, AudioDeviceEvent::Revived);
      continue;
    }
    const Summary& o = it->second;
    // The same uid on a different node index means that the node behind it was replaced, which
    // also counts as a list change.
    if (o.name != s.name || o.source != s.source || o.sink != s.sink)
      listChanged = true;
    if (!sameList(o.recordFormats, s.recordFormats)) {
      post(uid, AudioDeviceEvent::RecordFormatList);
      // A choice that is no longer offered is forgotten. If a node goes from 2 to 6 channels, a
      // chosen stereo format drops out and the node's own format applies.
      auto c = mChosen.find(uid);
      if (c != mChosen.end() && c->second.hasRecord && !hasStreamFormat(s.recordFormats, c->second.record))
        c->second.hasRecord = false;
      post(uid, AudioDeviceEvent::RecordFormat);
    }
    if (!sameList(o.previewFormats, s.previewFormats)) {
      post(uid, AudioDeviceEvent::PreviewFormatList);
      auto c = mChosen.find(uid);
      if (c != mChosen.end() && c->second.hasPreview &&
          !hasStreamFormat(s.previewFormats, c->second.preview))
        c->second.hasPreview = false;
      post(uid, AudioDeviceEvent::PreviewFormat);
    }
    if (!pa_cvolume_equal(&o.recordVolume, &s.recordVolume))
      post(uid, AudioDeviceEvent::RecordGain);
    if (!pa_cvolume_equal(&o.previewVolume, &s.previewVolume))
      post(uid, AudioDeviceEvent::PreviewGain);
    if (o.inPorts != s.inPorts)
      post(uid, AudioDeviceEvent::InputList);
    if (o.inActive != s.inActive)
      post(uid, AudioDeviceEvent::InputSelection);
    if (o.outPorts != s.outPorts)
      post(uid, AudioDeviceEvent::OutputList);
    if (o.outActive != s.outActive)
      post(uid, AudioDeviceEvent::OutputSelection);
  }
  // Replaced only after the comparison, as the loops above still read the old snapshot.
  mSnapshot = std::move(now);
  if (listChanged)
    post({}, AudioDeviceEvent::DeviceListChanged);
}

std::vector<AudioDeviceInfo> PulseCore::devices() const
{
  std::lock_guard lock(mState);
  std::vector<AudioDeviceInfo> list;
  for (auto& v : views())
    list.push_back(infoOf(v));
  // Dead devices stay listed while someone holds them. Their entry is erased on return, so a
  // device does not appear both live and dead.
  for (auto& [uid, d] : mDead)
    if (auto it = mOpen.find(uid); it != mOpen.end() && !it->second.expired())
      list.push_back(d);
  return list;
}

// Under mState.
bool PulseCore::deviceInfo(const std::string& uid, AudioDeviceInfo* out) const
{
  // The live state comes first; the remembered copy answers only for a device that has gone.
  DeviceView v;
  if (viewOf(uid, &v)) {
    *out = infoOf(v);
    return true;
  }
  if (auto it = mDead.find(uid); it != mDead.end()) {
    *out = it->second;
    return true;
  }
  return false;
}

std::set<int> PulseCore::alsaCards() const
{
  std::lock_guard lock(mState);
  std::set<int> cards;
  for (auto& [i, c] : mCards)
    if (c.alsaCard >= 0)
      cards.insert(c.alsaCard);
  // Nodes are asked as well, since one may carry an ALSA number without a card record; the set
  // merges duplicates.
  for (auto* nodes : {&mSinks, &mSources})
    for (auto& [i, n] : *nodes)
      if (n.alsaCard >= 0)
        cards.insert(n.alsaCard);
  return cards;
}

std::string PulseCore::defaultDevice(AudioSide side) const
{
  std::lock_guard lock(mState);
  const std::string& name = side == AudioSide::Record ? mDefaultSource : mDefaultSink;
  // No default known: the result is an empty uid.
  if (name.empty())
    return {};
  for (auto& v : views()) {
    const NodeRec* n = side == AudioSide::Record ? v.source : v.sink;
    if (n && n->name == name)
      return v.uid;
    // The default source may be a monitor that is not the device's record side.
    if (side == AudioSide::Record && v.sink && name == v.sink->name + ".monitor")
      return v.uid;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// PulseDevice

OSStatus PulseDevice::selectPort(bool record, uint32_t portId)
{
  KV_FAULT(record ? "PulseDevice::selectInput" : "PulseDevice::selectOutput");
  if (!mCore->connected())
    return deviceGone;
  // The loop lock covers the libpulse call and also holds back callbacks until the local state
  // matches the request.
  LoopLock loop(mCore->mLoop);
  std::lock_guard lock(mCore->mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(record, &v, &node))
    return err;
  // This matches the single made-up port that nodePorts shows for such a node.
  if (node->ports.empty())
    return portId == 1 ? noErr : paramErr;
  if (portId == 0 || portId > node->ports.size())
    return paramErr;
  const std::string& port = node->ports[portId - 1].name;
  if (port == node->activePort)
    return noErr;
  pa_operation* op =
      record ? pa_context_set_source_port_by_index(mCore->mContext, node->index, port.c_str(),
                                                   &PulseCore::requestDone, mCore.get())
             : pa_context_set_sink_port_by_index(mCore->mContext, node->index, port.c_str(),
                                                 &PulseCore::requestDone, mCore.get());
  if (!op)
    return deviceGone;
  pa_operation_unref(op);
  auto& nodes = record ? mCore->mSources : mCore->mSinks;
  // Written ahead of the server's answer, so the selection event goes out now. When the server
  // confirms, refresh finds no difference and stays quiet; a refusal is undone through
  // requestDone.
  nodes[node->index].activePort = port;
  mCore->refresh();
  return noErr;
}

// Asks nothing of the server: the choice is stored under the uid and takes effect when
// streamTarget sets up the next stream. That is why a change is refused while a stream on this
// side runs, though asking for the current format still succeeds.
OSStatus PulseDevice::setFormat(bool record, const AudioStreamBasicDescription& f)
{
  AudioStreamBasicDescription current;
  {
    std::lock_guard lock(mCore->mState);
    DeviceView v;
    const NodeRec* node = nullptr;
    if (OSStatus err = sideNode(record, &v, &node))
      return err;
    if (!hasStreamFormat(nodeFormats(*node), f))
      return formatNotSupported;
    const AudioDeviceInfo info = mCore->infoOf(v);
    current = record ? info.recordFormat : info.previewFormat;
    if (sameStreamFormat(current, f))
      return noErr;
    if ((record ? mInputRunning : mOutputRunning).load())
      return cantChangeWhilePreviewing;
    auto& c = mCore->mChosen[mUid];
    (record ? c.record : c.preview) = f;
    (record ? c.hasRecord : c.hasPreview) = true;
  }
  // Posted here because no server change follows that refresh could notice.
  mCore->post(mUid, record ? AudioDeviceEvent::RecordFormat : AudioDeviceEvent::PreviewFormat);
  return noErr;
}

void PulseDevice::streamState(pa_stream* s, void* self)
{
  (void)self;
  const auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED)
    KV_LOG_ERR("-[PulseDevice streamState]", deviceGone);
}

// Tells two failures apart: deviceGone when the uid has no view, noDeviceForChannel when the
// device lacks this side. The caller holds mState and must keep it while using the pointer.
OSStatus PulseDevice::sideNode(bool record, DeviceView* view, const NodeRec** node) const
{
  if (!mCore->viewOf(mUid, view))
    return deviceGone;
  *node = record ? view->source : view->sink;
  return *node ? noErr : noDeviceForChannel;
}

// Copies the name and map out under mState, so the caller can open its stream after the lock is
// released.
OSStatus PulseDevice::streamTarget(bool record, std::string* node, pa_channel_map* map,
                                   pa_sample_spec* spec) const
{
  AudioStreamBasicDescription format;
  {
    std::lock_guard lock(mCore->mState);
    DeviceView v;
    const NodeRec* n = nullptr;
    if (OSStatus err = sideNode(record, &v, &n))
      return err;
    *node = n->name;
    *map = n->map;
    const AudioDeviceInfo info = mCore->infoOf(v);
    format = record ? info.recordFormat : info.previewFormat;
  }
  spec->format = PA_SAMPLE_FLOAT32LE;
  spec->rate = uint32_t(format.mSampleRate);
  spec->channels = uint8_t(format.mChannelsPerFrame);
  // libpulse refuses a stream whose map and sample spec differ in channel count, so that is caught
  // here with a clearer error.
  if (!pa_sample_spec_valid(spec) || map->channels != spec->channels)
    return formatNotSupported;
  return noErr;
}

OSStatus PulseDevice::startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer)
{
  KV_FAULT("PulseDevice::startInput");
  if (!proc || framesPerBuffer == 0 || framesPerBuffer > 65536)
    return paramErr;
  if (!mCore->connected())
    return deviceGone;
  LoopLock loop(mCore->mLoop);
  // A second start is refused, unlike in startOutput, because the running capture belongs to
  // another proc and context.
  if (mCapture)
    return deviceBusy;
  std::string sourceName;
  pa_channel_map map;
  pa_sample_spec spec;
  if (const OSStatus st = streamTarget(true, &sourceName, &map, &spec); st != noErr)
    return st;

  auto cap = std::make_unique<Capture>();
  cap->proc = proc;
  cap->context = context;
  cap->framesPerBuffer = framesPerBuffer;
  cap->channels = spec.channels;
  cap->rate = spec.rate;
  cap->buffer.assign(size_t(framesPerBuffer) * spec.channels, 0.0f);
  cap->stream = pa_stream_new(mCore->mContext, "Kestrova capture", &spec, &map);
  if (!cap->stream)
    return deviceGone;
  // Small fragments: a monitor source otherwise hands over seconds at a time.
  const uint32_t frameBytes = uint32_t(pa_frame_size(&spec));
  // At 48000 Hz the bounds are 480 and 960 frames: a request for 256 gives 480, one for 4096 gives
  // 960. This sets just the transfer size; feed still delivers buffers of framesPerBuffer.
  const uint32_t lo = spec.rate / 100, hi = spec.rate / 50;  // 10..20 ms
  const uint32_t fragFrames = std::clamp(framesPerBuffer, lo, hi);
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server's default.
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = fragFrames * frameBytes;
  cap->node = sourceName;
  // Set before connecting, so no early callback is missed. The pointer stays good when cap moves
  // into mCapture, as the record itself does not move.
  pa_stream_set_read_callback(cap->stream, &Capture::readable, cap.get());
  pa_stream_set_moved_callback(cap->stream, &movedAway<Capture>, cap.get());
  pa_stream_set_state_callback(cap->stream, &PulseDevice::streamState, this);
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
  // Success means that the request was sent. A later failure of the stream shows up in
  // streamState, not in this return value.
  if (pa_stream_connect_record(cap->stream, sourceName.c_str(), &attr, flags) < 0) {
    pa_stream_set_read_callback(cap->stream, nullptr, nullptr);
    pa_stream_set_state_callback(cap->stream, nullptr, nullptr);
    pa_stream_unref(cap->stream);
    return deviceGone;
  }
  mCapture = std::move(cap);
  mInputRunning.store(true);
  return noErr;
}

void PulseDevice::stopInput()
{
  LoopLock loop(mCore->mLoop);
  // Stopping twice, or without a start, does nothing; the destructor relies on that.
  if (!mCapture)
    return;
  // With the callbacks gone under the loop lock, the proc is not called again.
  pa_stream_set_read_callback(mCapture->stream, nullptr, nullptr);
  pa_stream_set_moved_callback(mCapture->stream, nullptr, nullptr);
  pa_stream_set_state_callback(mCapture->stream, nullptr, nullptr);
  // Disconnecting is valid only for a stream that is connecting or connected; one that has failed
  // is merely released.
  if (pa_stream_get_state(mCapture->stream) == PA_STREAM_READY ||
      pa_stream_get_state(mCapture->stream) == PA_STREAM_CREATING)
    pa_stream_disconnect(mCapture->stream);
  pa_stream_unref(mCapture->stream);
  mCapture.reset();
  mInputRunning.store(false);
}

OSStatus PulseDevice::startOutput()
{
  KV_FAULT("PulseDevice::startOutput");
  if (!mCore->connected())
    return deviceGone;
  std::string sinkName;
  pa_channel_map map;
  pa_sample_spec spec;
  if (const OSStatus st = streamTarget(false, &sinkName, &map, &spec); st != noErr)
    return st;

  // The ring: one per channel count, kept for the device's life so that writeOutput never
  // sees it freed.
  OutputRing* ring = nullptr;
  {
    std::lock_guard lock(mRingLock);
    // Rate times channels for one second: 48000 Hz stereo needs 96000 samples. A ring made earlier
    // with the same capacity is used again, which keeps repeated starts from adding more.
    const size_t want = size_t(spec.rate) * spec.channels * kRingSeconds;
    for (auto& r : mRings)
      if (r->capacity() == want)
        ring = r.get();
    if (!ring) {
      mRings.push_back(std::make_unique<OutputRing>(want));
      ring = mRings.back().get();
    }
  }

  LoopLock loop(mCore->mLoop);
  // Already running counts as success and leaves the stream as it is.
  if (mPlayback)
    return noErr;
  // Drain what an earlier run left.
  std::vector<float> scrap(4096);
  // Old audio would otherwise be heard at the start. Reading here is possible because no Playback
  // exists yet to read the ring, and the loop lock keeps it so.
  while (ring->read(scrap.data(), scrap.size()) > 0) {
  }
  auto pb = std::make_unique<Playback>();
  pb->ring = ring;
  pb->channels = spec.channels;
  pb->context = mCore->mContext;
  pb->stream = pa_stream_new(mCore->mContext, "Kestrova preview", &spec, &map);
  if (!pb->stream)
    return deviceGone;
  const uint32_t frameBytes = uint32_t(pa_frame_size(&spec));
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  // At 48000 Hz stereo this is 1920 frames, or 15360 bytes, and the least request below is 480
  // frames, or 3840 bytes.
  attr.tlength = (spec.rate / 25) * frameBytes;  // 40 ms
  attr.prebuf = uint32_t(-1);
  attr.minreq = (spec.rate / 100) * frameBytes;
  attr.fragsize = uint32_t(-1);
  pb->node = sinkName;
  pa_stream_set_write_callback(pb->stream, &Playback::writable, pb.get());
  pa_stream_set_moved_callback(pb->stream, &movedAway<Playback>, pb.get());
  pa_stream_set_state_callback(pb->stream, &PulseDevice::streamState, this);
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(pb->stream, sinkName.c_str(), &attr, flags, nullptr, nullptr) <
      0) {
    pa_stream_set_write_callback(pb->stream, nullptr, nullptr);
    pa_stream_set_state_callback(pb->stream, nullptr, nullptr);
    pa_stream_unref(pb->stream);
    return deviceGone;
  }
  pb->timer = pa_context_rttime_new(mCore->mContext, pa_rtclock_now() + kFeedPeriodUs,
                                    &Playback::tick, pb.get());
  mPlayback = std::move(pb);
  // The order matters: channel count and ring are stored before the running flag is released.
  // writeOutput acquires that flag first, so when it sees true it sees both of them as well.
  mOutputChannels.store(spec.channels);
  mRing.store(ring, std::memory_order_release);
  mOutputRunning.store(true, std::memory_order_release);
  return noErr;
}

// Real-time.
void PulseDevice::writeOutput(const float* interleaved, uint32_t frames)
{
  // Takes no lock, so a real-time caller cannot be held up by the main loop. Before a start and
  // after a stop the samples are simply discarded.
  if (!interleaved || !mOutputRunning.load(std::memory_order_acquire))
    return;
  OutputRing* ring = mRing.load(std::memory_order_acquire);
  if (ring)
    ring->write(interleaved, size_t(frames) * mOutputChannels.load(std::memory_order_relaxed));
}

void PulseDevice::stopOutput()
{
  // Cleared before waiting for the lock, so new writes stop at once. A write already past the
  // check still finds its ring, because rings are kept until the device goes.
  mOutputRunning.store(false, std::memory_order_release);
  LoopLock loop(mCore->mLoop);
  if (!mPlayback)
    return;
  // The timer's callback uses the Playback record, so it has to go before the record does.
  if (mPlayback->timer)
    pa_threaded_mainloop_get_api(mCore->mLoop)->time_free(mPlayback->timer);
  pa_stream_set_write_callback(mPlayback->stream, nullptr, nullptr);
  pa_stream_set_moved_callback(mPlayback->stream, nullptr, nullptr);
  pa_stream_set_state_callback(mPlayback->stream, nullptr, nullptr);
  if (pa_stream_get_state(mPlayback->stream) == PA_STREAM_READY ||
      pa_stream_get_state(mPlayback->stream) == PA_STREAM_CREATING)
    pa_stream_disconnect(mPlayback->stream);
  pa_stream_unref(mPlayback->stream);
  mPlayback.reset();
}

OSStatus PulseDevice::setHardwareGain(AudioSide side, uint32_t channel, float gain)
{
  KV_FAULT("PulseDevice::setHardwareGain");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(gain >= 0.0f && gain <= 1.0f))
    return paramErr;
  if (!mCore->connected())
    return deviceGone;
  const bool record = side == AudioSide::Record;
  LoopLock loop(mCore->mLoop);
  std::lock_guard lock(mCore->mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(record, &v, &node))
    return err;
  if (channel > node->volume.channels)
    return paramErr;
  pa_cvolume cv = node->volume;
  const pa_volume_t target = pa_sw_volume_from_linear(gain);
  // Channel 0 sets the whole node and keeps its balance: channels at 60000 and 30000 with a target
  // of 40000 become 40000 and 20000. When all are at zero there is no balance to keep, so they are
  // set alike.
  if (channel == 0) {
    if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
      pa_cvolume_set(&cv, cv.channels, target);
    else
      pa_cvolume_scale(&cv, target);
  } else {
    cv.values[channel - 1] = target;
  }
  pa_operation* op =
      record ? pa_context_set_source_volume_by_index(mCore->mContext, node->index, &cv,
                                                     &PulseCore::requestDone, mCore.get())
             : pa_context_set_sink_volume_by_index(mCore->mContext, node->index, &cv,
                                                   &PulseCore::requestDone, mCore.get());
  if (!op)
    return deviceGone;
  pa_operation_unref(op);
  (record ? mCore->mSources : mCore->mSinks)[node->index].volume = cv;
  // Posts the gain event now from the local value; the server's later echo of the same volume then
  // makes no difference.
  mCore->refresh();
  return noErr;
}

OSStatus PulseDevice::hardwareGain(AudioSide side, uint32_t channel, float* gain) const
{
  if (!gain)
    return paramErr;
  // Answers from the stored state, without asking the server. Once the connection is lost the
  // tables are empty, and sideNode reports deviceGone.
  std::lock_guard lock(mCore->mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(side == AudioSide::Record, &v, &node))
    return err;
  if (channel > node->volume.channels)
    return paramErr;
  *gain = linearGain(node->volume, channel);
  return noErr;
}

// Has the server load or unload a loopback module from this device's source to its sink. An entry
// in mLoopbacks means on, whether or not the module has loaded, and asking for the present state
// does nothing.
OSStatus PulseDevice::setPlaythrough(bool on)
{
  KV_FAULT("PulseDevice::setPlaythrough");
  if (!mCore->connected())
    return deviceGone;
  LoopLock loop(mCore->mLoop);
  {
    std::lock_guard lock(mCore->mState);
    DeviceView v;
    if (!mCore->viewOf(mUid, &v))
      return deviceGone;
    if (!mCore->infoOf(v).hardwarePlaythrough)
      return deviceCantMeetRequest;
    auto it = mCore->mLoopbacks.find(mUid);
    if (on == (it != mCore->mLoopbacks.end()))
      return noErr;
    if (on) {
      if (!quotable(v.source->name) || !quotable(v.sink->name))
        return paramErr;
      // The two dont_move arguments tie the loopback to this device, so it does not carry on with
      // another source or sink when one goes.
      const std::string args = "source=\"" + v.source->name + "\" sink=\"" + v.sink->name +
                               "\" latency_msec=20 source_dont_move=true sink_dont_move=true";
      pa_operation* op = pa_context_load_module(mCore->mContext, "module-loopback",
                                                args.c_str(), &PulseCore::moduleLoaded,
                                                mCore.get());
      if (!op)
        return deviceGone;
      pa_operation_unref(op);
      // The reply cannot overtake these two lines, since moduleLoaded runs on the main loop, whose
      // lock is held here.
      mCore->mLoopbacks[mUid] = kModulePending;
      mCore->mLoadQueue.emplace_back(mUid, true);
    } else {
      // A loaded module is unloaded by its index. One still loading has no index yet, so its queue
      // entry is marked unwanted and moduleLoaded unloads it on arrival.
      if (it->second != kModulePending)
        pa_operation_unref(
            pa_context_unload_module(mCore->mContext, it->second, nullptr, nullptr));
      else
        for (auto& q : mCore->mLoadQueue)
          if (q.first == mUid)
            q.second = false;
      mCore->mLoopbacks.erase(it);
    }
  }
  // Sent without waiting for the server; if it refuses the module, moduleLoaded sends the event
  // again.
  mCore->post(mUid, AudioDeviceEvent::Playthrough);
  return noErr;
}

// ---------------------------------------------------------------------------------------
// The backend

namespace {

class PulseBackendImpl final : public PulseAudioBackend {
public:
  explicit PulseBackendImpl(std::shared_ptr<PulseCore> core) : mCore(std::move(core)) {}
  // Devices may keep the core alive after this, so the events are stopped explicitly rather than
  // left to the core's destructor.
  ~PulseBackendImpl() override { mCore->detach(); }

  std::string name() const override { return "pulse"; }
  std::vector<AudioDeviceInfo> devices() const override { return mCore->devices(); }
  std::shared_ptr<AudioDevice> open(const std::string& uid) override
  {
    std::lock_guard lock(mCore->mState);
    // Callers that open the same uid share one device while any of them holds it. This comes
    // before the lookup, so a dead device that is still held can also be opened again.
    if (auto it = mCore->mOpen.find(uid); it != mCore->mOpen.end())
      if (auto d = it->second.lock())
        return d;
    DeviceView v;
    // A uid that is not present now and not held by anyone gives null.
    if (!mCore->viewOf(uid, &v))
      return nullptr;
    auto device = std::make_shared<PulseDevice>(mCore, uid);
    mCore->mOpen[uid] = device;
    return device;
  }
  std::string defaultDevice(AudioSide side) const override { return mCore->defaultDevice(side); }
  std::set<int> alsaCards() const override { return mCore->alsaCards(); }
  bool connected() const override { return mCore->connected(); }

private:
  std::shared_ptr<PulseCore> mCore;
};

} // namespace

std::unique_ptr<PulseAudioBackend> makePulseAudioBackend(AudioDeviceRegistry& registry,
                                                         int connectTimeoutMs)
{
  // If connecting fails, this is the last reference, and the core's destructor takes down whatever
  // had been set up.
  auto core = std::make_shared<PulseCore>(registry);
  if (!core->connect(connectTimeoutMs)) {
    // The one line for a machine without a sound server.
    KV_LOG_ERR("-[PulseAudioBackend connect] no PulseAudio server", noDeviceForChannel);
    return nullptr;
  }
  return std::make_unique<PulseBackendImpl>(std::move(core));
}

} // namespace kvdev
