// The standard audio compression component: its properties and the choices behind the
// dialog (the dialog itself is StdAudioCompressionDialog.cpp).
#include "Movies/StdAudioCompression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Movies/Audio/AudioChannelValues.h"
#include "Codecs/AudioEncoder.h"
#include "Base/Handles.h"
#include "Media/SoundDescription.h"

// In StdAudioCompressionDialog.cpp: runs the dialog, true with the choice on OK.
bool runStdAudioDialog(const StdAudioSetup& setup, StdAudioChoice& choice);

namespace {

// Turns CoreAudio channel label numbers into the short names that stdAudioLayoutName joins up. A
// label outside this table shows as "?", so the name still has one entry per channel.
const char* abbreviation(uint32_t label)
{
  switch (label) {
  case 1: return "L";
  case 2: return "R";
  case 3: return "C";
  case 4: return "LFE";
  case 5: return "Ls";
  case 6: return "Rs";
  case 7: return "Lc";
  case 8: return "Rc";
  case 9: return "Cs";
  case 33: return "Rls";
  case 34: return "Rrs";
  case 35: return "Lw";
  case 36: return "Rw";
  default: return "?";
  }
}

// A linear search is enough here, since setProperty caps the lists at 256 entries. An empty list
// offers nothing.
bool offered(const std::vector<OSType>& v, OSType x)
{
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Builds the output description for a choice; `channels` comes from the layout, not from the
// choice. For linear PCM the sizes follow from the depth: 24-bit stereo gives 24 / 8 * 2 = 6 bytes
// per frame, and a packet is one frame. The compressed formats get their fixed frames per packet,
// and IMA4 also its packet size.
AudioStreamBasicDescription describe(const StdAudioChoice& c, uint32_t channels)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = c.sampleRate;
  d.mFormatID = c.formatID;
  d.mChannelsPerFrame = channels;
  switch (c.formatID) {
  case kAudioFormatLinearPCM:
    d.mBitsPerChannel = c.bits;
    // 8-bit integer samples get neither the signed nor the big-endian flag: they are described as
    // unsigned, and a single byte has no byte order. A bigEndian choice left over from a wider
    // depth therefore has no effect at 8 bits.
    d.mFormatFlags =
        kAudioFormatFlagIsPacked |
        (c.isFloat ? kAudioFormatFlagIsFloat : (c.bits > 8 ? kAudioFormatFlagIsSignedInteger : 0)) |
        (c.bigEndian && c.bits > 8 ? kAudioFormatFlagIsBigEndian : 0);
    d.mBytesPerFrame = c.bits / 8 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerPacket = d.mBytesPerFrame;
    break;
  case kAudioFormatMPEG4AAC: d.mFramesPerPacket = 1024; break;
  case kAudioFormatAppleLossless:
    // The flags carry the source depth: 1 = 16 bit, 2 = 20, 3 = 24, 4 = 32.
    d.mFormatFlags = c.bits >= 32 ? 4 : c.bits >= 24 ? 3 : c.bits >= 20 ? 2 : 1;
    d.mFramesPerPacket = 4096;
    break;
  case kAudioFormatAMR: d.mFramesPerPacket = 160; break;
  case kAudioFormatAppleIMA4:
    d.mFramesPerPacket = 64;
    // An IMA4 packet takes 34 bytes per channel for 64 frames, so stereo gives 68.
    d.mBytesPerPacket = 34 * channels;
    break;
  }
  return d;
}

// ---- the component ----
class StdAudioComponent final : public ComponentInstanceRecord {
public:
  OSType componentType() const override { return StandardCompressionType; }
  OSType componentSubType() const override { return StandardCompressionSubTypeAudio; }

