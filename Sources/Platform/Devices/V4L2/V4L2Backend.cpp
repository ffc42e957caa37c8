// V4L2: the backend, the video* nodes of a folder watched with inotify.
// Constructed and asked (devices, open) on any thread; the watcher thread probes nodes that
// come and go and posts their events through the notifier.
#include "Devices/V4L2/V4L2Internal.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "Base/ErrorLog.h"

namespace kvdev {
using namespace v4l2;

namespace {

// Accepts "video" followed by one or more digits: video0 passes, while video and video0a do not.
bool isVideoNodeName(std::string_view name)
{
  if (name.size() <= 5 || name.substr(0, 5) != "video")
    return false;
  return std::all_of(name.begin() + 5, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Expects a path whose last part passed isVideoNodeName. Adding 6 skips the slash and "video", so
// /dev/video12 gives 12. A number too large for int leaves 0.
int nodeNumber(const std::string& path)
{
  const auto slash = path.rfind('/');
  int n = 0;
  std::from_chars(path.data() + slash + 6, path.data() + path.size(), n);
  return n;
}

// The constructor fills mState on the calling thread, and from then on the watcher keeps it
// current. devices() and the lookup in open() answer from that state without querying the nodes
// again.
class V4L2VideoBackend final : public VideoDeviceBackend {
public:
  V4L2VideoBackend(std::string folder, V4L2Query query)
      : mState(std::make_shared<V4L2State>()), mQuery(std::move(query))
  {
    mState->folder = std::move(folder);
    // Watch first, then look: a node that appears in between is still seen.
    const bool watching = watchFolder();
    scan();
    // Without a watch the list stays as the scan found it.
    if (watching)
      mWatcher = std::thread([this] { watch(); });
  }
  ~V4L2VideoBackend() override
  {
    // The event wakes the watcher from its endless poll. It has to be joined before the
    // descriptors and the state it uses are destroyed.
    if (mStopEvent) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(mStopEvent.get(), &one, sizeof(one));
    }
    if (mWatcher.joinable())
      mWatcher.join();
  }

  std::string name() const override { return "v4l2"; }
  std::vector<VideoDeviceInfo> devices() const override { return mState->snapshot(); }
  std::shared_ptr<VideoDevice> open(const std::string& uid) override
  {
    if (!mState->find(uid))
      return nullptr;
    return openV4L2Camera(mState, uid);
  }

private:
  void scan()
  {
    std::vector<std::string> paths;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(mState->folder, ec))
      if (isVideoNodeName(e.path().filename().string()))
        paths.push_back(e.path().string());
    // Compares numbers, not text, so video2 comes before video10.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return nodeNumber(a) < nodeNumber(b);
    });
    // Nodes found at the start are listed without an event.
    for (const auto& p : paths)
      probe(p, false);
    if (mState->snapshot().empty())
      KV_LOG_INFO("-[V4L2VideoBackend scan]",
                  "no camera now; one plugged in later is listed when it comes");
  }

  void probe(const std::string& path, bool announce)
  {
    V4L2DeviceDescription d;
    if (mQuery(path, &d) != noErr)
      return; // not a camera, or not ready yet (its permissions come a moment later)
    auto info = videoDeviceFromV4L2(d);
    if (!info)
      return;
    // Copied first, because info is moved from on the next line and the event still needs the uid.
    const std::string uid = info->uid;
    const auto event = mState->upsert(std::move(*info));
    if (announce && event)
      mState->notifier.post(uid, *event);
  }

  bool watchFolder()
  {
    mInotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    mStopEvent = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // IN_ATTRIB matters as much as IN_CREATE: a node whose first probe failed for lack of
    // permissions is probed again when they change.
    if (!mInotify || !mStopEvent ||
        ::inotify_add_watch(mInotify.get(), mState->folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      KV_LOG_ERR("-[V4L2VideoBackend watchFolder]", v4l2Status(errno));
      return false;
    }
    return true;
  }

  // Watcher thread.
  void watch()
  {
    // Aligned because its bytes are read in place as inotify_event records.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{mInotify.get(), POLLIN, 0}, {mStopEvent.get(), POLLIN, 0}};
      // A stop request wins over folder events that are waiting at the same time.
      if (pollRetry(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
        return;
      const ssize_t n = ::read(mInotify.get(), buf, sizeof(buf));
      if (n <= 0)
        continue;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: a header plus len bytes of padded name. Stepping on here lets
        // the continue below move to the next record.
        at += ssize_t(sizeof(inotify_event) + ev->len);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF))
          return; // the folder itself went
        // An event without a name concerns the folder itself, not a node in it.
        if (ev->len == 0 || !isVideoNodeName(ev->name))
          continue;
        const std::string path = mState->folder + "/" + ev->name;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          // A node that is gone cannot be queried, so its uid is rebuilt from the path. Died is
          // posted only if markGone reports a change.
          const std::string uid = kUidPrefix + path;
          if (mState->markGone(uid))
            mState->notifier.post(uid, VideoDeviceEvent::Died);
        } else {
          probe(path, true);
        }
      }
    }
  }

  std::shared_ptr<V4L2State> mState;
  // Used by the scan and then by the watcher, never by both at once, since the thread starts after
  // the scan.
  const V4L2Query mQuery;
  // watcher thread (set up before it starts)
  Fd mInotify;
  Fd mStopEvent;
  std::thread mWatcher;
};

} // namespace

std::unique_ptr<VideoDeviceBackend> makeV4L2VideoBackend(const std::string& folder, V4L2Query query)
{
  return std::make_unique<V4L2VideoBackend>(folder, std::move(query));
}

} // namespace kvdev
