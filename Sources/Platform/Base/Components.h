#pragma once
// Components: the grabber, its channels and effect units are component instances opened by
// type and subtype. Every instance answers the component-property calls; the base answers
// "unknown property" for everything.
//
// Threads: opening and closing components is main-thread work. Property calls may come from
// any thread; each component says in its own header which of its properties are safe where.
#include <cstdint>
#include <functional>
#include <memory>

#include "FourCC.h"
#include "Status.h"

using ComponentPropertyClass = OSType;
using ComponentPropertyID = OSType;
using ByteCount = uint32_t;

// Property flags returned by QTGetComponentPropertyInfo.
inline constexpr uint32_t kComponentPropertyFlagCanSetLater = 1;
inline constexpr uint32_t kComponentPropertyFlagCanSetNow = 2;
inline constexpr uint32_t kComponentPropertyFlagCanGetLater = 4;
inline constexpr uint32_t kComponentPropertyFlagCanGetNow = 8;
inline constexpr uint32_t kComponentPropertyFlagGetBufferMustBeInitialized = 0x10;
inline constexpr uint32_t kComponentPropertyFlagValueMustBeReleased = 0x20;
inline constexpr uint32_t kComponentPropertyFlagValueIsCFTypeRef = 0x40;
inline constexpr uint32_t kComponentPropertyFlagGetBufferIsCFTypeRef = 0x80;
inline constexpr uint32_t kComponentPropertyFlagWillNotifyListeners = 0x100;

class ComponentInstanceRecord;
using ComponentInstance = ComponentInstanceRecord*;

// Called on the thread that changed the property.
using QTComponentPropertyListenerProc = void (*)(ComponentInstance component,
                                                 ComponentPropertyClass propClass,
                                                 ComponentPropertyID propID, void* userData);

class ComponentInstanceRecord {
public:
  virtual ~ComponentInstanceRecord() = default;
  virtual OSType componentType() const = 0;
  virtual OSType componentSubType() const { return 0; }

  virtual OSStatus getPropertyInfo(ComponentPropertyClass cls, ComponentPropertyID id, OSType* type,
                                   ByteCount* size, uint32_t* flags);
  virtual OSStatus getProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                               void* address, ByteCount* sizeUsed);
  virtual OSStatus setProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                               const void* address);
  virtual OSStatus addPropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                                       QTComponentPropertyListenerProc proc, void* userData);
  virtual OSStatus removePropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                                          QTComponentPropertyListenerProc proc, void* userData);
};

// Movie services: once, before any grabber.
OSErr EnterMovies();
bool moviesEntered();

// Opens an instance of the first registered component of that type (and subtype, 0 for
// any). The caller owns it and gives it back with CloseComponent.
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType,
                            ComponentInstance* instance);
OSErr CloseComponent(ComponentInstance instance);

using ComponentFactory = std::function<std::unique_ptr<ComponentInstanceRecord>()>;
// Main thread, before use: makes a component type available to OpenADefaultComponent.
void registerComponent(OSType componentType, OSType componentSubType, ComponentFactory factory);

OSStatus QTGetComponentPropertyInfo(ComponentInstance component, ComponentPropertyClass cls,
                                    ComponentPropertyID id, OSType* type, ByteCount* size,
                                    uint32_t* flags);
OSStatus QTGetComponentProperty(ComponentInstance component, ComponentPropertyClass cls,
                                ComponentPropertyID id, ByteCount size, void* address,
                                ByteCount* sizeUsed);
OSStatus QTSetComponentProperty(ComponentInstance component, ComponentPropertyClass cls,
                                ComponentPropertyID id, ByteCount size, const void* address);
OSStatus QTAddComponentPropertyListener(ComponentInstance component, ComponentPropertyClass cls,
                                        ComponentPropertyID id,
                                        QTComponentPropertyListenerProc proc, void* userData);
OSStatus QTRemoveComponentPropertyListener(ComponentInstance component, ComponentPropertyClass cls,
                                           ComponentPropertyID id,
                                           QTComponentPropertyListenerProc proc, void* userData);