  // Reports an id's value type, its size as things stand now and whether it can be set or read.
  // Sizes of lists and layouts change with the setup, so a caller should ask again after setting
  // properties. Each of the three out pointers may be null.
  OSStatus getPropertyInfo(ComponentPropertyClass cls, ComponentPropertyID id, OSType* type,
                           ByteCount* size, uint32_t* flags) override
  {
    if (cls != kQTPropertyClass_SCAudio)
      return kAudioUnknownPropertyErr;
    ByteCount n = 0;
    OSType t = kAudioValueTypeBytes;
    // Settable is the default; the three result ids below replace it with readable.
    uint32_t f = kComponentPropertyFlagCanSetNow;
    switch (id) {
    case kQTSCAudioPropertyID_ClientRestrictedCompressionFormatList:
      // Four bytes per entry: three offered formats report 12.
      n = ByteCount(4 * mSetup.formats.size());
      break;
    case kQTSCAudioPropertyID_ClientRestrictedChannelLayoutTagList:
      n = ByteCount(4 * mSetup.layoutTags.size());
      break;
    case kQTSCAudioPropertyID_InputBasicDescription:
      n = 40;
      t = kAudioValueTypeStreamDescription;
      break;
    case kQTSCAudioPropertyID_InputChannelLayout:
      n = ByteCount(mSetup.inputLayout.size());
      t = kAudioValueTypeChannelLayout;
      break;
    case kQTSCAudioPropertyID_SoundDescription:
      n = kAudioObjectRefSize;
      t = kAudioValueTypeHandle;
      break;
    case kQTSCAudioPropertyID_ExtendedProcs: n = sizeof(SCExtendedProcs); break;
    case kQTSCAudioPropertyID_BasicDescription:
      n = 40;
      t = kAudioValueTypeStreamDescription;
      f = kComponentPropertyFlagCanGetNow;
      break;
    case kQTSCAudioPropertyID_ChannelLayout:
      // Computed through current(), as getProperty does, so the reported size matches what a read
      // copies while the setup and the choice stay unchanged.
      n = ByteCount(current().layout.size());
      t = kAudioValueTypeChannelLayout;
      f = kComponentPropertyFlagCanGetNow;
      break;
    case kQTSCAudioPropertyID_MagicCookie:
      n = ByteCount(current().cookie.size());
      f = kComponentPropertyFlagCanGetNow;
      break;
    default: return kAudioUnknownPropertyErr;
    }
    if (type)
      *type = t;
    if (size)
      *size = n;
    if (flags)
      *flags = f;
    return noErr;
  }

  // Reads one of the three results. They are derived afresh from the setup and the choice on each
  // call, so reading before the dialog has run gives the initial choice's values.
  OSStatus getProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                       void* address, ByteCount* sizeUsed) override
  {
    if (cls != kQTPropertyClass_SCAudio)
      return kAudioUnknownPropertyErr;
    const StdAudioResult r = current();
    std::vector<uint8_t> out;
    switch (id) {
    case kQTSCAudioPropertyID_BasicDescription:
      out.resize(40);
      std::memcpy(out.data(), &r.format, 40);
      break;
    case kQTSCAudioPropertyID_ChannelLayout: out = r.layout; break;
    case kQTSCAudioPropertyID_MagicCookie: out = r.cookie; break;
    default: return kAudioPropertyNotWritableErr;
    }
    // A larger buffer is accepted, and sizeUsed tells how much of it was filled. A null address
    // passes only when there is nothing to copy, as with the empty cookie of a PCM choice.
    if (size < out.size() || (!address && !out.empty()))
      return kAudioBadPropertySizeErr;
    if (!out.empty())
      std::memcpy(address, out.data(), out.size());
    if (sizeUsed)
      *sizeUsed = ByteCount(out.size());
    return noErr;
  }

