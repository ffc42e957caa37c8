/*
 * Keeps a list of component factories, makes and destroys instances through it, and passes
 * property calls on to an instance. EnterMovies puts the built-in types in the list, so it has to
 * run before OpenADefaultComponent can find them. The QT functions check their arguments and then
 * call the instance's virtual method, whose base version refuses the property. The list and the
 * entered flag have no lock, so registering and opening must stay on one thread.
 */
#include "Components.h"

#include <mutex>
#include <vector>

#include "FaultSwitch.h"

// The base versions leave the caller's output values untouched, so those mean nothing after this
// error.
OSStatus ComponentInstanceRecord::getPropertyInfo(ComponentPropertyClass, ComponentPropertyID,
                                                  OSType*, ByteCount*, uint32_t*)
{
  return kAudioUnknownPropertyErr;
}
OSStatus ComponentInstanceRecord::getProperty(ComponentPropertyClass, ComponentPropertyID,
                                              ByteCount, void*, ByteCount*)
{
  return kAudioUnknownPropertyErr;
}
OSStatus ComponentInstanceRecord::setProperty(ComponentPropertyClass, ComponentPropertyID,
                                              ByteCount, const void*)
{
  return kAudioUnknownPropertyErr;
}
OSStatus ComponentInstanceRecord::addPropertyListener(ComponentPropertyClass, ComponentPropertyID,
                                                      QTComponentPropertyListenerProc, void*)
{
  return kAudioUnknownPropertyErr;
}
OSStatus ComponentInstanceRecord::removePropertyListener(ComponentPropertyClass,
                                                         ComponentPropertyID,
                                                         QTComponentPropertyListenerProc, void*)
{
  return kAudioUnknownPropertyErr;
}

namespace {
struct Registration {
  OSType type;
  OSType subType;
  ComponentFactory factory;
};
std::vector<Registration>& registry()
{
  // Built on the first call, so a registration made during static initialization already finds a
  // constructed list.
  static std::vector<Registration> r;
  return r;
}
bool gEntered = false;
} // namespace

void registerBuiltinComponents(); // SequenceGrabber.cpp

OSErr EnterMovies()
{
  KV_FAULT("EnterMovies");
  if (!gEntered) {
    // Set before registering, so a nested or repeated call returns 0 without adding the built-in
    // types twice.
    gEntered = true;
    registerBuiltinComponents();
  }
  return 0;
}

bool moviesEntered() { return gEntered; }

// Appends without looking for duplicates: if the same type and subtype are registered twice, the
// earlier factory keeps being chosen.
void registerComponent(OSType componentType, OSType componentSubType, ComponentFactory factory)
{
  registry().push_back({componentType, componentSubType, std::move(factory)});
}

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType,
                            ComponentInstance* instance)
{
  KV_FAULT("OpenADefaultComponent", componentType, componentSubType);
  if (!instance)
    return OSErr(paramErr);
  *instance = nullptr;
  // Registration order decides. With subtypes 1 and 2 registered in that order for one type,
  // asking for 0 opens subtype 1 and asking for 2 skips to the second. A factory must not register
  // components itself, since growing the vector would move the entries under this loop.
  for (auto& r : registry()) {
    if (r.type == componentType && (componentSubType == 0 || r.subType == componentSubType)) {
      auto made = r.factory();
      // A matching factory that gives null ends the search; later matches are not tried, and the
      // caller's pointer stays null.
      if (!made)
        return OSErr(couldntGetRequiredComponent);
      *instance = made.release();
      return 0;
    }
  }
  return OSErr(invalidComponentID);
}

OSErr CloseComponent(ComponentInstance instance)
{
  if (!instance)
    return OSErr(badComponentInstance);
  delete instance;
  return 0;
}

OSStatus QTGetComponentPropertyInfo(ComponentInstance c, ComponentPropertyClass cls,
                                    ComponentPropertyID id, OSType* type, ByteCount* size,
                                    uint32_t* flags)
{
  KV_FAULT("QTGetComponentPropertyInfo", cls, id);
  if (!c)
    return badComponentInstance;
  // The output pointers go on unchecked, so an override must decide for itself what a null one
  // means.
  return c->getPropertyInfo(cls, id, type, size, flags);
}

OSStatus QTGetComponentProperty(ComponentInstance c, ComponentPropertyClass cls,
                                ComponentPropertyID id, ByteCount size, void* address,
                                ByteCount* sizeUsed)
{
  KV_FAULT("QTGetComponentProperty", cls, id);
  if (!c)
    return badComponentInstance;
  if (!address)
    return paramErr;
  return c->getProperty(cls, id, size, address, sizeUsed);
}

OSStatus QTSetComponentProperty(ComponentInstance c, ComponentPropertyClass cls,
                                ComponentPropertyID id, ByteCount size, const void* address)
{
  KV_FAULT("QTSetComponentProperty", cls, id);
  if (!c)
    return badComponentInstance;
  // Size 0 with no data is how a variable-size value is cleared.
  if (!address && size)
    return paramErr;
  // The address can be null here, but only with size 0, so an override must check the size before
  // reading.
  return c->setProperty(cls, id, size, address);
}

OSStatus QTAddComponentPropertyListener(ComponentInstance c, ComponentPropertyClass cls,
                                        ComponentPropertyID id,
                                        QTComponentPropertyListenerProc proc, void* userData)
{
  KV_FAULT("QTAddComponentPropertyListener", cls, id);
  if (!c)
    return badComponentInstance;
  if (!proc)
    return paramErr;
  return c->addPropertyListener(cls, id, proc, userData);
}

OSStatus QTRemoveComponentPropertyListener(ComponentInstance c, ComponentPropertyClass cls,
                                           ComponentPropertyID id,
                                           QTComponentPropertyListenerProc proc, void* userData)
{
  if (!c)
    return badComponentInstance;
  return c->removePropertyListener(cls, id, proc, userData);
}
