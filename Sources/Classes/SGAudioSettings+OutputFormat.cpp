// The output format written into the movie: derived from the record format and channel
// map until the user picks one in the standard audio compression dialog.
#include <QLabel>

#include <cstring>
#include <memory>

#include "AppKit/Alerts.h"
#include "Base/ErrorLog.h"
#include "Base/Handles.h"
#include "DeviceChannelStrip.h"
#include "Media/AudioFormatServices.h"
#include "Media/SoundDescription.h"
#include "Movies/StdAudioCompression.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

namespace {
// The formats and layouts the dialog offers, in menu order.
constexpr OSType kOfferedFormats[] = {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC,
                                      kAudioFormatAppleLossless, kAudioFormatAMR,
                                      kAudioFormatAppleIMA4};
// The first entry is only a base value: openAndConfigureStdAudio copies the table and ORs the
// input's channel count into that copy, so the constant must not be handed to the dialog directly.
constexpr uint32_t kOfferedLayoutTags[] = {
    kAudioChannelLayoutTag_DiscreteInOrder, // | the input's channel count
    kAudioChannelLayoutTag_UseChannelDescriptions,
    0x00640001,
    0x00650002,
    0x006C0004,
    0x00750005,
    0x00760005,
    0x00770005,
    0x00780005,
    0x00790006,
    0x007A0006,
    0x007B0006,
    0x007C0006,
    0x008B0006,
    0x008D0006,
    0x007D0007,
    0x008E0007,
    0x008C0007,
    0x008F0007,
    0x007E0008,
    0x007F0008,
    0x00800008,
    0x00810008,
};
static_assert(std::size(kOfferedLayoutTags) == 23);

// Reads a property whose length is known only at run time, by asking for the size and then
// fetching that many bytes. A failed size query and a size of 0 both come back as an empty vector
// with noErr, so *status reports only a failure of the fetch itself.
std::vector<uint8_t> readComponentVariable(ComponentInstance c, OSType id, OSStatus* status)
{
  ByteCount size = 0;
  *status = QTGetComponentPropertyInfo(c, kQTPropertyClass_SCAudio, id, nullptr, &size, nullptr);
  if (*status || size == 0) {
    *status = noErr; // no value: size 0
    return {};
  }
  std::vector<uint8_t> v(size);
  ByteCount used = 0;
  *status = QTGetComponentProperty(c, kQTPropertyClass_SCAudio, id, size, v.data(), &used);
  // The component may fill less than it announced, so the vector shrinks to the bytes really
  // written; a failed fetch leaves it empty.
  v.resize(*status ? 0 : std::min<size_t>(used, size));
  return v;
}
} // namespace

// Rewrites a linear PCM description in place as packed, interleaved samples; null and every other
// format are left alone. The steps build on each other: interleaving comes first because it reads
// the byte count of a single channel, and the flag mask comes last because the earlier steps test
// the flags.
void SGAudioSettings::makeASBDMovieSafe(AudioStreamBasicDescription* d)
{
  if (!d || d->mFormatID != kAudioFormatLinearPCM)
    return;
  d->mFramesPerPacket = 1;
  if (d->mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
    d->mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
    // In non-interleaved PCM the byte counts cover one channel only, so the interleaved frame is
    // that size times the channel count: 2 channels of 4 bytes give 8.
    d->mBytesPerFrame = d->mBytesPerPacket = d->mChannelsPerFrame * d->mBytesPerPacket;
  }
  if (d->mFormatFlags & kAudioFormatFlagIsFloat) {
    if (d->mBitsPerChannel != 32) {
      // Float samples exist here as 32 or 64 bits only. A width of 16 becomes 32; a width of 64
      // also takes this branch and stays 64, with the byte counts recomputed, 16 per stereo frame.
      const uint32_t bytes = d->mBitsPerChannel < 32 ? 4 : 8;
      d->mBitsPerChannel = bytes * 8;
      d->mFormatFlags |= kAudioFormatFlagIsPacked;
      d->mBytesPerFrame = d->mBytesPerPacket = d->mChannelsPerFrame * bytes;
    }
    // The signed flag has meaning for integers only, so float drops it. Integers of any width but
    // 8 bits are forced to signed below, while 8-bit samples keep the signedness they came with.
    d->mFormatFlags &= ~kAudioFormatFlagIsSignedInteger;
  } else if (d->mBitsPerChannel != 8) {
    d->mFormatFlags |= kAudioFormatFlagIsSignedInteger;
  }
  // Padded samples are redescribed at the next whole byte: 20 valid bits in a 4-byte container
  // become 24 bits, so a stereo frame is 3 * 2 = 6 bytes. Float widths other than 32 were marked
  // packed above and do not get here.
  if (!(d->mFormatFlags & kAudioFormatFlagIsPacked)) {
    d->mBitsPerChannel = (d->mBitsPerChannel + 7) / 8 * 8;
    d->mBytesPerFrame = d->mBytesPerPacket = (d->mBitsPerChannel + 7) / 8 * d->mChannelsPerFrame;
    d->mFormatFlags |= kAudioFormatFlagIsPacked;
  }
  // Keeps the float, big-endian, signed-integer and packed bits plus the top bit; alignment and
  // the other layout flags no longer apply once the samples are packed and interleaved.
  d->mFormatFlags &= 0x8000000Fu;
}

