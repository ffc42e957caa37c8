#pragma once
// The standard audio compression dialog: a component of type "scdi", subtype "audi", whose
// properties (class "scda") say what to offer and, after SCRequestImageSettings, what the
// user chose.
//
//   | id     | set / read | value                                                         |
//   | "crf#" | set        | the format ids offered, in menu order (4 bytes each)          |
//   | "crl#" | set        | the channel layout tags offered, in menu order (4 bytes each) |
//   | "isbd" | set        | the input stream description (40 bytes)                        |
//   | "icly" | set        | the input channel layout (layout bytes)                        |
//   | "osdh" | set        | slot: a sound description Handle, the current output (copied) |
//   | "xprc" | set        | SCExtendedProcs; only the custom title is used                  |
//   | "osbd" | read       | the chosen output stream description (40 bytes)               |
//   | "clay" | read       | the chosen channel layout (layout bytes; size 0 for none)     |
//   | "kuki" | read       | the chosen format's magic cookie (size 0 for none)            |
//
// The dialog offers exactly the formats and layouts it was given, each format with its own
// choices (rate; bit depth, integer or float and byte order for linear PCM; bit rate for
// AAC; source depth for Apple Lossless). Layouts whose channel count is not the input's
// are shown but cannot be picked. A choice the encoder cannot take is refused in the
// dialog, with the reason, before it can close. SCRequestImageSettings returns
// userCanceledErr on Cancel and leaves the choice as it was.
//
// Threads: main thread (the dialog is modal).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Media/AudioFormat.h"
#include "Base/Components.h"

inline constexpr OSType StandardCompressionType = fourcc("scdi");
inline constexpr OSType StandardCompressionSubTypeAudio = fourcc("audi");
inline constexpr OSType kQTPropertyClass_SCAudio = fourcc("scda");
inline constexpr OSType kQTSCAudioPropertyID_ClientRestrictedCompressionFormatList = fourcc("crf#");
inline constexpr OSType kQTSCAudioPropertyID_ClientRestrictedChannelLayoutTagList = fourcc("crl#");
inline constexpr OSType kQTSCAudioPropertyID_InputBasicDescription = fourcc("isbd");
inline constexpr OSType kQTSCAudioPropertyID_InputChannelLayout = fourcc("icly");
inline constexpr OSType kQTSCAudioPropertyID_SoundDescription = fourcc("osdh");
inline constexpr OSType kQTSCAudioPropertyID_ExtendedProcs = fourcc("xprc");
inline constexpr OSType kQTSCAudioPropertyID_BasicDescription = fourcc("osbd");
inline constexpr OSType kQTSCAudioPropertyID_ChannelLayout = fourcc("clay");
inline constexpr OSType kQTSCAudioPropertyID_MagicCookie = fourcc("kuki");

struct SCExtendedProcs {
  void* filterProc = nullptr;
  void* hookProc = nullptr;
  intptr_t refcon = 0;
  uint8_t customName[32] = {}; // length byte, then the title
};

// Runs the dialog modally on a component opened with OpenADefaultComponent.
OSStatus SCRequestImageSettings(ComponentInstance component);

// Called once by the movie services' start-up (ChannelTypes.cpp).
void registerStdAudioCompression();

// ---- what the dialog works on (the component holds one; tests use it directly) ----
struct StdAudioChoice {
  OSType formatID = kAudioFormatLinearPCM;
  double sampleRate = 48000;
  uint32_t bits = 16;     // linear PCM; Apple Lossless source depth (16, 20, 24, 32)
  bool isFloat = false;   // linear PCM
  bool bigEndian = false; // linear PCM
  uint32_t bitRate = 0;   // AAC, bits per second; 0 = the encoder's choice
  uint32_t layoutTag = 0; // one of the offered tags
};

struct StdAudioSetup {
  std::vector<OSType> formats;
  std::vector<uint32_t> layoutTags;
  AudioStreamBasicDescription input;
  std::vector<uint8_t> inputLayout;
  std::optional<AudioStreamBasicDescription> current; // from "osdh"
  std::vector<uint8_t> currentLayout;
  std::vector<uint8_t> currentCookie;
  std::string title = "Sound Settings";
};

struct StdAudioResult {
  AudioStreamBasicDescription format;
  std::vector<uint8_t> layout;
  std::vector<uint8_t> cookie;
};

// The name shown for a format id and for a layout tag.
std::string stdAudioFormatName(OSType formatID);
std::string stdAudioLayoutName(uint32_t tag);
// The sample rates, bit depths and bit rates a format offers.
std::vector<double> stdAudioSampleRates(OSType formatID);
std::vector<uint32_t> stdAudioBitDepths(OSType formatID, bool isFloat);
std::vector<uint32_t> stdAudioBitRates(uint32_t channels);
// The channel count a layout tag gives for this input (tag 0: the input's own).
uint32_t stdAudioLayoutChannels(uint32_t tag, const StdAudioSetup& setup);

// The initial choice: the current output where it is one of the offered formats, else the
// first offered format at the input's rate, with the first layout that fits the input.
StdAudioChoice stdAudioInitialChoice(const StdAudioSetup& setup);
// What a choice writes into the movie.
StdAudioResult stdAudioResultFor(const StdAudioSetup& setup, const StdAudioChoice& choice);
// Empty when the choice can be written; otherwise the sentence that says why not.
std::string stdAudioRefusal(const StdAudioSetup& setup, const StdAudioChoice& choice);
// The same for a format already chosen, recording `channels` channels at `inputRate`
// (the channels the encoder is given: one per recorded channel).
std::string stdAudioFormatRefusal(double inputRate, uint32_t channels, const StdAudioResult& out);
