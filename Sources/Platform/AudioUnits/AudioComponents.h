#pragma once
// The effect components: the built-in effects, then the LADSPA plugins that fit, listed
// once and in that order. FindNextComponent walks the list; OpenComponent makes a unit.
//
// Threads: main thread only. The first call lists the components: it probes the LADSPA
// plugins in a child process (a library that crashes on loading takes only the probe
// down) and loads those that passed. The grabber is stopped while effects are added, so
// this never happens during a run; audioComponentsLoad() does it ahead of time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AudioUnit.h"
#include "Base/Handles.h"

struct ComponentDescription {
  OSType componentType = 0;
  OSType componentSubType = 0;
  OSType componentManufacturer = 0;
  uint32_t componentFlags = 0;
  uint32_t componentFlagsMask = 0;
};

class AudioComponentEntry;
using Component = AudioComponentEntry*;

inline constexpr OSType kKestrovaManufacturer = fourcc("Kstr");
inline constexpr OSType kLadspaManufacturer = fourcc("LDSP");

// The next component after `previous` (null: from the start) whose description matches:
// the zero fields of `looking` match anything; flags are compared under the mask.
Component FindNextComponent(Component previous, const ComponentDescription* looking);
// The component's description, and its name as a length-prefixed string into `name`
// (when given). Info and icon are not kept: their handles are left alone.
OSErr GetComponentInfo(Component c, ComponentDescription* description, Handle name, Handle info,
                       Handle icon);
// A new unit of the component (not initialised). The caller closes it with CloseComponent.
OSErr OpenComponent(Component c, AudioUnit* unit);

// Lists the components now (probing the plugins) if that was not done yet.
void audioComponentsLoad();
// One sentence for the user per plugin library left out whole, and why (main thread).
const std::vector<std::string>& audioComponentsLeftOut();

// Adds a component at the end of the list (tests use it for units of their own). Main
// thread. Returns the component.
using AudioUnitFactory = std::function<std::unique_ptr<AudioUnitRecord>()>;
Component registerAudioComponent(const ComponentDescription& description, std::string name,
                                 AudioUnitFactory factory);
// Takes a component registered that way out of the list again.
void unregisterAudioComponent(Component c);