// Makes the description count the channels that are recorded rather than those the device has. The
// channel map holds one 4-byte entry per recorded channel, so its size alone gives the number: 8
// bytes mean 2 channels. An unreadable or empty map leaves the description as it was.
void SGAudioSettings::adjustChannelCount(AudioStreamBasicDescription& d)
{
  ByteCount size = 0;
  if (mChan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &size, nullptr) != noErr)
    return;
  const uint32_t m = size / 4, c = d.mChannelsPerFrame;
  if (m == 0 || m == c)
    return;
  d.mChannelsPerFrame = m;
  // Dividing before multiplying gives the size of one channel first: 8 channels in 32 bytes cut to
  // 2 give 32 / 8 * 2 = 8. Non-interleaved sizes already describe one channel and stay, and a
  // count of 0 is kept out of the division.
  if (!(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && c)
    d.mBytesPerFrame = d.mBytesPerPacket = d.mBytesPerFrame / c * m;
}

// Works in two ways. Once the user has chosen a format it only checks that choice against the
// recorded channels and writes nothing; until then it derives the output format and layout from
// the record side and writes them to the track.
void SGAudioSettings::updateOutputFormat()
{
  if (mOutputFormatWasSetByUser) {
    // The user's format stays; but a take must not fail at Record because the recorded
    // channels no longer suit its encoder, so say so now.
    AudioStreamBasicDescription rec;
    StdAudioResult out;
    ByteCount mapSize = 0;
    // Each read runs only if the one before succeeded, and a failure anywhere just skips the check
    // without a log or an alert.
    OSStatus st = mChan->getProperty(AUDR, fourcc("frmt"), sizeof rec, &rec, nullptr);
    if (!st)
      st = mChan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &mapSize, nullptr);
    if (!st)
      st = mChan->getProperty(AUDO, fourcc("frmt"), sizeof out.format, &out.format, nullptr);
    if (!st)
      st = readBytes(*mChan, AUDO, fourcc("clay"), out.layout);
    if (!st)
      st = readBytes(*mChan, AUDO, fourcc("kuki"), out.cookie);
    if (!st && mapSize) {
      // An empty answer means the encoder accepts the rate and channel count; any other text is
      // the reason shown to the user.
      const std::string why = stdAudioFormatRefusal(rec.mSampleRate, mapSize / 4, out);
      if (!why.empty())
        appkit::runAlertPanel("kestrova", "The output format chosen for this track cannot "
                                          "record the channels now enabled. " +
                                              why);
    }
    return;
  }
  AudioStreamBasicDescription d;
  OSStatus st = mChan->getProperty(AUDR, fourcc("frmt"), sizeof d, &d, nullptr);
  if (st) {
    KV_LOG_ERR("-[SGAudioSettings updateOutputFormat]", st);
    return;
  }
  ByteCount size = 0;
  st = mChan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &size, nullptr);
  if (st) {
    KV_LOG_ERR("-[SGAudioSettings updateOutputFormat]", st);
    return;
  }
  // The channel count is settled first, so that interleaving multiplies by the recorded channels:
  // 8 non-interleaved channels of 4 bytes with a 2-entry map become 2 channels, then an 8-byte
  // frame.
  adjustChannelCount(d);
  makeASBDMovieSafe(&d);
  setSGAudioProperty(AUDO, fourcc("frmt"), sizeof d, &d);
  std::vector<uint8_t> layout;
  st = readBytes(*mChan, AUDR, fourcc("clay"), layout);
  if (!st && !layout.empty())
    setSGAudioProperty(AUDO, fourcc("clay"), ByteCount(layout.size()), layout.data());
}

