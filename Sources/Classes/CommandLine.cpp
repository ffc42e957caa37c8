/*
 * Answers the terminal options by printing to standard output, without making any widget.
 * commandLineWantsNoWindow() only scans for a known option, so it can run before an application
 * object exists; answerCommandLine() then prints the first option it meets and returns 0, or -1
 * when there is none. The effect list comes from walking the registered components and asking each
 * for its description and name.
 */
#include "CommandLine.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "AppKit/System.h"
#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"

namespace {

// The same strings are compared again in answerCommandLine(). An option added only here would be
// taken as needing no window and then answered with -1.
const char* const kOptions[] = {"--version", "--list-effects", "--help"};

std::string found(const std::string& path) { return path.empty() ? "not found" : path; }

std::string componentName(Component c, ComponentDescription* d)
{
  HandleOwner name(NewHandle(0));
  if (!name.get() || GetComponentInfo(c, d, name.get(), nullptr, nullptr) != 0)
    return {};
  auto bytes = HandleBytes(name.get());
  if (bytes.empty())
    return {};
  // The name is a length byte followed by its characters. The length is cut to the bytes present:
  // a first byte of 10 in a 6-byte handle gives 5 characters. The empty check above keeps size() -
  // 1 from wrapping.
  const size_t n = std::min<size_t>(bytes[0], bytes.size() - 1);
  return std::string(reinterpret_cast<const char*>(bytes.data() + 1), n);
}

void listEffects()
{
  std::printf("plugin probe: %s\n", found(ladspa::probeHelperPath()).c_str());
  // Zero fields match any value, so the search is by type alone.
  const ComponentDescription looking{kAudioUnitType_Effect, 0, 0, 0, 0};
  for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking)) {
    ComponentDescription d;
    const std::string name = componentName(c, &d);
    if (name.empty())
      continue;
    std::printf("%s\t%s\n", d.componentManufacturer == kLadspaManufacturer ? "LADSPA" : "built-in",
                name.c_str());
  }
  for (const auto& why : audioComponentsLeftOut())
    std::printf("left out\t%s\n", why.c_str());
}

} // namespace

bool commandLineWantsNoWindow(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i)
    for (const char* o : kOptions)
      if (std::strcmp(argv[i], o) == 0)
        return true;
  return false;
}

int answerCommandLine(int argc, char** argv)
{
  // Starts past the program name. Arguments that match no option are skipped, so "x --help" still
  // prints the help.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("Kestrova %s\n", qPrintable(QCoreApplication::applicationVersion()));
      std::printf("users guide: %s\n",
                  found(appkit::bundleResourcePath("Kestrova Users Guide", "pdf")).c_str());
      std::printf("plugin probe: %s\n", found(ladspa::probeHelperPath()).c_str());
      return 0;
    }
    if (arg == "--list-effects") {
      listEffects();
      return 0;
    }
    if (arg == "--help") {
      std::printf("Usage: Kestrova [--version | --list-effects | --help]\n"
                  "Without an option, opens the recorder's window.\n"
                  "  --version       the version, and where the users guide and the plugin\n"
                  "                  probe were found\n"
                  "  --list-effects  the effects a track can use, LADSPA plugins among them\n"
                  "                  (searched in LADSPA_PATH, else the usual folders), and\n"
                  "                  the plugin libraries left out and why\n");
      return 0;
    }
  }
  return -1;
}
