#pragma once
// Platform status codes. 0 is success; every failure has one named constant here,
// and statusName() gives its name for log lines and tests.
#include <cstdint>
#include <string_view>

using OSStatus = int32_t;
using OSErr = int16_t;

namespace kvstatus {
// One row per status: the constant and its name. Keep the table and the constants in step;
// a round-trip test checks it.
#define KV_STATUS_TABLE(X)                                         \
  X(noErr, 0)                                                      \
  X(paramErr, -50)                                                 \
  X(fnfErr, -43)                                                   \
  X(dupFNErr, -48)                                                 \
  X(vLckdErr, -46)                                                 \
  X(notAFileErr, -1302)                                            \
  X(ioErr, -36)                                                    \
  X(bdNamErr, -37)                                                 \
  X(dskFulErr, -34)                                                \
  X(permErr, -54)                                                  \
  X(memFullErr, -108)                                              \
  X(nilHandleErr, -109)                                            \
  X(userCanceledErr, -128)                                         \
  X(badComponentInstance, -2000)                                   \
  X(badComponentSelector, -2001)                                   \
  X(invalidComponentID, -3000)                                     \
  X(couldNotResolveDataRef, -2000 - 2)                             \
  X(cantChangeWhilePreviewing, -2200)                              \
  X(gestaltUndefSelectorErr, -5551)                                \
  X(noDeviceForChannel, -9400)                                     \
  X(grabTimeComplete, -9401)                                       \
  X(cantDoThatInCurrentMode, -9402)                                \
  X(notEnoughMemoryToGrab, -9403)                                  \
  X(notEnoughDiskSpaceToGrab, -9404)                               \
  X(couldntGetRequiredComponent, -9405)                            \
  X(badSGChannel, -9406)                                           \
  X(seqGrabInfoNotAvailable, -9407)                                \
  X(deviceCantMeetRequest, -9408)                                  \
  X(badChannelType, -9409)                                         \
  X(deviceGone, -9410)                                             \
  X(deviceBusy, -9411)                                             \
  X(formatNotSupported, -9412)                                     \
  X(writerFailed, -9413)                                           \
  X(codecErr, -8960)                                               \
  X(codecBadDataErr, -8969)                                        \
  X(kAudioUnknownPropertyErr, -10879)                              \
  X(kAudioBadPropertySizeErr, -10851)                              \
  X(kAudioInvalidPropertyValueErr, -10851 - 1)                     \
  X(kAudioPropertyNotWritableErr, -10865)                          \
  X(kAudioFormatUnsupportedPropertyError, 0x70726F70) /* "prop" */ \
  X(kAudioFormatBadPropertySizeError, 0x2173697A)     /* "!siz" */ \
  X(kAudioFormatBadSpecifierSizeError, 0x21737063)    /* "!spc" */ \
  X(kAudioFormatUnknownFormatError, 0x21666D74)       /* "!fmt" */ \
  X(userDataItemNotFound, -2026)                                   \
  X(badSettingsData, -2027)                                        \
  X(settingsVersionTooNew, -2028)                                  \
  X(tooManyTracksErr, -2029)

#define KV_STATUS_CONST(name, value) inline constexpr OSStatus name = (value);
KV_STATUS_TABLE(KV_STATUS_CONST)
#undef KV_STATUS_CONST
} // namespace kvstatus

using namespace kvstatus;

// Name of a status ("paramErr"), or an empty view for a code we never return.
std::string_view statusName(OSStatus status);

// errno of a failed system call as a status, from one table for every caller (files,
// devices, sockets). An errno the table does not name is ioErr; 0 is noErr. A caller that
// gives an errno a meaning of its own (an ioctl a driver does not know) says so before.
OSStatus statusFromErrno(int error);