// On noErr the caller owns the open component in *out and must close it. On any error the
// component is closed here and *out is not written, so the caller should start it at null.
OSStatus SGAudioSettings::openAndConfigureStdAudio(ComponentInstance* out)
{
  static const char* kMethod = "-[SGAudioSettings openAndConfigureStdAudio:]";
  AudioStreamBasicDescription d;
  OSStatus st = mChan->getProperty(AUDR, fourcc("frmt"), sizeof d, &d, nullptr);
  ByteCount mapSize = 0;
  if (!st)
    st = mChan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &mapSize, nullptr);
  if (st) {
    KV_LOG_ERR(kMethod, st);
    return st;
  }
  adjustChannelCount(d);

  ComponentInstance c = nullptr;
  st = OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &c);
  // Captures c by reference, so one exit serves failures both before and after the component was
  // opened.
  auto fail = [&](OSStatus s) {
    KV_LOG_ERR(kMethod, s);
    if (c)
      CloseComponent(c);
    return s;
  };
  if (st)
    return fail(st);
  st = QTSetComponentProperty(c, kQTPropertyClass_SCAudio,
                              kQTSCAudioPropertyID_ClientRestrictedCompressionFormatList,
                              sizeof kOfferedFormats, kOfferedFormats);
  if (st)
    return fail(st);
  uint32_t tags[std::size(kOfferedLayoutTags)];
  std::copy(std::begin(kOfferedLayoutTags), std::end(kOfferedLayoutTags), tags);
  tags[0] = kAudioChannelLayoutTag_DiscreteInOrder | d.mChannelsPerFrame;
  st = QTSetComponentProperty(c, kQTPropertyClass_SCAudio,
                              kQTSCAudioPropertyID_ClientRestrictedChannelLayoutTagList,
                              sizeof tags, tags);
  if (st)
    return fail(st);
  st = QTSetComponentProperty(c, kQTPropertyClass_SCAudio,
                              kQTSCAudioPropertyID_InputBasicDescription, sizeof d, &d);
  if (st)
    return fail(st);

  std::vector<uint8_t> layout;
  // A layout that cannot be read is not an error: the dialog is then opened without an input
  // layout.
  const OSStatus layoutStatus = readBytes(*mChan, AUDR, fourcc("clay"), layout);
  if (!layoutStatus && !layout.empty()) {
    uint32_t tag;
    std::memcpy(&tag, layout.data(), 4);
    // A layout spelled out by channel descriptions is given its equivalent predefined tag when one
    // exists. Only the leading tag field is replaced, and if the lookup fails the layout goes in
    // unchanged.
    if (tag == kAudioChannelLayoutTag_UseChannelDescriptions) {
      uint32_t equivalent = 0, size = 4;
      if (AudioFormatGetProperty(kAudioFormatProperty_TagForChannelLayout, uint32_t(layout.size()),
                                 layout.data(), &size, &equivalent) == noErr)
        std::memcpy(layout.data(), &equivalent, 4);
    }
    st =
        QTSetComponentProperty(c, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_InputChannelLayout,
                               ByteCount(layout.size()), layout.data());
    if (st)
      return fail(st);
  }

  Handle snds = nullptr;
  st = mChan->getProperty(AUDO, fourcc("snds"), sizeof snds, &snds, nullptr);
  if (st)
    return fail(st);
  HandleOwner owner(snds);
  st = QTSetComponentProperty(c, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_SoundDescription,
                              sizeof snds, &snds);
  if (st)
    return fail(st);

  SCExtendedProcs procs;
  const char title[] = "Output Format";
  // The name is a Pascal string: a length byte, 13 for this title, then the characters without the
  // terminating zero.
  procs.customName[0] = uint8_t(sizeof title - 1);
  std::memcpy(procs.customName + 1, title, sizeof title - 1);
  st = QTSetComponentProperty(c, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_ExtendedProcs,
                              sizeof procs, &procs);
  if (st)
    return fail(st);
  *out = c;
  return noErr;
}

