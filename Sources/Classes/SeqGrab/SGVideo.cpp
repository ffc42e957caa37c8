/*
 * Takes captured video chunks, decodes them and shows the frames in a preview view. grabDataProc
 * finds the track through the channel's reference and passes the chunk to decompressData, which
 * applies the frame-rate limit, makes the session when there is none and decodes; trackingCallback
 * and displayData then put the picture on the view. Time scale, frame counter, preview bounds and
 * session belong to one run and are cleared together when chunk times go backwards. The rest sets
 * up the channel, its offscreen and its device name.
 */
#include "SGVideo.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>

#include "AppKit/NotificationCenter.h"
#include "Base/ErrorLog.h"
#include "Codecs/DecompressionSession.h"
#include "SampleCIView.h"
#include "SeqGrab.h"

namespace {
constexpr const char* kInitMethod = "-[SGVideo initWithSeqGrab:]";
constexpr const char* kOutputMethod = "-[SGVideo setOutputBounds:]";
constexpr const char* kDecompressMethod = "-[SGVideo decompressData:length:time:]";

// The live tracks. A channel's reference is only taken for a track when it is one of
// these: another kind of channel may keep something else there.
std::set<const SGChan*>& liveTracks()
{
  // Bare pointers, so being listed does not keep a track alive; the destructor must take its entry
  // out.
  static std::set<const SGChan*> tracks;
  return tracks;
}
} // namespace

// Runs from SGChan::create once a shared pointer holds the track, which shared_from_this needs. On
// a false return that pointer is dropped and the destructor undoes the steps already taken.
// Nothing after addChannel can return false, so the grabber is not handed a track that then fails.
bool SGVideo::initWithSeqGrab()
{
  if (!SGChan::initWithSeqGrab())
    return false;
  liveTracks().insert(this);
  const SeqGrabComponent sg = mSG->seqGrabComponent();
  if (!mChan) {
    if (OSErr err = SGNewChannel(sg, VideoMediaType, &mChan)) {
      KV_LOG_ERR(kInitMethod, err);
      mChan = nullptr;
      return false;
    }
  }
  // The pointer is converted to SGChan* before it becomes a number because grabDataProc casts the
  // number back to SGChan*; both ends must use the same type.
  if (OSErr err =
          SGSetChannelRefCon(mChan, long(reinterpret_cast<intptr_t>(static_cast<SGChan*>(this))))) {
    KV_LOG_ERR(kInitMethod, err);
    return false;
  }
  const CGRect bounds = srcVideoBounds();
  setOutputBounds(bounds);
  if (OSErr err = SGSetDataProc(sg, &SGVideo::grabDataProc, 0)) {
    KV_LOG_ERR(kInitMethod, err);
    return false;
  }
  mSG->addChannel(shared_from_this());
  // The base version is named explicitly because the override called next only records its value.
  SGChan::setUsage(seqGrabRecord);
  setUsage(seqGrabRecord | seqGrabPreview);
  mPreviewView = new SampleCIView(bounds); // owned: deleted in the destructor
  setPreviewQuality(codecNormalQuality);
  fieldMode = kICMFieldMode_BottomFieldOnly;
  return true;
}

SGVideo::SGVideo(SeqGrab* grabber) : SGChan(grabber), fieldMode(kICMFieldMode_BottomFieldOnly) {}

SampleCIView* SGVideo::previewView() const { return mPreviewView.data(); }

SGVideo::~SGVideo()
{
  // Off the list first, so that grabDataProc no longer accepts this address while the rest is
  // taken down.
  liveTracks().erase(this);
  if (mOffscreen)
    DisposeGWorld(mOffscreen);
  mOffscreen = nullptr;
  if (mDecompS)
    ICMDecompressionSessionRelease(mDecompS);
  mDecompS = nullptr;
  // Null when initialisation stopped before making the view, or when the view has already been
  // deleted.
  if (mPreviewView) {
    mPreviewView->removeFromSuperview();
    delete mPreviewView.data();
  }
}

// Stores the value for usage() and leaves the platform channel as it is.
OSStatus SGVideo::setUsage(int32_t usage)
{
  mUsage = usage;
  return 0;
}