  // Stores one input of the dialog. Values are copied out of the caller's memory with memcpy, so
  // the address needs no particular alignment.
  OSStatus setProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                       const void* address) override
  {
    if (cls != kQTPropertyClass_SCAudio)
      return kAudioUnknownPropertyErr;
    if (size && !address)
      return paramErr;
    const auto* p = static_cast<const uint8_t*>(address);
    switch (id) {
    case kQTSCAudioPropertyID_ClientRestrictedCompressionFormatList:
    case kQTSCAudioPropertyID_ClientRestrictedChannelLayoutTagList: {
      // Whole 4-byte entries, at most 256 of them (1024 bytes). Size 0 is valid and empties the
      // list; the copy is then skipped because the address may be null.
      if (size % 4 || size > 4 * 256)
        return kAudioBadPropertySizeErr;
      std::vector<uint32_t> v(size / 4);
      if (size)
        std::memcpy(v.data(), p, size);
      if (id == kQTSCAudioPropertyID_ClientRestrictedCompressionFormatList)
        mSetup.formats = std::move(v);
      else
        mSetup.layoutTags = std::move(v);
      break;
    }
    case kQTSCAudioPropertyID_InputBasicDescription:
      if (size != 40)
        return kAudioBadPropertySizeErr;
      std::memcpy(&mSetup.input, p, 40);
      // Writing the rate test as !(x > 0) also refuses NaN, which would pass a plain x <= 0 test.
      if (mSetup.input.mChannelsPerFrame == 0 || mSetup.input.mChannelsPerFrame > 64 ||
          !(mSetup.input.mSampleRate > 0))
        return paramErr;
      break;
    case kQTSCAudioPropertyID_InputChannelLayout:
      if (!validLayout(p, size))
        return paramErr;
      mSetup.inputLayout.assign(p, p + size);
      break;
    case kQTSCAudioPropertyID_SoundDescription: {
      if (size != kAudioObjectRefSize)
        return kAudioBadPropertySizeErr;
      // The value is the Handle itself, not the description's bytes. Its contents are read out
      // below into the setup's own storage, and the handle is not kept.
      Handle h;
      std::memcpy(&h, p, sizeof h);
      AudioStreamBasicDescription f;
      OSStatus st =
          QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                        kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                        sizeof f, &f, nullptr);
      if (st)
        return st;
      // The layout and cookie are gathered in locals and moved into mSetup only once all three
      // reads have succeeded, so a bad description leaves the previous current output whole.
      std::vector<uint8_t> parts[2];
      const OSType ids[2] = {kQTSoundDescriptionPropertyID_AudioChannelLayout,
                             kQTSoundDescriptionPropertyID_MagicCookie};
      for (int i = 0; i < 2; ++i) {
        ByteCount used = 0;
        // The handle holds both parts, so its full size is room enough for either; the buffer is
        // then cut to the bytes really used.
        parts[i].resize(GetHandleSize(h));
        st = QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription, ids[i],
                                           ByteCount(parts[i].size()), parts[i].data(), &used);
        if (st)
          return st;
        parts[i].resize(used);
      }
      mSetup.current = f;
      mSetup.currentLayout = std::move(parts[0]);
      mSetup.currentCookie = std::move(parts[1]);
      break;
    }
    case kQTSCAudioPropertyID_ExtendedProcs: {
      if (size != sizeof(SCExtendedProcs))
        return kAudioBadPropertySizeErr;
      SCExtendedProcs x;
      std::memcpy(&x, p, sizeof x);
      // customName is a length byte followed by the text. The length is capped at 31, the room
      // left in the 32-byte array, so a length byte of 200 still reads only 31 characters. Length
      // 0 keeps the title already set.
      const size_t n = std::min<size_t>(x.customName[0], sizeof x.customName - 1);
      if (n)
        mSetup.title.assign(reinterpret_cast<const char*>(x.customName + 1), n);
      break;
    }
    default: return kAudioPropertyNotWritableErr;
    }
    // Every successful set, even of the title, drops the choice made in the dialog, and current()
    // goes back to the initial choice for the new setup. Set all properties first, then run the
    // dialog, then read the results.
    mChosen.reset();
    return noErr;
  }

  // Runs the dialog, starting from the last accepted choice if there is one. It needs the format
  // list and the input description to be set beforehand, else it returns paramErr. The dialog
  // works on the local copy `c`, so Cancel leaves mChosen untouched.
  OSStatus request()
  {
    if (mSetup.formats.empty() || mSetup.input.mChannelsPerFrame == 0)
      return paramErr;
    StdAudioChoice c = mChosen.value_or(stdAudioInitialChoice(mSetup));
    if (!runStdAudioDialog(mSetup, c))
      return userCanceledErr;
    mChosen = c;
    return noErr;
  }

