#pragma once
// The sequence grabber: a component owning capture channels that runs them together in
// one run (a preview is a record run that writes no movie), hands captured chunks to a
// data callback and, when recording, to the movie writer.
//
// Threads: every call here is main-thread only. SGIdle is the pump: it drains what the
// channels captured on their own threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/CaptureFile.h"
#include "Base/Components.h"
#include "Base/Handles.h"
#include "Media/MediaTime.h"

class SGComponentImpl;
class SGChannelImpl;
using SeqGrabComponent = ComponentInstance; // an SGComponentImpl
using SGChannel = SGChannelImpl*;

inline constexpr OSType SeqGrabComponentType = fourcc("barg");
inline constexpr OSType VideoMediaType = fourcc("vide");
inline constexpr OSType SoundMediaType = fourcc("soun");
inline constexpr OSType SGAudioMediaType = fourcc("audi");

// Channel usage bits.
inline constexpr long seqGrabRecord = 1;
inline constexpr long seqGrabPreview = 2;
inline constexpr long seqGrabPlayDuringRecord = 4;

// Channel play flags (how a channel plays while previewing).
inline constexpr long channelPlayNormal = 0;
inline constexpr long channelPlayFast = 1;
inline constexpr long channelPlayHighQuality = 2;
inline constexpr long channelPlayAllData = 4;

// Capture flags.
inline constexpr long seqGrabToDisk = 1;
inline constexpr long seqGrabToMemory = 2;
inline constexpr long seqGrabDontUseTempMemory = 4;
inline constexpr long seqGrabAppendToFile = 8;
inline constexpr long seqGrabDontAddMovieResource = 16;
inline constexpr long seqGrabDontMakeMovie = 32;
inline constexpr long seqGrabPreExtendFile = 64;
inline constexpr long seqGrabDataProcIsInterruptSafe = 128;
inline constexpr long seqGrabDataProcDoesOverlappingReads = 256;
inline constexpr long seqGrabDontPreAllocateFileSize = 0x200;
// Ours: the capture file must be new. The grabber makes it with O_EXCL, so a take never
// replaces a file, nor follows a link that someone put at its name.
inline constexpr long kvCaptureNewFile = 0x10000;

// Data references made from paths.
inline constexpr OSType kQTNativeDefaultPathStyle = OSType(-1);
inline constexpr OSType AliasDataHandlerSubType = fourcc("alis");

// Write types given to the data callback.
inline constexpr short seqGrabWriteAppend = 0;
inline constexpr short seqGrabWriteReserve = 1;
inline constexpr short seqGrabWriteFill = 2;

// The grabber data callback: each captured chunk as the device delivered it, with its time
// in the channel's time scale.
using SGDataProc = OSErr (*)(SGChannel c, const uint8_t* p, long len, long* offset, long chRefCon,
                             TimeValue time, short writeType, long refCon);

// ---- grabber ----
OSErr SGInitialize(SeqGrabComponent s);
OSErr SGNewChannel(SeqGrabComponent s, OSType mediaType, SGChannel* channel);
OSErr SGDisposeChannel(SeqGrabComponent s, SGChannel channel);
OSErr SGGetIndChannel(SeqGrabComponent s, short index, SGChannel* channel, OSType* mediaType);
// `file`, when given, is the capture file already opened at the reference's path
// (CaptureFile.h); the record run writes into it. Without one, a record run opens the
// path itself in the same safe way (replacing a plain file that is there).
OSErr SGSetDataRef(SeqGrabComponent s, Handle dataRef, OSType dataRefType, long whereFlags,
                   std::unique_ptr<CaptureFile> file = nullptr);