// Gives no name when the list cannot be read, the selection lies outside it or the name is empty.
// The list is disposed of on each of these paths.
std::optional<std::string> SGVideo::selectedDevice() const
{
  std::optional<std::string> result;
  SGDeviceList list = nullptr;
  const OSErr err = SGGetChannelDeviceList(mChan, sgDeviceListIncludeInputs, &list);
  if (!err && list) {
    short input = 0;
    const short sel = list->selectedIndex;
    if (SGGetChannelDeviceAndInputNames(mChan, nullptr, nullptr, &input) == 0 && sel >= 0 &&
        sel < list->count) {
      const SGDeviceName& dev = list->entry[size_t(sel)];
      // A device that shows its inputs as devices goes by the input's name, any other by
      // its own (a PipeWire camera has one input, named as it is).
      const uint8_t* name = dev.name;
      if ((dev.flags & sgDeviceNameFlagShowInputsAsDevices) && dev.inputs && input >= 0 &&
          input < dev.inputs->count)
        name = dev.inputs->entry[size_t(input)].name;
      // The first byte is the length and the text follows: a 6 and then "iSight" gives six
      // characters. The cap keeps the read within a 63-character name.
      const size_t n = std::min<size_t>(name[0], 63);
      if (n > 0)
        result = std::string(reinterpret_cast<const char*>(name + 1), n);
    }
  }
  if (list)
    SGDisposeDeviceList(mSG->seqGrabComponent(), list);
  return result;
}

CGRect SGVideo::srcVideoBounds() const
{
  Rect r;
  if (SGGetSrcVideoBounds(mChan, &r) != 0)
    return CGRect{};
  // This camera's 1600 by 1200 source is treated as 640 by 480, which also sizes the offscreen and
  // the view made at initialisation. The size is tested first, so the device list is fetched only
  // when it matches.
  if (r.bottom == 1200 && r.right == 1600 && selectedDevice() == std::string("iSight"))
    return CGRectMake(0, 0, 640, 480);
  return CGRectMake(float(r.left), float(r.top), float(r.right - r.left), float(r.bottom - r.top));
}

CGRect SGVideo::outputBounds() const
{
  Rect r;
  if (SGGetChannelBounds(mChan, &r) != 0)
    return CGRect{};
  return CGRectMake(float(r.left), float(r.top), float(r.right - r.left), float(r.bottom - r.top));
}

// Replaces the offscreen and points the channel at the new one. Only the size counts: bounds of
// 640 by 480 at (10, 20) become 0, 0, 640, 480. A zero width or height leaves the track without an
// offscreen.
void SGVideo::setOutputBounds(const CGRect& bounds)
{
  if (mOffscreen) {
    DisposeGWorld(mOffscreen);
    mOffscreen = nullptr;
  }
  if (bounds.size.width == 0 || bounds.size.height == 0)
    return;
  Rect r;
  SetRect(&r, 0, 0, int16_t(bounds.size.width), int16_t(bounds.size.height));
  if (OSErr err = QTNewGWorld(&mOffscreen, k32ARGBPixelFormat, &r, nullptr, nullptr, 0)) {
    KV_LOG_ERR(kOutputMethod, err);
    mOffscreen = nullptr;
    return;
  }
  // Locked so that the pixels stay in place while the channel draws into them.
  LockPixels(GetGWorldPixMap(mOffscreen));
  if (OSErr err = SGSetGWorld(mChan, mOffscreen, GetGWorldDevice(mOffscreen))) {
    KV_LOG_ERR(kOutputMethod, err);
    return;
  }
  if (OSErr err = SGSetChannelBounds(mChan, &r))
    KV_LOG_ERR(kOutputMethod, err);
}

void SGVideo::setPreviewBounds(const CGRect& r)
{
  // Only the size is compared, so a rectangle that merely moved is neither stored nor announced.
  if (r.size.width == mPreviewBounds.size.width && r.size.height == mPreviewBounds.size.height)
    return;
  // Stored before posting, so an observer that calls previewBounds() gets the new size.
  mPreviewBounds = r;
  appkit::NotificationCenter::defaultCenter().post(SGVideoPreviewViewBoundsChangedNotification,
                                                   this);
}

std::string SGVideo::summaryString() const
{
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%p] SGVideo: ", static_cast<const void*>(this));
  const auto device = selectedDevice();
  std::string summary = std::string(buf) + (device ? *device : std::string("(null)"));
  // The channel's own camera stays in the list while it is away, marked unavailable.
  SGDeviceList list = nullptr;
  if (SGGetChannelDeviceList(mChan, 0, &list) == 0 && list) {
    const short sel = list->selectedIndex;
    if (sel >= 0 && sel < list->count &&
        (list->entry[size_t(sel)].flags & sgDeviceNameFlagDeviceUnavailable))
      summary += " (gone)";
  }
  if (list)
    SGDisposeDeviceList(mSG->seqGrabComponent(), list);
  return summary;
}

// ---- the frame path ----

