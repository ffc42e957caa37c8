#pragma once
// LADSPA plugins as effect components. A plugin fits when it has exactly one audio input
// and one audio output (it is instantiated once per channel) and sound control ports;
// the others are left out with one system-log line each. Control inputs become the unit's
// parameters, in port order.
//
// Main thread only. Libraries are probed in the helper process first; only those that
// passed are loaded here, and are never unloaded.
#include <string>
#include <vector>

#include "AudioComponents.h"
#include "LadspaProbe.h"

namespace ladspa {

// The folders searched: LADSPA_PATH (colon-separated) when set, else the usual ones.
std::vector<std::string> searchFolders();
// The plugin libraries (*.so) of those folders, each once, folder by folder, by name.
std::vector<std::string> librariesIn(const std::vector<std::string>& folders);
// Where the probe helper is: where it is installed (libexec/kestrova, found from the
// program's folder), else beside the running program or one folder up (a build tree).
// Empty if absent.
std::string probeHelperPath();

// The stable subtype of a plugin: "L" then its unique id in three base-62 digits.
OSType subtypeForUniqueId(uint64_t uniqueId);

// A plugin that fits, as the probe described it.
struct FittingPlugin {
  std::string path;
  uint32_t index = 0;
  uint64_t uniqueId = 0;
  OSType subType = 0;
  std::string name;
  uint32_t portCount = 0;
  uint32_t audioIn = 0, audioOut = 0;
  std::vector<uint32_t> controlPorts; // the parameters' ports, in order
  std::vector<AudioUnitParameterInfo> parameters;
};
// The plugins of the probed libraries that fit; every one left out gets one log line.
std::vector<FittingPlugin> fittingPlugins(const std::vector<LibraryRecord>& libraries);

struct ScannedComponent {
  ComponentDescription description;
  std::string name;
  AudioUnitFactory factory;
};
// A library none of whose plugins is offered, and why (a clause: "it crashed while being
// probed"); the path is empty when no library could be probed at all.
struct LeftOutLibrary {
  std::string path;
  std::string reason;
};
// Probes and loads the plugins of `folders` with the helper; the components of those
// that fit and load. The libraries left out whole are added to `leftOut` when given.
std::vector<ScannedComponent> scan(const std::vector<std::string>& folders,
                                   const std::string& helper,
                                   std::vector<LeftOutLibrary>* leftOut = nullptr);

} // namespace ladspa