private:
  // The one place where the results come from: the accepted choice, or the initial choice while
  // there is none. Both property readers go through it.
  StdAudioResult current() const
  {
    return stdAudioResultFor(mSetup, mChosen.value_or(stdAudioInitialChoice(mSetup)));
  }

  StdAudioSetup mSetup;
  // Empty until the dialog is accepted, and again after any successful setProperty.
  std::optional<StdAudioChoice> mChosen;
};

} // namespace

std::string stdAudioFormatName(OSType formatID) { return soundFormatName(formatID); }

// Builds the menu text for a tag. The special cases come first; other tags are named by their
// speaker count and labels. Six channels labelled 1 2 3 4 5 6 contain the LFE label, so they read
// "5.1 (L R C LFE Ls Rs)".
std::string stdAudioLayoutName(uint32_t tag)
{
  const uint32_t n = layoutTagChannelCount(tag);
  if (tag == kAudioChannelLayoutTag_UseChannelDescriptions)
    return "As labelled on the channel strips";
  // The upper 16 bits identify the layout and the lower 16 carry the channel count, so the mask
  // matches discrete layouts of any size.
  if ((tag & 0xFFFF0000u) == kAudioChannelLayoutTag_DiscreteInOrder)
    return std::to_string(n) + " discrete channel" + (n == 1 ? "" : "s");
  if (tag == kAudioChannelLayoutTag_Mono)
    return "Mono";
  if (tag == kAudioChannelLayoutTag_Stereo)
    return "Stereo (L R)";
  const auto labels = labelsForLayoutTag(tag);
  // With no label list for the tag, the name falls back to the layout's number (the upper 16 bits)
  // and its channel count.
  if (!labels)
    return "Layout " + std::to_string(tag >> 16) + " (" + std::to_string(n) + " channels)";
  // Label 4 is the LFE channel, which is counted after the point and not before it.
  const bool lfe = std::find(labels->begin(), labels->end(), 4u) != labels->end();
  std::string s = tag == kAudioChannelLayoutTag_Quadraphonic
                      ? std::string("Quadraphonic")
                      : std::to_string(lfe ? n - 1 : n) + (lfe ? ".1" : ".0");
  s += " (";
  for (size_t i = 0; i < labels->size(); ++i)
    s += std::string(i ? " " : "") + abbreviation((*labels)[i]);
  return s + ")";
}

