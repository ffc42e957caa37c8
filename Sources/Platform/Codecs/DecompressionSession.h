#pragma once
// Image decompression sessions: one session per track, made from the track's sample
// description (a Handle holding an ImageDescription). Each submitted frame is decoded at
// once into a pooled pixel buffer in the layout the preview view draws (xRGB32), and
// emitted to the tracking callback when its non-scheduled display time is set, on the
// calling thread. JPEG goes through libjpeg-turbo straight into that layout (DCT-scaled
// when the caller needs less than full size), or is kept for the view to decode when it
// draws the frame (ICMDecompressionSessionSetDecodeWhenDrawn); what it does not take, and
// every other codec, goes through libavcodec and libswscale.
//
// Threads: a session belongs to the thread that made it (the main thread); every call on it
// comes from there, and the tracking callback runs there, inside
// ICMDecompressionSessionSetNonScheduledDisplayTime.
//
// Bad input: a chunk that does not decode (truncated or corrupt JPEG, garbage), or that
// decodes to another size than the description's, is dropped with codecBadDataErr; the
// first such chunk of each kind writes one log line for the life of the session, the rest
// are silent.
#include <cstdint>

#include "CodecTable.h"
#include "ImageDescription.h"
#include "Base/Components.h"
#include "Base/Handles.h"
#include "Media/MediaTime.h"
#include "PixelBuffer.h"


using Fixed = int32_t;
using CodecQ = uint32_t;

inline constexpr CodecQ codecMinQuality = 0x000;
inline constexpr CodecQ codecLowQuality = 0x100;
inline constexpr CodecQ codecNormalQuality = 0x200;
inline constexpr CodecQ codecHighQuality = 0x300;
inline constexpr CodecQ codecMaxQuality = 0x3ff;
inline constexpr CodecQ codecLosslessQuality = 0x400;

// Options of a session.
inline constexpr OSType kQTPropertyClass_ICMDecompressionSessionOptions = fourcc("idso");
inline constexpr OSType kICMDecompressionSessionOptionsPropertyID_Accuracy = fourcc("acur");
inline constexpr OSType kICMDecompressionSessionOptionsPropertyID_FieldMode = fourcc("fiel");

// Field modes: which fields of an interlaced frame to deliver.
inline constexpr uint32_t kICMFieldMode_UnknownFieldMode = 0;
inline constexpr uint32_t kICMFieldMode_BothFields = 1;
inline constexpr uint32_t kICMFieldMode_TopFieldOnly = 2;
inline constexpr uint32_t kICMFieldMode_BottomFieldOnly = 3;
inline constexpr uint32_t kICMFieldMode_DeinterlaceFields = 4;

// Tracking flags given to the callback.
inline constexpr uint32_t kICMDecompressionTracking_ReleaseSourceData = 1 << 0;
inline constexpr uint32_t kICMDecompressionTracking_EmittingFrame = 1 << 2;
inline constexpr uint32_t kICMDecompressionTracking_FrameDecoded = 1 << 3;
inline constexpr uint32_t kICMDecompressionTracking_FrameDropped = 1 << 5;

// Valid-time flags.
inline constexpr uint32_t kICMValidTime_DisplayTimeStampIsValid = 1 << 0;
inline constexpr uint32_t kICMValidTime_DisplayDurationIsValid = 1 << 1;

// Frame-time flags.
inline constexpr uint32_t icmFrameTimeDecodeImmediately = 1 << 2;

struct ICMFrameTimeRecord {
  int64_t value = 0; // display time
  TimeScale scale = 0;
  void* base = nullptr;
  int64_t duration = 0;
  Fixed rate = 0;         // 16.16
  int32_t recordSize = 0; // 56
  int32_t frameNumber = 0;
  uint32_t flags = 0;
  int64_t decodeTime = 0;
  int64_t decodeDuration = 0;
};

using ICMDecompressionTrackingCallback =
    void (*)(void* refCon, OSStatus result, uint32_t trackingFlags, CVPixelBufferRef pixelBuffer,
             TimeValue64 displayTime, TimeValue64 displayDuration, uint32_t validTimeFlags,
             void* reserved, void* sourceFrameRefCon);
struct ICMDecompressionTrackingCallbackRecord {
  ICMDecompressionTrackingCallback decompressionTrackingCallback = nullptr;
  void* decompressionTrackingRefCon = nullptr;
};

