// CPU seconds to record N s (default 60) of 1280x720 at 30 fps (Motion JPEG, quality 4,
// 4:2:2) plus two stereo AAC tracks through the movie writer, fed at the pace a camera
// delivers (the writer drops what it cannot take at once), beside the ffmpeg command making
// the same encode from its own test sources. Paired in turns (default 3); prints each
// turn, then the ratio's min/median/max.
//   bench_record_cpu [seconds] [turns]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Codecs/MovieWriter.h"

// Measures the CPU cost of two ways of making a similar movie and prints their ratio. In a turn,
// main first has recordWithWriter synthesise frames and a tone in this process and push them
// through the movie writer in real time, then has recordWithFfmpeg run a child process to its end.
// Both return CPU seconds, or -1 on failure, and a turn gives a ratio when both values are above
// zero. The two runs follow one another, so neither competes with the other for the machine.
extern char** environ;

namespace {

// Adds user and system time. The microsecond fields are summed before scaling, so no carry is
// needed: 1.7 s user and 0.4 s system give 1 + 1100000 / 1e6 = 2.1.
double cpuSeconds(const rusage& r)
{
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Fills f with a packed 4:2:2 picture, two bytes a pixel. The inner loop writes four bytes for two
// pixels, so w must be even or the last write would pass the end of the buffer.
void frame2vuy(std::vector<uint8_t>& f, int w, int h, int n)
{
  f.resize(size_t(w) * size_t(h) * 2);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f.data() + size_t(y) * size_t(w) * 2;
    for (int x = 0; x < w; x += 2) {
      // The remainder keeps luma within 16 to 235. At x = 10, y = 5, n = 3 it is 16 + 27 = 43. The
      // n * 4 term slides the diagonal ramp four pixels left per frame, so successive frames
      // differ.
      const uint8_t luma = uint8_t(16 + ((x + y + n * 4) % 220));
      row[2 * x] = uint8_t(128 + (y % 64));
      row[2 * x + 1] = luma;
      row[2 * x + 2] = uint8_t(128 - (x % 64));
      row[2 * x + 3] = luma;
    }
  }
}

// Returns the CPU time of the whole process, all threads, between the two getrusage calls. Drawing
// the frames and computing the tone are therefore part of the figure. If the writer cannot be
// opened, dropped is left as the caller set it.
double recordWithWriter(const std::string& path, double seconds, uint64_t* dropped)
{
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  OSStatus st = 0;
  auto sink = kvcodec::openMovieWriter(path, &st);
  if (!sink)
    return -1;
  VideoTrackFormat v;
  v.sourceCodec = fourcc("2vuy");
  v.compressor = fourcc("jpeg");
  v.width = 1280;
  v.height = 720;
  v.frameRate = 30;
  const int vt = sink->addVideoTrack(v);
  AudioTrackFormat a;
  a.sampleRate = 48000;
  a.channels = 2;
  a.output.mSampleRate = 48000;
  a.output.mFormatID = kAudioFormatMPEG4AAC;
  a.output.mChannelsPerFrame = 2;
  const int a1 = sink->addAudioTrack(a), a2 = sink->addAudioTrack(a);
  std::vector<uint8_t> frame;
  // 1600 samples are one video frame's worth of sound, 48000 / 30, interleaved for two channels.
  std::vector<float> tone(1600 * 2);
  const int frames = int(seconds * 30);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    frame2vuy(frame, 1280, 720, i);
    // Multiplying before dividing keeps rounding from building up: frame 1 is at 33333333 ns and
    // frame 30 at exactly 1000000000.
    const int64_t t = int64_t(i) * 1000000000LL / 30;
    // The deadline is counted from the start, not from the previous frame, so a late frame does
    // not shift those after it. Sleeping adds wall time but next to no CPU time.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(t));
    sink->writeVideo(vt, frame, t);
    // The phase comes from the absolute sample number, i * 1600 + s, so the sine runs on unbroken
    // from one block to the next.
    for (int s = 0; s < 1600; ++s)
      tone[size_t(2 * s)] = tone[size_t(2 * s + 1)] =
          float(0.25 * std::sin(2 * M_PI * 440 * double(i * 1600 + s) / 48000));
    sink->writeAudio(a1, tone.data(), 1600, t);
    sink->writeAudio(a2, tone.data(), 1600, t);
  }
  *dropped = sink->droppedVideoFrames();
  if (sink->finish())
    return -1;
  // The writer is destroyed before the second reading, so the cost of finishing and tearing down
  // counts too.
  sink.reset();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  return cpuSeconds(after) - cpuSeconds(before);
}

double recordWithFfmpeg(const std::string& path, double seconds)
{
  const std::string t = std::to_string(int(seconds));
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=1280x720:rate=30",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=48000",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=880:sample_rate=48000",
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "1:a",
                                   "-map",
                                   "2:a",
                                   "-t",
                                   t,
                                   "-c:v",
                                   "mjpeg",
                                   "-q:v",
                                   "4",
                                   "-pix_fmt",
                                   "yuvj422p",
                                   "-c:a",
                                   "aac",
                                   "-ac",
                                   "2",
                                   "-b:a",
                                   "128k",
                                   "-movflags",
                                   "empty_moov+default_base_moof+frag_discont",
                                   "-frag_duration",
                                   "1000000",
                                   "-f",
                                   "mov",
                                   path};
  // These pointers refer into the strings of args, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& s : args)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  rusage r{};
  // wait4 reports the usage of this one child, so earlier turns do not add to it. The exit code
  // has meaning only after a normal exit, hence the order of the tests.
  if (wait4(pid, &status, 0, &r) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return cpuSeconds(r);
}

} // namespace

int main(int argc, char** argv)
{
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kv-record-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("record %.0f s of 1280x720@30 MJPEG q4 4:2:2 + 2 stereo AAC through the writer:\n",
              seconds);
  std::vector<double> ratios;
  bool ok = true;
  for (int turn = 0; turn < turns; ++turn) {
    uint64_t dropped = 0;
    const double ours = recordWithWriter((dir / "writer.mov").string(), seconds, &dropped);
    const double theirs = recordWithFfmpeg((dir / "ffmpeg.mov").string(), seconds);
    // A failed turn gives no ratio but makes the exit status 1, and later turns still run. If both
    // sides fail, the message names the writer.
    if (ours <= 0 || theirs <= 0) {
      std::printf("  turn %d: %s failed\n", turn + 1, ours <= 0 ? "the writer" : "ffmpeg");
      ok = false;
      continue;
    }
    std::printf("  turn %d: writer %.2f CPU s (%ju bytes, %ju frames dropped), ffmpeg %.2f CPU s "
                "(%ju bytes), ratio %.2f\n",
                turn + 1, ours, std::uintmax_t(std::filesystem::file_size(dir / "writer.mov")),
                std::uintmax_t(dropped), theirs,
                std::uintmax_t(std::filesystem::file_size(dir / "ffmpeg.mov")), ours / theirs);
    std::fflush(stdout);
    ratios.push_back(ours / theirs);
  }
  if (!ratios.empty()) {
    std::vector<double> r = ratios;
    std::sort(r.begin(), r.end());
    // With an even number of turns the median is the upper of the two middle values: 4 turns take
    // index 2.
    std::printf("  anchor: ffmpeg -f lavfi testsrc2 1280x720@30 + 2 sines, -c:v mjpeg -q:v 4 "
                "-pix_fmt yuvj422p -c:a aac, fragmented mov\n"
                "  ratio writer/ffmpeg min/median/max %.2f/%.2f/%.2f over %zu turns\n",
                r.front(), r[r.size() / 2], r.back(), r.size());
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
