/*
 * Keeps one process-wide list of effect components and answers searches, descriptions and requests
 * for new units from it. FindNextComponent, registerAudioComponent and audioComponentsLeftOut fill
 * the list on first use through audioComponentsLoad, while GetComponentInfo and OpenComponent go
 * straight to the entry they are handed. A Component is the address of a list node, so it stays
 * good until unregisterAudioComponent erases that node.
 */
#include "AudioComponents.h"

#include <algorithm>
#include <list>

#include "BuiltinEffects.h"
#include "LadspaHost.h"
#include "Base/FaultSwitch.h"

class AudioComponentEntry {
public:
  ComponentDescription description;
  std::string name;
  AudioUnitFactory factory;
};

namespace {

// Main thread. A list, so that a Component stays valid while others are added or taken out.
std::list<AudioComponentEntry>& components()
{
  static std::list<AudioComponentEntry> list;
  return list;
}
bool gLoaded = false;
std::vector<std::string> gLeftOut; // main thread

// With a mask of 4, flags 5 and 6 agree because both reduce to 4; a mask of 0 reduces both sides
// to 0, so flags then exclude nothing.
bool matches(const ComponentDescription& c, const ComponentDescription& want)
{
  return (!want.componentType || want.componentType == c.componentType) &&
         (!want.componentSubType || want.componentSubType == c.componentSubType) &&
         (!want.componentManufacturer || want.componentManufacturer == c.componentManufacturer) &&
         ((c.componentFlags & want.componentFlagsMask) ==
          (want.componentFlags & want.componentFlagsMask));
}

} // namespace

void audioComponentsLoad()
{
  if (gLoaded)
    return;
  // Set before the work starts, so a second call returns at once, even one made while the list is
  // being filled.
  gLoaded = true;
  auto& list = components();
  auto at = list.begin(); // built-ins and plugins go before anything a test added
  for (auto& b : builtinEffects()) {
    ComponentDescription d;
    d.componentType = kAudioUnitType_Effect;
    d.componentSubType = b.subType;
    d.componentManufacturer = kKestrovaManufacturer;
    // Inserting before the same iterator keeps loop order, since a list insert leaves it valid:
    // built-ins A and B, then plugin C, end up as A, B, C.
    list.insert(at, {d, b.name, b.factory});
  }
  std::vector<ladspa::LeftOutLibrary> leftOut;
  for (auto& c : ladspa::scan(ladspa::searchFolders(), ladspa::probeHelperPath(), &leftOut))
    list.insert(at, {c.description, std::move(c.name), std::move(c.factory)});
  for (auto& l : leftOut) {
    if (l.path.empty())
      gLeftOut.push_back("No LADSPA plugin is offered: " + l.reason + ".");
    else
      gLeftOut.push_back("The plugin library \"" + l.path + "\" was left out: " + l.reason + ".");
  }
}

const std::vector<std::string>& audioComponentsLeftOut()
{
  audioComponentsLoad();
  return gLeftOut;
}

Component FindNextComponent(Component previous, const ComponentDescription* looking)
{
  audioComponentsLoad();
  auto& list = components();
  auto it = list.begin();
  if (previous) {
    // Compares addresses only, so a Component already taken out is not dereferenced; the search
    // then ends with null.
    it = std::find_if(list.begin(), list.end(),
                      [&](const AudioComponentEntry& e) { return &e == previous; });
    if (it == list.end())
      return nullptr;
    ++it;
  }
  const ComponentDescription any;
  for (; it != list.end(); ++it)
    if (matches(it->description, looking ? *looking : any))
      return &*it;
  return nullptr;
}

OSErr GetComponentInfo(Component c, ComponentDescription* description, Handle name, Handle, Handle)
{
  KV_FAULT("GetComponentInfo", c ? c->description.componentSubType : 0);
  if (!c)
    return OSErr(invalidComponentID);
  if (description)
    *description = c->description;
  if (name) {
    // The length must fit the one byte in front, so longer names are cut at 255 bytes; "Echo"
    // becomes a 5-byte handle starting with 4.
    const size_t n = std::min<size_t>(c->name.size(), 255);
    if (SetHandleSize(name, n + 1) != 0)
      return OSErr(memFullErr);
    auto bytes = HandleBytes(name);
    bytes[0] = uint8_t(n);
    std::copy_n(c->name.begin(), n, bytes.begin() + 1);
  }
  return 0;
}

OSErr OpenComponent(Component c, AudioUnit* unit)
{
  if (!unit)
    return OSErr(paramErr);
  *unit = nullptr;
  KV_FAULT("OpenComponent", c ? c->description.componentSubType : 0);
  if (!c || !c->factory)
    return OSErr(invalidComponentID);
  // *unit was cleared above, so a failed open leaves the caller with null; on success release()
  // hands ownership over.
  auto made = c->factory();
  if (!made)
    return OSErr(couldntGetRequiredComponent);
  *unit = made.release();
  return 0;
}

Component registerAudioComponent(const ComponentDescription& description, std::string name,
                                 AudioUnitFactory factory)
{
  audioComponentsLoad();
  auto& list = components();
  list.push_back({description, std::move(name), std::move(factory)});
  return &list.back();
}

void unregisterAudioComponent(Component c)
{
  components().remove_if([&](const AudioComponentEntry& e) { return &e == c; });
}
