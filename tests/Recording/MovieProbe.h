#pragma once
// Reads a written movie back with libavformat/libavcodec: its tracks, their formats and
// durations, and (decoded) audio for tone checks.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kvtest {

struct ProbedTrack {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  uint32_t codecTag = 0;
  int channels = 0;
  int sampleRate = 0;
  uint64_t layoutMask = 0;
  int width = 0, height = 0;
  double start = 1e9;   // earliest presentation time, seconds
  double end = 0;       // end of the track from time 0, seconds (its length as players show it)
  int64_t packets = 0;
  std::vector<double> packetTimes;            // video: each frame's time
  std::vector<std::vector<float>> decoded;    // audio: per channel, decoded
  double duration() const { return end - std::max(0.0, start); }
  double decodedSeconds() const
  {
    return decoded.empty() || !sampleRate ? 0 : double(decoded[0].size()) / sampleRate;
  }
};

struct ProbedMovie {
  bool opened = false;
  std::string error;
  std::string format;
  std::vector<ProbedTrack> tracks;
  int count(AVMediaType t) const
  {
    int n = 0;
    for (auto& k : tracks)
      n += k.type == t;
    return n;
  }
  const ProbedTrack* video() const
  {
    for (auto& k : tracks)
      if (k.type == AVMEDIA_TYPE_VIDEO)
        return &k;
    return nullptr;
  }
};

// `decodeAudio`: decode every sound track to float per channel.
ProbedMovie probeMovie(const std::string& path, bool decodeAudio);

// Relative power of `freq` in `x` (Goertzel), normalised so that a full-scale sine gives
// about 0.5 of the signal's mean square... here as amplitude estimate.
double toneAmplitude(const std::vector<float>& x, double rate, double freq, size_t from = 0,
                     size_t count = 0);

// Runs `ffprobe` on the file; its exit status and what it printed.
int runFfprobe(const std::string& path, std::string* output);

// Waits, up to `limitMs`, until the movie a child process is writing at `path` holds
// `tracks` tracks of at least `seconds` each (sound decoded); whether it came to that.
bool waitUntilMovieHolds(const std::string& path, size_t tracks, double seconds, int limitMs);

// A take whose writer was killed: one video and two sound tracks of two seconds or more,
// read by our reader and by ffprobe. What ffprobe printed goes to `ffprobeOut`.
void expectKilledTakePlayable(const std::string& path, std::string* ffprobeOut);

} // namespace kvtest
