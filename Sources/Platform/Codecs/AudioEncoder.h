#pragma once
// One sound track's encoder: float input from the audio channel, corrected for the
// device's clock drift against the run clock, converted and encoded into the track's
// output format ("lpcm", "aac ", "alac", "samr", "ima4").
//
// Threads: create() on the caller's thread; everything else on the movie writer's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "AudioFormatTables.h"
#include "Media/MovieSink.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kvcodec {

// ---- the encoder ----
// Receives each encoded packet, timed in timeBase(); the packet is the callee's to keep
// (av_packet_move_ref) or drop. Returns a status.
using PacketSink = std::function<OSStatus(AVPacket* packet)>;

class AudioEncoder {
public:
  // formatNotSupported for a format or channel count the encoder cannot write.
  static std::unique_ptr<AudioEncoder> create(const AudioTrackFormat& format, OSStatus* status);
  virtual ~AudioEncoder() = default;

  // Stream parameters for the muxer (codec, rate, layout, extradata/cookie).
  virtual void fillParameters(AVCodecParameters* par) const = 0;
  virtual AVRational timeBase() const = 0;

  // Writer thread. `timeNs` is the run time of the first frame.
  virtual OSStatus push(const float* interleaved, uint32_t frames, int64_t timeNs,
                        const PacketSink& sink) = 0;
  // Silence up to the run time `endNs` (a lost device).
  virtual OSStatus padTo(int64_t endNs, const PacketSink& sink) = 0;
  // Encodes what is left; the track is complete after this.
  virtual OSStatus flush(const PacketSink& sink) = 0;
  // Run time of the end of what was written so far.
  virtual int64_t endNs() const = 0;
  // Samples of encoder priming before the first real sample (AAC: 1024): its first packet
  // starts that much before time 0.
  virtual int64_t primingSamples() const { return 0; }
  // Whether drift correction is on (tests switch it off to see the uncorrected drift).
  virtual void setDriftCorrection(bool on) = 0;
};

} // namespace kvcodec
