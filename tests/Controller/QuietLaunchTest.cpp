// A launch on a machine with no sound server, no PipeWire and no camera: what it prints on
// the terminal. The registries are the process's own, so the launch runs in a child
// process whose environment points every server at nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppKit/Layouts/MainWindowLayout.h"
#include "Devices/AudioDevice.h"
#include "Devices/VideoDevice.h"
#include "KVController.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChild = "KV_QUIET_LAUNCH_CHILD";

std::string slurp(const std::string& p)
{
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(QuietLaunchChild, LaunchAndListDevices)
{
  if (!std::getenv(kChild))
    GTEST_SKIP() << "only run as the child of QuietLaunch";
  KVController c;
  c.applicationDidFinishLaunching();
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return c.mainWindow() && c.mainWindow()->isVisible(); }, 20000));
  // What Add Video and Add Audio list: every backend is asked once.
  (void)kvdev::VideoDeviceRegistry::instance().devices();
  (void)kvdev::AudioDeviceRegistry::instance().devices();
  QCoreApplication::processEvents();
}

TEST(QuietLaunch, NoServerIsNoErrorAndSaysSoOnce)
{
  kvtest::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                          (home / ".config").string() + "' XDG_DATA_HOME='" +
                          (home / ".local/share").string() + "' XDG_RUNTIME_DIR='" +
                          runtime.string() + "' PIPEWIRE_RUNTIME_DIR='" + runtime.string() +
                          "' PULSE_SERVER='unix:" + (runtime / "no-pulse").string() +
                          "' PIPEWIRE_REMOTE='" + (runtime / "no-pipewire").string() + "' " +
                          kChild + "=1 '" + self + "' --gtest_filter=QuietLaunchChild.* > '" +
                          dir.file("out") + "' 2> '" + dir.file("err") + "'";
  const int status = std::system(cmd.c_str());
  const std::string out = slurp(dir.file("out"));
  const std::string err = slurp(dir.file("err"));
  ASSERT_EQ(status, 0) << out << err;
  ASSERT_NE(out.find("[       OK ] QuietLaunchChild.LaunchAndListDevices"), std::string::npos)
      << out;
  // Nothing here is a fault: no error line at all.
  EXPECT_EQ(kvtest::countLines(err, "### Err"), 0) << err;
  // Each absent server is said once, as information.
  EXPECT_EQ(kvtest::countLines(err, "-[PulseAudioBackend connect] info: no PulseAudio server"), 1)
      << err;
  EXPECT_EQ(kvtest::countLines(err, "-[PipeWireVideoBackend connect] info: no PipeWire server"), 1)
      << err;
}

} // namespace
