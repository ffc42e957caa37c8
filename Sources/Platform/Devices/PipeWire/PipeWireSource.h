#pragma once
// Capture from one PipeWire camera node: a pw_stream linked to the node by name, the
// format negotiated (bounded in time), each frame handed on from the loop thread.
// Internal to the PipeWire backend.
//
// Threads: startCapture and stopCapture on the caller's (main) thread, under the
// connection's loop lock; the stream callbacks, and so the frame proc, on the loop thread.
#include <memory>
#include <string>
#include <vector>

#include "Devices/PipeWire/PipeWireMonitor.h"

namespace kvdev {
struct PipeWireFormatRow;
}

namespace kvdev::pipewire {

class PipeWireCameraDevice final : public VideoDevice {
public:
  PipeWireCameraDevice(std::shared_ptr<Connection> conn, std::string name)
      : mConn(std::move(conn)), mName(std::move(name))
  {
  }
  ~PipeWireCameraDevice() override;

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
    bool parked = false;         // stopped, still linked: frames are let go
    bool linked = false;         // negotiated and counted on its node (Connection::captureBegins)
    std::vector<uint8_t> format; // the EnumFormat asked for, to link again with
    // The stall watch: a producer that drives itself may wait for a buffer that comes back
    // only in a cycle it has to start, and then never delivers again (a consumer that fell
    // behind on a busy machine, or one unlinked while holding buffers). Linking again,
    // with the node suspended in between, gives it new buffers.
    spa_source* watch = nullptr;
    int64_t lastBufferNs = 0; // when the last buffer came (or the link was made)
    int64_t stallNs = 0;      // the silence after which the node is restarted; doubles
    bool loggedStall = false;
    uint64_t sequence = 0;
    std::vector<uint8_t> repack;
  };
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onProcess(void* data);
  static void onWatch(void* data, uint64_t expirations);
  void destroyCapture(); // loop locked
  // Loop locked: a new stream for `cap`, linked to the node by name (pw_stream_connect's
  // result). cap.stream stays null when none could be made.
  int connectStream(Capture& cap);
  // Loop locked: takes over the parked capture when it runs in `want` at `rate`.
  bool resumeParked(const VideoFormat& want, double rate, VideoFrameProc& proc);

  // startCapture's steps, in order: the format chosen; the parked capture taken over when
  // it has it (else let go); for a new one the format asked for, the stream linked and
  // negotiated; then its stall watch started. Main thread; the last two lock the loop.
  static OSStatus chooseFormat(const VideoDeviceInfo& dev, const VideoCaptureRequest& request,
                               VideoFormat* want, bool* picked);
  bool takeOverParked(const VideoFormat& want, double rate, bool picked, VideoFrameProc& proc,
                      VideoFormat* got);
  static void askFormat(Capture& cap, const PipeWireFormatRow& row, const VideoFormat& want,
                        double rate);
  OSStatus linkAndNegotiate(std::unique_ptr<Capture> cap, double rate, VideoFormat* got);
  void startWatch(); // loop locked

  std::shared_ptr<Connection> mConn;
  std::string mName;
  // main thread; the loop thread reads *mCapture under the loop lock
  std::unique_ptr<Capture> mCapture;
};

} // namespace kvdev::pipewire