OSErr SGVideo::grabDataProc(SGChannel c, const uint8_t* p, long len, long*, long, TimeValue time,
                            short, long)
{
  // A chunk that belongs to no live video track is answered with 0, which is no error to the
  // grabber.
  long refCon = 0;
  if (SGGetChannelRefCon(c, &refCon) != 0 || refCon == 0)
    return 0;
  auto* chan = reinterpret_cast<SGChan*>(intptr_t(refCon));
  // The list is searched by address before anything is called on the pointer; the order matters,
  // because a reference that is not a track must not be dereferenced.
  if (!liveTracks().count(chan) || !chan->isVideoChannel())
    return 0;
  return static_cast<SGVideo*>(chan)->decompressData(p, int32_t(len), time);
}

// Makes mDecompS from the channel's present sample description and sets the preview bounds from
// it. On failure mDecompS stays null, so the next chunk that gets this far tries again.
OSErr SGVideo::makeSession()
{
  HandleOwner desc(NewHandle(0));
  if (!desc.get())
    return OSErr(memFullErr);
  if (OSErr err = SGGetChannelSampleDescription(mChan, desc.get())) {
    KV_LOG_ERR(kDecompressMethod, err);
    return err;
  }
  ImageDescription id;
  decodeImageDescription(HandleBytes(desc.get()), &id);
  // The display size can differ from the encoded one: 720 by 480 encoded with a display width of
  // 640 previews at 640 by 480. Without the property the encoded size serves.
  int32_t w = 0, h = 0;
  if (ICMImageDescriptionGetProperty(desc.get(), kQTPropertyClass_ImageDescription,
                                     kICMImageDescriptionPropertyID_DisplayWidth, 4, &w,
                                     nullptr) != 0)
    w = id.width;
  if (ICMImageDescriptionGetProperty(desc.get(), kQTPropertyClass_ImageDescription,
                                     kICMImageDescriptionPropertyID_DisplayHeight, 4, &h,
                                     nullptr) != 0)
    h = id.height;
  setPreviewBounds(CGRectMake(0, 0, float(w), float(h)));

  if (id.codecType == fourcc("2vuy")) {
    NCLCColorInfoImageDescriptionExtension nclc;
    // Colour information already in the description is kept; only a missing one gets this default,
    // and it has to be in place before the session is created from the description.
    if (ICMImageDescriptionGetProperty(desc.get(), kQTPropertyClass_ImageDescription,
                                       kICMImageDescriptionPropertyID_NCLCColorInfo, sizeof nclc,
                                       &nclc, nullptr) != 0) {
      nclc = {fourcc("nclc"), 6, 1, 6};
      ICMImageDescriptionSetProperty(desc.get(), kQTPropertyClass_ImageDescription,
                                     kICMImageDescriptionPropertyID_NCLCColorInfo, sizeof nclc,
                                     &nclc);
    }
  }

  CVPixelBufferAttributes attributes;
  attributes.openGLCompatibility = true;
  // The session holds a bare pointer to the track, which is why the destructor releases the
  // session.
  ICMDecompressionTrackingCallbackRecord tracking{&SGVideo::trackingCallback, this};
  ICMDecompressionSessionOptionsRef options = nullptr;
  if (ICMDecompressionSessionOptionsCreate(nullptr, &options) == 0) {
    // Quality and field mode are read only here, so a later change waits for the next session. If
    // the options cannot be made, the session is created without them.
    uint32_t accuracy = mPreviewQuality;
    uint32_t field = fieldMode;
    ICMDecompressionSessionOptionsSetProperty(options,
                                              kQTPropertyClass_ICMDecompressionSessionOptions,
                                              kICMDecompressionSessionOptionsPropertyID_Accuracy, 4,
                                              &accuracy);
    ICMDecompressionSessionOptionsSetProperty(options,
                                              kQTPropertyClass_ICMDecompressionSessionOptions,
                                              kICMDecompressionSessionOptionsPropertyID_FieldMode,
                                              4, &field);
  } else {
    options = nullptr;
  }
  const OSStatus err = ICMDecompressionSessionCreate(nullptr, desc.get(), options, &attributes,
                                                     &tracking, &mDecompS);
  if (options)
    ICMDecompressionSessionOptionsRelease(options);
  if (err) {
    mDecompS = nullptr;
    KV_LOG_ERR(kDecompressMethod, err);
    return OSErr(err);
  }
  // The view decodes JPEG frames as it draws them: into the window's pixels, once, and
  // only the frames that are drawn.
  ICMDecompressionSessionSetDecodeWhenDrawn(mDecompS, true);
  return 0;
}

