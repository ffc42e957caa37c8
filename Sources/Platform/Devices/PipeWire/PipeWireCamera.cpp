// The PipeWire camera backend: the connection's inventory as the device list, a capture
// source per opened node.
#include "Devices/PipeWire/PipeWireCamera.h"

#include <cstring>

#include "Base/ErrorLog.h"
#include "Devices/PipeWire/PipeWireMonitor.h"
#include "Devices/PipeWire/PipeWireSource.h"

namespace kvdev {
namespace {

using namespace pipewire;

// Puts one shared connection behind the backend interface: the factory builds the backend only
// once the connection is up, and open() turns a uid back into a node name and hands the device the
// same connection.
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
      // The loop thread adds nodes and sets their listed flag under this mutex. A node is listed
      // once its formats are in, so an earlier open gets null; one that died stays listed and can
      // still be opened.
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

std::unique_ptr<VideoDeviceBackend> makePipeWireVideoBackend()
{
  auto conn = std::make_shared<Connection>();
  // Also false when the server answers but the first inventory runs past its deadline.
  if (!conn->connect()) {
    KV_LOG_INFO("-[PipeWireVideoBackend connect]", "no PipeWire server");
    return nullptr;
  }
  if (conn->devices().empty())
    KV_LOG_INFO("-[PipeWireVideoBackend inventory]", "no PipeWire camera now"); // may come later
  return std::make_unique<PipeWireVideoBackend>(std::move(conn));
}

} // namespace kvdev
