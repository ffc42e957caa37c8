/*
 * Assembles a gst-launch-1.0 command line that feeds a live test picture into a PipeWire sink, and
 * runs it as a child process. The child's pid is the only state: the constructor sets it, kill()
 * clears it, and the destructor goes through kill().
 */
#include "CameraNode.h"

#include "ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <vector>

namespace kvtest {

TestCameraNode::TestCameraNode(const std::string& name, Kind kind, const std::string& description,
                               const std::string& pattern)
{
  const std::string props =
      "props,media.class=Video/Source,node.name=" + name + ",node.description=" + description;
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true"};
  if (!pattern.empty())
    args.push_back("pattern=" + pattern);
  args.push_back("!");
  if (kind == Yuy2) {
    args.insert(args.end(), {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"});
  } else {
    args.insert(args.end(), {"video/x-raw,width=640,height=480,framerate=30/1", "!", "jpegenc", "!",
                             "image/jpeg,width=640,height=480,framerate=30/1"});
  }
  args.insert(args.end(), {"!", "pipewiresink", "mode=provide", "stream-properties=" + props});
  mPid = spawnQuiet(args);
}

TestCameraNode::~TestCameraNode() { kill(); }

void TestCameraNode::kill()
{
  // A failed spawn leaves -1 here, and ::kill(-1, ...) would signal every process the caller may
  // signal.
  if (mPid <= 0)
    return;
  ::kill(mPid, SIGKILL); // abrupt, as a camera unplugged
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie.
  waitpid(mPid, &status, 0);
  mPid = -1;
}

} // namespace kvtest
