#pragma once
// A PipeWire camera node provided by gst-launch-1.0 (on the test PipeWire server the
// environment names); killed, and so removed as an unplugged camera is, on demand or at the
// end of its scope.
#include <sys/types.h>

#include <string>

namespace kvtest {

class TestCameraNode {
public:
  enum Kind { Yuy2, Mjpeg }; // 640 x 480 at 30 frames a second
  // `pattern` is a videotestsrc pattern ("ball"), empty for its default.
  explicit TestCameraNode(const std::string& name, Kind kind = Yuy2,
                          const std::string& description = "KestrovaTestCamera",
                          const std::string& pattern = "");
  ~TestCameraNode();
  TestCameraNode(const TestCameraNode&) = delete;
  TestCameraNode& operator=(const TestCameraNode&) = delete;
  bool running() const { return mPid > 0; }
  void kill();

private:
  pid_t mPid = -1;
};

} // namespace kvtest
