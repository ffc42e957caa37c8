#pragma once
// What the plugin probe (the kestrova-ladspa-probe helper, run as a child process) tells
// of each LADSPA library, one record a line, tab-separated:
//   L <path>                                    the library is being opened
//   P <index> <unique id> <properties> <port count> <instantiated 0|1> <label> <name>
//   p <port> <port descriptor> <hint descriptor> <lower bound> <upper bound> <name>
//   E                                           the library was probed to its end
// A library with an L line and no E line took the probe down. The text comes from code
// we do not control, so the reader trusts nothing: counts are capped, numbers checked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ladspa {

inline constexpr uint32_t kMaxPorts = 256;        // more: the plugin is left out
inline constexpr uint32_t kMaxPluginsPerLibrary = 4096;
inline constexpr size_t kMaxNameBytes = 255;

struct PortRecord {
  uint32_t descriptor = 0;
  uint32_t hints = 0;
  float lower = 0;
  float upper = 0;
  std::string name;
};
struct PluginRecord {
  uint32_t index = 0;
  uint64_t uniqueId = 0;
  uint32_t properties = 0;
  uint64_t portCount = 0;
  bool instantiated = false;
  std::string label;
  std::string name;
  std::vector<PortRecord> ports;
};
struct LibraryRecord {
  std::string path;
  bool finished = false;  // the E line came
  std::vector<PluginRecord> plugins;
};

// Reads the probe's output; records past the caps, or malformed lines, are skipped.
std::vector<LibraryRecord> parseProbeOutput(std::string_view text);

// Probes the libraries in child processes (the helper at `helper`): after a crash the
// probe goes on with the libraries after the one that crashed, which is reported as
// not finished. Main thread; waits at most `timeoutMs` in all.
std::vector<LibraryRecord> probeLibraries(const std::string& helper,
                                          const std::vector<std::string>& libraries,
                                          int timeoutMs = 20000);

} // namespace ladspa
