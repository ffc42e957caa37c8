#pragma once
// The video track: one platform video channel with an offscreen destination of the
// source's size, the grabber-wide data callback through which its chunks arrive, and the
// preview view it owns. Each chunk passes a frame-rate limit and is decoded by the track's
// decompression session; decoded frames are set on the view at once.
//
// Made through SGChan::create<SGVideo>(grabber[, platform channel]). Main thread only.
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Codecs/PixelBuffer.h"
#include "Media/MediaTime.h"
#include "Movies/Video/VideoChannel.h"
#include "SGChan.h"

class ICMDecompressionSession; // Codecs/DecompressionSession.h
class SampleCIView;            // the preview view (Views/SampleCIView.h)

// Posted on the default centre, object the track, when the preview bounds change size.
inline constexpr const char* SGVideoPreviewViewBoundsChangedNotification =
    "SGVideoPreviewViewBoundsChangedNotification";

class SGVideo : public SGChan {
public:
  ~SGVideo() override;

  OSStatus setUsage(int32_t usage) override;
  int32_t usage() const override { return mUsage; }
  std::optional<std::string> selectedDevice() const;
  CGRect srcVideoBounds() const;
  CGRect outputBounds() const;
  void setOutputBounds(const CGRect& r);
  void setPreviewQuality(uint32_t quality) { mPreviewQuality = quality; }
  uint32_t previewQuality() const { return mPreviewQuality; }
  CGRect previewBounds() const { return mPreviewBounds; }
  void setPreviewBounds(const CGRect& r);
  OSType channelType() const override { return VideoMediaType; }
  bool isVideoChannel() const override { return true; }
  bool isAudioChannel() const override { return false; }
  SampleCIView* previewView() const;
  std::string summaryString() const override;
  void setDesiredPreviewFrameRate(float rate) { mDesiredPreviewFrameRate = rate; }
  float desiredPreviewFrameRate() const { return mDesiredPreviewFrameRate; }

  // The per-frame path.
  OSErr decompressData(const uint8_t* data, int32_t length, int32_t time);
  void displayData(const CVPixelBufferRef& pixelBuffer, uint32_t trackingFlags, int64_t displayTime,
                   int64_t displayDuration, uint32_t validTimeFlags);

  // The grabber-wide data callback (installed by every video track).
  static OSErr grabDataProc(SGChannel c, const uint8_t* p, long len, long* offset, long chRefCon,
                            TimeValue time, short writeType, long refCon);

  // State of the frame path, for diagnostics and tests.
  GWorldPtr offscreen() const { return mOffscreen; }
  ICMDecompressionSession* decompressionSession() const { return mDecompS; }
  int32_t timeScale() const { return mTimeScale; }
  int32_t lastTime() const { return mLastTime; }
  uint32_t frameCount() const { return mFrameCount; }
  int32_t minPreviewFrameDuration() const { return mMinPreviewFrameDuration; }

  uint32_t fieldMode; // a kICMFieldMode_*: the bottom field only unless set

protected:
  friend class SGChan;
  explicit SGVideo(SeqGrab* grabber);
  bool initWithSeqGrab() override;

private:
  static void trackingCallback(void* refCon, OSStatus result, uint32_t flags,
                               CVPixelBufferRef buffer, TimeValue64 displayTime,
                               TimeValue64 displayDuration, uint32_t validTimeFlags, void* reserved,
                               void* sourceFrameRefCon);
  OSErr makeSession();

  // main thread; fields in declaration order
  GWorldPtr mOffscreen = nullptr;              // owned
  ICMDecompressionSession* mDecompS = nullptr; // owned
  int32_t mTimeScale = 0;
  int32_t mLastTime = 0;
  uint32_t mFrameCount = 0;
  int32_t mUsage = 0;
  CGRect mPreviewBounds;
  uint32_t mPreviewQuality = 0;
  // Owned; a QPointer because a window that is torn down first deletes its children.
  QPointer<SampleCIView> mPreviewView;
  float mDesiredPreviewFrameRate = 0;
  int32_t mMinPreviewFrameDuration = 0;
  // The channel time of the last chunk received, decoded or not: a new run shows as this
  // going back. (The display time is snapped to the nearest preview period, so it may lie
  // ahead of the next chunk's own time without any new run.)
  int32_t mLastChunkTime = 0;
};