class ICMDecompressionSessionOptions;
using ICMDecompressionSessionOptionsRef = ICMDecompressionSessionOptions*;
class ICMDecompressionSession;
using ICMDecompressionSessionRef = ICMDecompressionSession*;

// Options: made by Create, given back with Release (the session copies what it needs).
OSStatus ICMDecompressionSessionOptionsCreate(void* allocator,
                                              ICMDecompressionSessionOptionsRef* options);
OSStatus ICMDecompressionSessionOptionsSetProperty(ICMDecompressionSessionOptionsRef options,
                                                   ComponentPropertyClass cls,
                                                   ComponentPropertyID id, ByteCount size,
                                                   const void* address);
OSStatus ICMDecompressionSessionOptionsGetProperty(ICMDecompressionSessionOptionsRef options,
                                                   ComponentPropertyClass cls,
                                                   ComponentPropertyID id, ByteCount size,
                                                   void* address, ByteCount* sizeUsed);
void ICMDecompressionSessionOptionsRelease(ICMDecompressionSessionOptionsRef options);

// The session is owned by the caller and given back with ICMDecompressionSessionRelease.
// Fails with formatNotSupported for a codec type outside the codec table, badSettingsData
// for a handle that holds no description, codecErr when the decoder cannot be opened.
OSStatus ICMDecompressionSessionCreate(void* allocator, Handle desc,
                                       ICMDecompressionSessionOptionsRef options,
                                       const CVPixelBufferAttributes* pixelBufferAttributes,
                                       const ICMDecompressionTrackingCallbackRecord* tracking,
                                       ICMDecompressionSessionRef* session);
// Decodes one chunk now. The frame is held until its display time is set.
OSStatus ICMDecompressionSessionDecodeFrame(ICMDecompressionSessionRef session, const uint8_t* data,
                                            ByteCount size, void* frameOptions,
                                            const ICMFrameTimeRecord* frameTime,
                                            void* sourceFrameRefCon);
// Emits the held frame at once with this display time (the tracking callback runs before
// this returns).
OSStatus ICMDecompressionSessionSetNonScheduledDisplayTime(ICMDecompressionSessionRef session,
                                                           TimeValue64 displayTime, TimeScale scale,
                                                           uint32_t flags);
void ICMDecompressionSessionRelease(ICMDecompressionSessionRef session);

// What a session was made with, for tests and diagnostics.
struct ICMDecompressionSessionInfo {
  OSType codecType = 0;
  int width = 0;
  int height = 0;
  CodecQ accuracy = 0;
  uint32_t fieldMode = 0;
  bool openGLCompatible = false;
  NCLCColorInfoImageDescriptionExtension nclc{0, 0, 0, 0}; // all zero when none was given
  uint64_t framesDecoded = 0;
  uint64_t framesDropped = 0;
  uint64_t framesDecodedFast = 0; // of framesDecoded: JPEG frames libjpeg-turbo decoded
  uint64_t deferredDecodes = 0;   // deferred frames actually decoded (see below)
};
ICMDecompressionSessionInfo ICMDecompressionSessionGetInfo(ICMDecompressionSessionRef session);

// The smallest picture the caller can use (the view's drawn size, in pixels). JPEG frames
// are then decoded at the smallest n/8 of the description's size (n from 1 to 8) where
// both sides stay at or above it, raw 4:2:2 frames at 1/2 where 1/2 or less would do, and the buffers are that
// size; 0 x 0 (the default) asks for full size. Takes
// effect from the next frame. paramErr for a negative size.
OSStatus ICMDecompressionSessionSetMinimumDecodeSize(ICMDecompressionSessionRef session, int width,
                                                     int height);

// Which decoder JPEG frames go through: the fastest that takes the frame (the default), or
// libavcodec for every frame (the reference the fast one is checked against).
enum class ICMJPEGDecoder { Fastest, LibAVCodec };
OSStatus ICMDecompressionSessionSetJPEGDecoder(ICMDecompressionSessionRef session,
                                               ICMJPEGDecoder decoder);

// JPEG frames the fast path takes are emitted deferred (see PixelBuffer.h): checked (whole,
// readable, the description's size) and kept compressed, decoded when the view draws them,
// straight into what it draws on. A frame found bad only then is dropped there (counted in
// framesDropped, logged as bad data once), and the session decodes every later frame at
// once. Off by default.
OSStatus ICMDecompressionSessionSetDecodeWhenDrawn(ICMDecompressionSessionRef session, bool on);
