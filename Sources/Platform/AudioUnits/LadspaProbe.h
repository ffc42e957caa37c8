#pragma once
// What the plugin probe (the kestrova-ladspa-probe helper, run as a child process) tells
// of each LADSPA library, one record a line, tab-separated:
//   L <path>                                    the library is being opened
//   P <index> <unique id> <properties> <port count> <instantiated 0|1> <label> <name>
//   p <port> <port descriptor> <hint descriptor> <lower bound> <upper bound> <name>
//   M                                           the library was refused memory
//   E                                           the library was probed to its end
// A library with an L line and no E line took the probe down, or was stopped for taking
// too long. The text comes from code we do not control, so the reader trusts nothing:
// counts are capped, numbers checked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ladspa {

inline constexpr uint32_t kMaxPorts = 256; // more: the plugin is left out
inline constexpr uint32_t kMaxPluginsPerLibrary = 4096;
inline constexpr size_t kMaxNameBytes = 255;
// Each library has this long to load and run its plugins once; then the probe is stopped
// and goes on with the next library.
inline constexpr int kLibraryDeadlineMs = 3000;
// The probe's address space: a library that asks for more is left out (it would ask for
// it again inside the program).
inline constexpr uint64_t kProbeMemoryBytes = uint64_t(1) << 30;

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
  bool finished = false;      // the E line came
  bool refusedMemory = false; // an M line came
  std::vector<PluginRecord> plugins;
  // Why the whole library is left out, as a clause for the user ("it crashed while being
  // probed"); empty when its plugins are judged one by one.
  std::string leftOut;
};

// Reads the probe's output; records past the caps, or malformed lines, are skipped.
std::vector<LibraryRecord> parseProbeOutput(std::string_view text);

// Probes the libraries in child processes (the helper at `helper`), each with its own
// deadline: after a crash, a library that took longer than `deadlineMs` or one refused
// memory (the helper's address space is `memoryBytes`), the probe goes on with the
// libraries after it, and that one is left out with the reason. Main thread; waits at
// most `deadlineMs` for any one library.
std::vector<LibraryRecord> probeLibraries(const std::string& helper,
                                          const std::vector<std::string>& libraries,
                                          int deadlineMs = kLibraryDeadlineMs,
                                          uint64_t memoryBytes = kProbeMemoryBytes);

} // namespace ladspa