OSErr SGGetDataRef(SeqGrabComponent s, std::string* path, long* whereFlags);
OSErr SGSetMaximumRecordTime(SeqGrabComponent s, uint32_t ticks);
OSErr SGGetMaximumRecordTime(SeqGrabComponent s, uint32_t* ticks);
OSErr SGStartRecord(SeqGrabComponent s);
OSErr SGStop(SeqGrabComponent s);
OSErr SGPause(SeqGrabComponent s, uint8_t pause);
OSErr SGGetPause(SeqGrabComponent s, uint8_t* paused);
OSErr SGIdle(SeqGrabComponent s);
OSErr SGSetDataProc(SeqGrabComponent s, SGDataProc proc, long refCon);
OSErr SGSettingsDialog(SeqGrabComponent s, SGChannel c, short numPanels, const OSType* panelList,
                       long flags, void* proc, long procRefNum);
// Whether the grabber is in a run (preview or record), for diagnostics and tests.
bool SGIsRunning(SeqGrabComponent s);

// How the current record run is going, for the window's status line. Counts are of this
// run only. Zeroes outside a record run.
struct SGRecordStatistics {
  bool recording = false;
  int64_t elapsedNs = 0;           // run time, pauses left out
  int64_t fileBytes = 0;           // written into the movie file so far
  uint64_t droppedVideoFrames = 0; // lost in the channels' queues or the writer's
  uint64_t audioGaps = 0;          // stretches of audio the take could not get from a device
  uint64_t previewUnderruns = 0;   // times a track's monitor output ran dry
  std::vector<std::string> camerasWithoutPictures; // present, but sending nothing now
};
OSErr SGGetRecordStatistics(SeqGrabComponent s, SGRecordStatistics* statistics);

// ---- channel ----
OSErr SGSetChannelUsage(SGChannel c, long usage);
OSErr SGGetChannelUsage(SGChannel c, long* usage);
OSErr SGSetChannelPlayFlags(SGChannel c, long playFlags);
OSErr SGGetChannelPlayFlags(SGChannel c, long* playFlags);
OSErr SGSetChannelRefCon(SGChannel c, long refCon);
OSErr SGGetChannelRefCon(SGChannel c, long* refCon);
OSErr SGGetChannelTimeScale(SGChannel c, TimeScale* scale);
// The device lost during the channel's last recording run (empty name: none), so the
// application can say which track was filled with silence or its last picture.
OSErr SGGetChannelLostDevice(SGChannel c, std::string* deviceName);
// From when in that run (ns of run time) the track holds silence or its last picture; -1
// when none was lost or the channel cannot tell.
OSErr SGGetChannelLostDeviceTime(SGChannel c, int64_t* runNs);
// From when in the channel's last recording run (ns of run time) its camera, present all
// along, sent no more pictures (0: none at all); -1 when pictures came to the end.
OSErr SGGetChannelNoPicturesTime(SGChannel c, int64_t* runNs);
// A channel previewed by itself, outside any grabber run.
OSErr SGPrepare(SGChannel c, bool prepareForPreview, bool prepareForRecord);
OSErr SGStartPreview(SGChannel c);
OSErr SGIdle(SGChannel c);
OSErr SGStop(SGChannel c);
OSErr SGRelease(SGChannel c);

// ---- cameras ----
// Called when a camera comes, goes, comes back or changes its formats, on the device-event
// thread and one event at a time: what it changes in the interface it moves to the main
// thread. The id removes it again.
using SGVideoDeviceObserver = std::function<void(const std::string& deviceUID)>;
int SGAddVideoDeviceObserver(SGVideoDeviceObserver observer);
void SGRemoveVideoDeviceObserver(int id);

// ---- data references ----
// A path must be absolute and non-empty (else paramErr, fnfErr for an empty one), and short
// enough for the file system (else bdNamErr); a failure gives no handle.
OSErr QTNewDataReferenceFromFullPathCFString(const std::string& path, OSType pathStyle,
                                             uint32_t flags, Handle* dataRef, OSType* dataRefType);
// The path inside a data reference made above; empty for anything else.
std::string dataReferencePath(Handle dataRef);
