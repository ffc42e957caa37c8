#pragma once
// The video channel of the grabber (media type "vide") and the operations only a video
// channel answers: its device and input, source and channel bounds, offscreen destination,
// sample description and capture settings.
//
// The channel is bound to one device of the video device registry and one of its inputs.
// In a run it captures on the device's thread into a small bounded queue (the oldest frame
// is dropped when the main thread falls behind) that SGIdle drains on the main thread: each
// chunk goes, as the device delivered it, to the grabber's data callback with its time in
// the channel's time scale (600 per second), and, when the run records, to the movie
// writer. A device that is gone when the run starts, or that vanishes in the middle of it,
// delivers nothing (one log line); the run and the other channels go on, and the channel
// picks the device up again when it comes back.
//
// Threads: every operation here is main-thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Handles.h"
#include "Movies/SequenceGrabber.h"

// ---- rectangles and offscreen destinations ----

struct Rect {
  int16_t top = 0;
  int16_t left = 0;
  int16_t bottom = 0;
  int16_t right = 0;
  bool operator==(const Rect&) const = default;
};
void SetRect(Rect* r, int16_t left, int16_t top, int16_t right, int16_t bottom);

inline constexpr OSType k32ARGBPixelFormat = 0x00000020;

struct GDevice {
  int reserved = 0;
};
using GDHandle = GDevice*;
struct PixMap;
using PixMapHandle = PixMap*;
class GWorld;
using GWorldPtr = GWorld*;

// An offscreen of 32-bit ARGB pixels. Made by QTNewGWorld, given back with DisposeGWorld.
OSErr QTNewGWorld(GWorldPtr* world, OSType pixelFormat, const Rect* bounds, void* cTable,
                  GDHandle device, uint32_t flags);
void DisposeGWorld(GWorldPtr world);
PixMapHandle GetGWorldPixMap(GWorldPtr world);
GDHandle GetGWorldDevice(GWorldPtr world);
bool LockPixels(PixMapHandle pm);
void UnlockPixels(PixMapHandle pm);
bool PixelsLocked(PixMapHandle pm);
Rect GetPortBounds(GWorldPtr world);
uint8_t* GetPixBaseAddr(PixMapHandle pm);
int32_t GetPixRowBytes(PixMapHandle pm);

// ---- device lists ----

// Selection flags of SGGetChannelDeviceList.
inline constexpr long sgDeviceListWithIcons = 1;
inline constexpr long sgDeviceListDontCheckAvailability = 2;
inline constexpr long sgDeviceListIncludeInputs = 4;
// Device name flags.
inline constexpr long sgDeviceNameFlagDeviceUnavailable = 1;
inline constexpr long sgDeviceNameFlagShowInputsAsDevices = 2;
// Input name flags.
inline constexpr long sgDeviceInputNameFlagInputUnavailable = 1;

// Names are length-prefixed: byte 0 is the length (at most 63), then the bytes.
struct SGDeviceInputName {
  uint8_t name[64] = {};
  long flags = 0;
};
struct SGDeviceInputListRecord {
  short count = 0;
  short selectedIndex = 0;
  std::vector<SGDeviceInputName> entry;
};
using SGDeviceInputList = SGDeviceInputListRecord*;

struct SGDeviceName {
  uint8_t name[64] = {};
  long flags = 0;
  long refCon = 0;
  SGDeviceInputList inputs = nullptr; // owned by the list; null without sgDeviceListIncludeInputs
  std::string uid;                    // the registry's identifier of the device
};
struct SGDeviceListRecord {
  short count = 0;
  short selectedIndex = 0;
  std::vector<SGDeviceName> entry;
  std::vector<SGDeviceInputListRecord> inputLists;
};
using SGDeviceList = SGDeviceListRecord*;

// The registry's devices, with the channel's own (even when absent) selected. The caller
// gives the list back with SGDisposeDeviceList.
OSErr SGGetChannelDeviceList(SGChannel c, long selectionFlags, SGDeviceList* list);
OSErr SGDisposeDeviceList(SeqGrabComponent s, SGDeviceList list);
// Any of the outputs may be null. Names are length-prefixed, at most 255 bytes.
OSErr SGGetChannelDeviceAndInputNames(SGChannel c, uint8_t* deviceName, uint8_t* inputName,
                                      short* inputNumber);
// By length-prefixed device name or by the registry's identifier.
OSErr SGSetChannelDevice(SGChannel c, const uint8_t* name);
OSErr SGSetChannelDeviceByUID(SGChannel c, const std::string& uid);
OSErr SGSetChannelDeviceInput(SGChannel c, short input);
// Pascal-string helpers.
void copyToPascal(const std::string& s, uint8_t* out, size_t capacity);
std::string pascalToString(const uint8_t* p);

// ---- bounds, destination, description ----

// The size the device captures at: (0, 0) to (width, height).
OSErr SGGetSrcVideoBounds(SGChannel c, Rect* r);
OSErr SGSetChannelBounds(SGChannel c, const Rect* r);
OSErr SGGetChannelBounds(SGChannel c, Rect* r);
OSErr SGSetGWorld(SGChannel c, GWorldPtr gp, GDHandle gd);
OSErr SGGetGWorld(SGChannel c, GWorldPtr* gp, GDHandle* gd);
// The description of what the channel delivers (codec type, size, "disw", "dish", and
// "nclc" where the colour of the source is known), written into `sampleDesc`.
OSErr SGGetChannelSampleDescription(SGChannel c, Handle sampleDesc);

// ---- capture settings ----

// Compressors written to the movie.
inline constexpr OSType kVideoCompressorPassThrough = 0;
inline constexpr OSType kVideoCompressorMotionJPEG = fourcc("jpeg");
inline constexpr OSType kVideoCompressorH264 = fourcc("avc1");
inline constexpr OSType kVideoCompressorNone = fourcc("raw ");

struct VideoChannelSettings {
  std::string deviceUID;
  std::string deviceName; // a label for a device that is absent
  uint32_t input = 0;
  int32_t width = 0; // 0: the device's first size
  int32_t height = 0;
  double frameRate = 0; // 0: the device's highest rate
  OSType compressor = kVideoCompressorMotionJPEG;
};

OSErr SGGetVideoChannelSettings(SGChannel c, VideoChannelSettings* settings);
// Applied as given; a device that is absent keeps the settings (the channel then reports
// its device as not alive). Refused while the channel runs.
OSErr SGSetVideoChannelSettings(SGChannel c, const VideoChannelSettings& settings);
// Whether the selected device is present and delivering.
bool SGVideoChannelDeviceAlive(SGChannel c);

// Frames captured and frames dropped by the bounded queue since the channel was made.
struct VideoChannelCounters {
  uint64_t delivered = 0;
  uint64_t droppedOldest = 0;
};
VideoChannelCounters SGGetVideoChannelCounters(SGChannel c);

void registerVideoChannelType();