// Runs the dialog, then copies its format, layout and cookie to the track. All steps share one
// status, so the first failure skips the rest and ends in the common report and close below.
void SGAudioSettings::selectOutputFormat(QObject*)
{
  ComponentInstance c = nullptr;
  OSStatus st = openAndConfigureStdAudio(&c);
  if (!st)
    st = SCRequestImageSettings(c);
  if (!st) {
    // These writes go straight to the channel, without the stop-and-retry of setSGAudioProperty,
    // so the preview has to be stopped beforehand.
    stopChannelPreview();
    AudioStreamBasicDescription d;
    st = QTGetComponentProperty(c, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                sizeof d, &d, nullptr);
    std::vector<uint8_t> layout, cookie;
    if (!st)
      layout = readComponentVariable(c, kQTSCAudioPropertyID_ChannelLayout, &st);
    if (!st)
      cookie = readComponentVariable(c, kQTSCAudioPropertyID_MagicCookie, &st);
    if (!st)
      st = mChan->setProperty(AUDO, fourcc("frmt"), sizeof d, &d);
    if (!st)
      st = mChan->setProperty(AUDO, fourcc("clay"), ByteCount(layout.size()),
                              layout.empty() ? nullptr : layout.data());
    if (!st)
      st = mChan->setProperty(AUDO, fourcc("kuki"), ByteCount(cookie.size()),
                              cookie.empty() ? nullptr : cookie.data());
    if (!st) {
      startChannelPreview();
      // Set only after all three writes succeeded; from here on updateOutputFormat no longer
      // derives a format.
      mOutputFormatWasSetByUser = true;
      updateOutputFormatText(nullptr);
      for (auto& s : mRecDeviceChannelStrips)
        s->updateAllUI();
    }
    // After a failed apply the channel preview stays stopped.
  }
  if (st) {
    KV_LOG_ERR("-[SGAudioSettings selectOutputFormat:]", st);
    // Cancelling the dialog arrives as an error code too; it is logged but must not raise an
    // alert.
    if (st != userCanceledErr)
      appkit::runAlertPanel("kestrova", "Trouble setting output format (Error " +
                                            std::to_string(long(st)) + ")");
  }
  if (c)
    CloseComponent(c);
}

void SGAudioSettings::updateOutputFormatText(QObject*)
{
  Handle snds = nullptr;
  OSStatus st = mChan->getProperty(AUDO, fourcc("snds"), sizeof snds, &snds, nullptr);
  HandleOwner owner(st ? nullptr : snds);
  std::string* text = nullptr;
  if (!st)
    st = QTSoundDescriptionGetProperty(snds, kQTPropertyClass_SoundDescription,
                                       kQTSoundDescriptionPropertyID_UserReadableText, sizeof text,
                                       &text, nullptr);
  // The property hands back a pointer to a string that this method must delete; it is adopted only
  // when the call succeeded.
  std::unique_ptr<std::string> owned(st ? nullptr : text);
  if (st) {
    KV_LOG_ERR("-[SGAudioSettings updateOutputFormatText:]", st);
    appkit::runAlertPanel("kestrova", "Trouble updating output format (Error " +
                                          std::to_string(long(st)) + ")");
    return;
  }
  if (mLayout->outputFormatText)
    mLayout->outputFormatText->setText(QString::fromStdString(*owned));
}
