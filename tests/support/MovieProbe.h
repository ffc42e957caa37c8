#pragma once
// Reads a written movie back with two independent readers: FFmpeg's libavformat/libavcodec
// and GStreamer's qtdemux + decodebin. Each gives the tracks, their formats and lengths and
// (decoded) per-channel float audio; `probeMovie` reads with both and fails the running
// test wherever they disagree, so every movie a test checks plays the same in both.
#include <algorithm>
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
  std::string caps; // GStreamer: the demuxer's caps of the track
  int channels = 0;
  int sampleRate = 0;
  uint64_t layoutMask = 0; // FFmpeg only
  int width = 0, height = 0;
  double start = 1e9; // earliest presentation time, seconds
  double end = 0;     // end of the track from time 0, seconds (its length as players show it)
  int64_t packets = 0;
  std::vector<double> packetTimes;         // video: each frame's time
  std::vector<std::vector<float>> decoded; // audio: per channel, decoded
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
  std::vector<ProbedTrack> tracks; // in the file's track order (GStreamer: video first)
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
  std::vector<const ProbedTrack*> audio() const
  {
    std::vector<const ProbedTrack*> out;
    for (auto& k : tracks)
      if (k.type == AVMEDIA_TYPE_AUDIO)
        out.push_back(&k);
    return out;
  }
};

enum class MovieReader { FFmpeg, GStreamer };
const char* readerName(MovieReader r);

// One reader. `decodeAudio`: decode every sound track to float per channel.
ProbedMovie probeMovieWith(MovieReader reader, const std::string& path, bool decodeAudio);

// Both readers; returns FFmpeg's reading and adds a test failure for every way GStreamer's
// differs from it (see expectReadersAgree).
ProbedMovie probeMovie(const std::string& path, bool decodeAudio);

// What one decoded channel carries: its strongest tone and its RMS level.
struct ChannelSignal {
  double toneHz = 0;
  double levelDb = -200; // RMS, dBFS of a full-scale square wave
};
// Over `count` samples from `from` (0: to the end).
ChannelSignal analyseChannel(const std::vector<float>& x, double rate, size_t from = 0,
                             size_t count = 0);

// Fails the running test where the two readings differ: the number of tracks of each kind;
// per sound track the codec, channel count, rate, length and, when decoded, each channel's
// tone and level; the video track's frame count and length. `what` names the movie.
// `cutSlack`: seconds GStreamer's reading may be shorter (a file cut off mid-fragment).
void expectReadersAgree(const ProbedMovie& ffmpeg, const ProbedMovie& gstreamer,
                        const std::string& what, double cutSlack = 0);

// A file cut off mid-take (the writer killed, the disk full): its last fragment may be
// incomplete, which FFmpeg plays as far as it goes and GStreamer leaves out. Both must open
// it with every track and agree but for at most that fragment; returns FFmpeg's reading.
ProbedMovie probeCutMovie(const std::string& path, bool decodeAudio, double fragmentSeconds = 1.0);

// Amplitude of `freq` in `x` (Goertzel): about the peak amplitude of a sine at that
// frequency.
double toneAmplitude(const std::vector<float>& x, double rate, double freq, size_t from = 0,
                     size_t count = 0);

// Runs `ffprobe` on the file; its exit status and what it printed.
int runFfprobe(const std::string& path, std::string* output);

// The length of the movie as a player finds it: GStreamer's gst-discoverer-1.0, and ffprobe's
// container duration. Seconds; -1 where the tool failed or said none.
double discovererSeconds(const std::string& path);
double ffprobeSeconds(const std::string& path);

// Waits, up to `limitMs`, until the movie a child process is writing at `path` holds
// `tracks` tracks of at least `seconds` each (sound decoded, read by FFmpeg's reader: the
// file is still growing); whether it came to that.
bool waitUntilMovieHolds(const std::string& path, size_t tracks, double seconds, int limitMs);

// A take whose writer was killed: one video and two sound tracks of two seconds or more,
// read by both readers and by ffprobe. What ffprobe printed goes to `ffprobeOut`.
void expectKilledTakePlayable(const std::string& path, std::string* ffprobeOut);

} // namespace kvtest