// A chunk skipped for want of a window or by the rate limit returns 0; a failed time scale,
// session or decode returns its error.
OSErr SGVideo::decompressData(const uint8_t* data, int32_t length, int32_t time)
{
  if (!mPreviewView || !mPreviewView->hostWindow())
    return 0;

  // A chunk at 30 after one at 900 starts a new run; an equal time does not.
  const bool wentBack = mLastChunkTime > time;
  mLastChunkTime = time;
  if (wentBack) {
    mLastTime = 0;
    mFrameCount = 0;
    mTimeScale = 0;
    mMinPreviewFrameDuration = 0;
    // Cleared directly, without a notification; the next session sets the size again and so
    // announces it even if it is the same.
    mPreviewBounds = CGRect{};
    if (mDecompS) {
      ICMDecompressionSessionRelease(mDecompS);
      mDecompS = nullptr;
    }
  }

  // Zero means not asked yet, so the channel is asked once in a run.
  if (mTimeScale == 0) {
    TimeScale scale = 0;
    if (OSErr err = SGGetChannelTimeScale(mChan, &scale)) {
      KV_LOG_ERR(kDecompressMethod, err);
      return err;
    }
    mTimeScale = scale;
  }

  int32_t displayTime = time;
  const float r = mDesiredPreviewFrameRate;
  if (r != 0) {
    const int32_t s = mTimeScale;
    if (mMinPreviewFrameDuration == 0)
      mMinPreviewFrameDuration = int32_t(float(s) / r);
    // Snaps the time to the nearest preview period. With scale 600 and rate 10 a period is 60:
    // time 130 gives x 2.17, n 2 and 120, time 155 gives 2.58, 3 and 180. After a frame at 120,
    // the first is dropped because 120 is below 180, and the second is shown.
    const float x = (float(time) * r) / float(s);
    const int32_t n = int32_t(std::floor(double(x) + 0.5));
    const int32_t snapped = int32_t(float(n * s) / r);
    if (mLastTime > 0 && snapped < mLastTime + mMinPreviewFrameDuration)
      return 0;
    displayTime = snapped;
  }

  // Comes after the rate limit, so a dropped chunk does not cause a session to be made.
  if (!mDecompS)
    if (OSErr err = makeSession())
      return err;

  // Decoded no larger than the view draws it.
  const ICMDecompressionSessionInfo info = ICMDecompressionSessionGetInfo(mDecompS);
  const CGSize need = mPreviewView->imagePixelsNeeded({float(info.width), float(info.height)});
  // Rounded up, so the decoded picture is not smaller than the view needs: 319.2 asks for 320.
  ICMDecompressionSessionSetMinimumDecodeSize(mDecompS, int(std::ceil(need.width)),
                                              int(std::ceil(need.height)));

  ++mFrameCount;
  ICMFrameTimeRecord ft;
  ft.value = displayTime;
  ft.scale = mTimeScale;
  ft.base = nullptr;
  ft.duration = 0;
  // 1.0 as a 16.16 fixed-point number.
  ft.rate = 0x10000;
  ft.recordSize = 56;
  ft.frameNumber = int32_t(mFrameCount);
  ft.flags = icmFrameTimeDecodeImmediately;
  const OSStatus err =
      ICMDecompressionSessionDecodeFrame(mDecompS, data, ByteCount(length < 0 ? 0 : length),
                                         nullptr, &ft, this);
  // The frame was queued without a schedule; telling the session the time has come makes it emit
  // the frame.
  ICMDecompressionSessionSetNonScheduledDisplayTime(mDecompS, displayTime, mTimeScale, 0);
  // Moves on even when the decode failed, so a bad chunk still uses up its preview period.
  mLastTime = displayTime;
  return OSErr(err);
}

void SGVideo::trackingCallback(void* refCon, OSStatus result, uint32_t flags,
                               CVPixelBufferRef buffer, TimeValue64 displayTime,
                               TimeValue64 displayDuration, uint32_t validTimeFlags, void*, void*)
{
  // A failed frame is dropped here and the view keeps the picture it has.
  if (result == 0)
    static_cast<SGVideo*>(refCon)->displayData(buffer, flags, displayTime, displayDuration,
                                               validTimeFlags);
}

void SGVideo::displayData(const CVPixelBufferRef& buffer, uint32_t flags, int64_t, int64_t,
                          uint32_t)
{
  // The session also reports stages of a frame other than its emission; only an emitted frame with
  // a buffer is shown.
  if (!(flags & kICMDecompressionTracking_EmittingFrame) || !buffer || !mPreviewView ||
      !mPreviewView->hostWindow())
    return;
  CIImageRef image = CIImage::imageWithCVImageBuffer(buffer);
  mPreviewView->setImage(image);
  mPreviewView->setCleanRect(CVImageBufferGetCleanRect(buffer));
  // The size comes from the session's description, not the buffer, so a picture decoded smaller
  // still displays at full size.
  mPreviewView->setDisplaySize({mPreviewBounds.size.width, mPreviewBounds.size.height});
  mPreviewView->setNeedsDisplay(true);
}