// Every list is non-empty and ascending. Callers take front() without a check, and the
// nearest-rate searches settle ties on the lower rate because of the order. A list of one rate
// tells the dialog that the format forces it.
std::vector<double> stdAudioSampleRates(OSType formatID)
{
  switch (formatID) {
  case kAudioFormatAMR: return {8000};
  case kAudioFormatMPEG4AAC:
    return {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
  case kAudioFormatAppleIMA4: return {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  default: return {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  }
}

// An empty result means the format has no depth to choose, and the dialog hides that row. isFloat
// matters for linear PCM alone.
std::vector<uint32_t> stdAudioBitDepths(OSType formatID, bool isFloat)
{
  if (formatID == kAudioFormatLinearPCM)
    return isFloat ? std::vector<uint32_t>{32, 64} : std::vector<uint32_t>{8, 16, 24, 32};
  if (formatID == kAudioFormatAppleLossless)
    return {16, 20, 24, 32};
  return {};
}

// The rates scale with the channel count: stereo is offered 64000 to 320000 bits per second. Zero
// channels counts as one, so no entry becomes 0, the value that stands for the encoder's own
// choice.
std::vector<uint32_t> stdAudioBitRates(uint32_t channels)
{
  std::vector<uint32_t> v;
  for (uint32_t perChannel : {32000u, 48000u, 64000u, 96000u, 128000u, 160000u})
    v.push_back(perChannel * std::max(1u, channels));
  return v;
}

// The layout that uses channel descriptions has no count of its own and takes the input's, so it
// passes every comparison with the input's channel count.
uint32_t stdAudioLayoutChannels(uint32_t tag, const StdAudioSetup& setup)
{
  if (tag == kAudioChannelLayoutTag_UseChannelDescriptions)
    return setup.input.mChannelsPerFrame;
  return layoutTagChannelCount(tag);
}

// Picks the starting choice in dependent steps: the format first, then depth and rate corrected to
// what that format offers, then the layout. A current output whose format is not offered is
// ignored entirely, its rate and depth included.
StdAudioChoice stdAudioInitialChoice(const StdAudioSetup& setup)
{
  StdAudioChoice c;
  const uint32_t n = setup.input.mChannelsPerFrame;
  c.sampleRate = setup.input.mSampleRate > 0 ? setup.input.mSampleRate : 48000;
  c.formatID = setup.formats.empty() ? kAudioFormatLinearPCM : setup.formats.front();
  if (setup.current && offered(setup.formats, setup.current->mFormatID)) {
    const auto& f = *setup.current;
    c.formatID = f.mFormatID;
    c.sampleRate = f.mSampleRate;
    if (f.mFormatID == kAudioFormatLinearPCM) {
      c.bits = f.mBitsPerChannel;
      c.isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
      c.bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    } else if (f.mFormatID == kAudioFormatAppleLossless) {
      // The reverse of the depth code describe() writes: 3 becomes 24 bits again. Flags of 0 or 1
      // both read as 16.
      c.bits = f.mFormatFlags >= 4 ? 32 : f.mFormatFlags == 3 ? 24 : f.mFormatFlags == 2 ? 20 : 16;
    }
    // A cookie without a bit rate gives 0, the encoder's choice.
    c.bitRate = kvcodec::bitRateOfCookie(setup.currentCookie).value_or(0);
  }
  if (c.formatID == kAudioFormatLinearPCM) {
    // A PCM depth that is not on the list falls back to the usual one: 20-bit integer becomes 16,
    // 16-bit float becomes 32.
    const auto depths = stdAudioBitDepths(c.formatID, c.isFloat);
    if (std::find(depths.begin(), depths.end(), c.bits) == depths.end())
      c.bits = c.isFloat ? 32 : 16;
  }
  // A rate the format does not offer becomes the nearest one it does.
  const auto rates = stdAudioSampleRates(c.formatID);
  // A 192000 Hz input with AAC starts at 96000. The strict comparison keeps the earlier rate on a
  // tie, so 46050 Hz gives 44100 and not 48000.
  if (std::find(rates.begin(), rates.end(), c.sampleRate) == rates.end()) {
    double best = rates.front();
    for (double r : rates)
      if (std::abs(r - c.sampleRate) < std::abs(best - c.sampleRate))
        best = r;
    c.sampleRate = best;
  }
  // The layout: the current one's tag when offered and fitting, else the first that fits.
  c.layoutTag = 0;
  // If nothing fits, the tag stays 0. When 0 is not among the offered tags, stdAudioRefusal then
  // reports the layout as not offered.
  bool found = false;
  // Layout bytes begin with the 4-byte tag, so anything shorter holds no usable layout.
  if (setup.currentLayout.size() >= 4) {
    uint32_t tag;
    std::memcpy(&tag, setup.currentLayout.data(), 4);
    if (offered(setup.layoutTags, tag) && stdAudioLayoutChannels(tag, setup) == n) {
      c.layoutTag = tag;
      found = true;
    }
  }
  // The offered order decides: the first tag with the input's channel count wins, unless the
  // current layout was already taken.
  for (uint32_t t : setup.layoutTags)
    if (!found && stdAudioLayoutChannels(t, setup) == n) {
      c.layoutTag = t;
      found = true;
    }
  return c;
}

// Turns a choice into the three values the component hands out: description, layout bytes and
// cookie. It does not check whether the choice is allowed; stdAudioRefusal does that.
StdAudioResult stdAudioResultFor(const StdAudioSetup& setup, const StdAudioChoice& choice)
{
  StdAudioResult r;
  const uint32_t n = stdAudioLayoutChannels(choice.layoutTag, setup);
  // A tag that yields no channel count falls back to the input's count, so the frame size is not
  // computed from zero channels.
  r.format = describe(choice, n ? n : setup.input.mChannelsPerFrame);
  if (choice.layoutTag == kAudioChannelLayoutTag_UseChannelDescriptions) {
    r.layout = setup.inputLayout;
    // Without labels from the input, the channels are numbered as discrete ones: three channels
    // become Discrete_0, Discrete_1 and Discrete_2.
    if (r.layout.empty()) {
      std::vector<uint32_t> labels(n);
      for (uint32_t i = 0; i < n; ++i)
        labels[i] = kAudioChannelLabel_Discrete_0 + i;
      r.layout = layoutBytesFromLabels(labels);
    }
  } else {
    // A predefined tag says everything about the channel order, so a bare header is enough: the
    // tag first and the rest zero, with no channel descriptions.
    r.layout.assign(kAudioChannelLayoutHeaderSize, 0);
    std::memcpy(r.layout.data(), &choice.layoutTag, 4);
  }
  // The bit rate stays in the choice when the user moves from AAC to another format, so the format
  // is tested here to keep it out of that format's result.
  if (choice.formatID == kAudioFormatMPEG4AAC && choice.bitRate)
    r.cookie = kvcodec::bitRateCookie(choice.bitRate);
  return r;
}

// Checks run from the simplest to the most specific, and the first that fails supplies the
// sentence. The encoder is asked last, when the layout is known to match the recorded channels.
std::string stdAudioRefusal(const StdAudioSetup& setup, const StdAudioChoice& choice)
{
  const uint32_t in = setup.input.mChannelsPerFrame;
  if (!offered(setup.formats, choice.formatID))
    return stdAudioFormatName(choice.formatID) + " is not offered here.";
  if (!offered(setup.layoutTags, choice.layoutTag))
    return "That channel layout is not offered here.";
  const uint32_t n = stdAudioLayoutChannels(choice.layoutTag, setup);
  if (n != in)
    return "The layout \"" + stdAudioLayoutName(choice.layoutTag) + "\" has " + std::to_string(n) +
           " channels; " + std::to_string(in) + " are recorded.";
  return stdAudioFormatRefusal(setup.input.mSampleRate, in, stdAudioResultFor(setup, choice));
}

std::string stdAudioFormatRefusal(double inputRate, uint32_t in, const StdAudioResult& r)
{
  const OSType id = r.format.mFormatID;
  // AMR is a mono format: its encoder would mix the channels down behind the description's
  // back.
  if (id == kAudioFormatAMR && in != 1)
    return "AMR Narrowband records one channel; " + std::to_string(in) +
           " are recorded. Enable one channel strip or choose another format.";
  AudioTrackFormat t;
  // The track carries two rates: the input's here and the chosen one inside r.format. The message
  // below names the chosen one.
  t.sampleRate = inputRate;
  t.channels = in;
  t.output = r.format;
  t.layout = r.layout;
  t.cookie = r.cookie;
  if (kvcodec::canEncode(t) != noErr)
    return "The encoder cannot write " + stdAudioFormatName(id) + " with " + std::to_string(in) +
           (in == 1 ? " channel" : " channels") + " at " +
           std::to_string(int(r.format.mSampleRate)) + " Hz. Choose another format or record " +
           "other channels.";
  return {};
}

// Blocks until the dialog closes. The cast gives null for a null instance or another kind of
// component, and both return badComponentInstance.
OSStatus SCRequestImageSettings(ComponentInstance component)
{
  auto* c = dynamic_cast<StdAudioComponent*>(component);
  if (!c)
    return badComponentInstance;
  return c->request();
}

void registerStdAudioCompression()
{
  // The factory makes a new object on each call, so every instance has its own setup and choice.
  registerComponent(StandardCompressionType, StandardCompressionSubTypeAudio,
                    [] { return std::make_unique<StdAudioComponent>(); });
}
