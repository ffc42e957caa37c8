// The two readers side by side, and what is compared between them.
#include "MovieProbe.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kvtest {

// Each is defined in its own source file and left out of the header; other code reaches them
// through the functions below.
ProbedMovie probeMovieFFmpeg(const std::string& path, bool decodeAudio);
ProbedMovie probeMovieGStreamer(const std::string& path, bool decodeAudio);

const char* readerName(MovieReader r) { return r == MovieReader::FFmpeg ? "FFmpeg" : "GStreamer"; }

ProbedMovie probeMovieWith(MovieReader reader, const std::string& path, bool decodeAudio)
{
  return reader == MovieReader::FFmpeg ? probeMovieFFmpeg(path, decodeAudio)
                                       : probeMovieGStreamer(path, decodeAudio);
}

ProbedMovie probeCutMovie(const std::string& path, bool decodeAudio, double fragmentSeconds)
{
  // `fragmentSeconds` becomes the comparison's `cutSlack`. When FFmpeg cannot open the file,
  // nothing is compared and no failure is added, so the caller must check `opened`.
  ProbedMovie ff = probeMovieFFmpeg(path, decodeAudio);
  if (ff.opened)
    expectReadersAgree(ff, probeMovieGStreamer(path, decodeAudio), path + " (cut off)",
                       fragmentSeconds);
  return ff;
}

ProbedMovie probeMovie(const std::string& path, bool decodeAudio)
{
  ProbedMovie ff = probeMovieFFmpeg(path, decodeAudio);
  if (ff.opened) {
    const ProbedMovie gst = probeMovieGStreamer(path, decodeAudio);
    expectReadersAgree(ff, gst, path);
  }
  return ff;
}

namespace {

// In-place radix-2 FFT; x.size() is a power of two.
void fft(std::vector<std::complex<double>>& x)
{
  const size_t n = x.size();
  // Puts the samples in bit-reversed order, with j counting as i does but from the top bit down.
  // For n = 8, i = 1, 2, 3 gives j = 4, 2, 6: 1 swaps with 4, 3 with 6, and 2 stays. The test i <
  // j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(x[i], x[j]);
  }
  // Each pass joins pairs of finished transforms of len / 2 points into one of len points, with wk
  // stepping round the unit circle by w.
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        const auto a = x[i + k], b = x[i + k + len / 2] * wk;
        x[i + k] = a + b;
        x[i + k + len / 2] = a - b;
        wk *= w;
      }
    }
  }
}

} // namespace

ChannelSignal analyseChannel(const std::vector<float>& x, double rate, size_t from, size_t count)
{
  ChannelSignal out;
  // A start past the end keeps the defaults, 0 Hz and -200 dB.
  if (from >= x.size())
    return out;
  if (!count || from + count > x.size())
    count = x.size() - from;
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += double(x[from + i]) * x[from + i];
  const double rms = count ? std::sqrt(sum / double(count)) : 0;
  // An RMS of 0.5 gives -6.02 dB, and a full-scale sine -3.01 dB. The floor keeps log10 away from
  // 0.
  out.levelDb = rms > 1e-10 ? 20 * std::log10(rms) : -200;
  // The largest power of two that fits in `count`, at most 65536, as the FFT requires. 43200
  // samples give n = 32768, which at 48000 Hz makes bins about 1.46 Hz wide.
  size_t n = 1;
  while (n * 2 <= count && n < (1u << 16))
    n *= 2;
  // Too short or too quiet for a tone: the level is already set and toneHz stays 0.
  if (n < 256 || rms <= 1e-10)
    return out;
  // The middle of the stretch, Hann-windowed; the peak bin refined by a parabola through
  // its neighbours' log magnitudes.
  const size_t at = from + (count - n) / 2;
  std::vector<std::complex<double>> bins(n);
  for (size_t i = 0; i < n; ++i)
    bins[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
  fft(bins);
  // Bin 0 is left out, so a constant offset in the signal is not taken for the tone.
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (std::abs(bins[k]) > std::abs(bins[peak]))
      peak = k;
  double offset = 0;
  // Log magnitudes a = 1, b = 3, c = 2 give d = -3 and an offset of 0.17 bin, towards the stronger
  // neighbour. A peak at either edge of the searched bins lacks a neighbour there and is left
  // unrefined.
  if (peak > 1 && peak + 1 < n / 2) {
    const double a = std::log(std::abs(bins[peak - 1]) + 1e-30);
    const double b = std::log(std::abs(bins[peak]) + 1e-30);
    const double c = std::log(std::abs(bins[peak + 1]) + 1e-30);
    const double d = a - 2 * b + c;
    if (d < 0)
      offset = 0.5 * (a - c) / d;
  }
  out.toneHz = (double(peak) + offset) * rate / double(n);
  return out;
}

void expectReadersAgree(const ProbedMovie& ff, const ProbedMovie& gst, const std::string& what,
                        double cutSlack)
{
  SCOPED_TRACE("FFmpeg and GStreamer reading " + what);
  // A failed ASSERT returns from this function only; the caller carries on. The one on the sound
  // track count also keeps b[k] in range further down.
  ASSERT_TRUE(gst.opened) << gst.error;
  EXPECT_TRUE(gst.error.empty()) << gst.error;
  EXPECT_EQ(gst.count(AVMEDIA_TYPE_VIDEO), ff.count(AVMEDIA_TYPE_VIDEO));
  const auto a = ff.audio(), b = gst.audio();
  ASSERT_EQ(b.size(), a.size()) << "sound tracks";
  constexpr double kFrame = 1.0 / 30;
  if (const ProbedTrack* v = ff.video(); v && gst.video()) {
    const ProbedTrack* w = gst.video();
    EXPECT_EQ(w->codec, v->codec) << w->caps;
    // With slack, GStreamer may have left out the last fragment and its frames, so it may count
    // fewer but never more.
    if (cutSlack == 0) {
      EXPECT_EQ(w->packets, v->packets) << "video frames";
    } else {
      EXPECT_LE(w->packets, v->packets) << "video frames";
    }
    EXPECT_NEAR(w->start, v->start, 1e-3) << "video start";
    EXPECT_LE(w->duration(), v->duration() + kFrame) << "video length";
    EXPECT_GE(w->duration(), v->duration() - kFrame - cutSlack) << "video length";
  }
  for (size_t k = 0; k < a.size(); ++k) {
    const ProbedTrack& f = *a[k];
    const ProbedTrack& g = *b[k];
    SCOPED_TRACE("sound track " + std::to_string(k) + ", GStreamer caps " + g.caps);
    EXPECT_EQ(g.codec, f.codec) << avcodec_get_name(f.codec);
    EXPECT_EQ(g.channels, f.channels);
    EXPECT_EQ(g.sampleRate, f.sampleRate);
    // One video frame plus 2048 samples: at 48000 Hz, 0.033 + 0.043 = 0.076 s either way.
    // `cutSlack` widens only the lower bound.
    const double slack = kFrame + (f.sampleRate ? 2048.0 / f.sampleRate : 0);
    EXPECT_LE(g.duration(), f.duration() + slack) << "track length";
    EXPECT_GE(g.duration(), f.duration() - slack - cutSlack) << "track length";
    // Without decoded sound only the figures from the container are compared.
    if (f.decoded.empty())
      continue;
    ASSERT_EQ(g.decoded.size(), f.decoded.size()) << "decoded channels";
    EXPECT_LE(g.decodedSeconds(), f.decodedSeconds() + slack) << "decoded length";
    EXPECT_GE(g.decodedSeconds(), f.decodedSeconds() - slack - cutSlack) << "decoded length";
    // The stretch both hold, past a codec's start-up.
    const size_t from = size_t(f.sampleRate / 10);
    // Both readings are analysed over the same samples, so a longer tail in one does not shift its
    // level or tone.
    const size_t count = std::min(f.decoded[0].size(), g.decoded[0].size());
    if (count <= from)
      continue;
    for (size_t c = 0; c < f.decoded.size(); ++c) {
      const ChannelSignal x = analyseChannel(f.decoded[c], f.sampleRate, from, count - from);
      const ChannelSignal y = analyseChannel(g.decoded[c], f.sampleRate, from, count - from);
      if (x.levelDb < -90 && y.levelDb < -90)
        continue; // both silent
      EXPECT_NEAR(y.levelDb, x.levelDb, 0.5) << "level of channel " << c;
      // The tolerance is 0.5 %, but at least 1 Hz: 2.2 Hz at 440 Hz, 1 Hz at 100 Hz.
      EXPECT_NEAR(y.toneHz, x.toneHz, std::max(1.0, x.toneHz * 0.005)) << "tone of channel " << c;
    }
  }
}

double toneAmplitude(const std::vector<float>& x, double rate, double freq, size_t from,
                     size_t count)
{
  if (from >= x.size())
    return 0;
  if (!count || from + count > x.size())
    count = x.size() - from;
  // A two-term recurrence tuned to `freq` gathers that one frequency without a whole FFT.
  const double w = 2 * M_PI * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s0 = x[from + i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // This is the squared magnitude at `freq`. A sine of amplitude A over `count` samples has a
  // magnitude near A * count / 2, which the last line scales back to A. Rounding can bring the
  // power just below 0, hence the clamp before the root.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(count);
}

int runFfprobe(const std::string& path, std::string* output)
{
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_type,codec_name "
                          "-count_packets -show_entries stream=nb_read_packets -of compact '" +
                          path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  const int rc = pclose(p);
  if (output)
    *output = out;
  // popen goes through a shell, so a missing ffprobe shows as exit status 127; -1 means that popen
  // failed or the command did not exit normally.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {

std::string commandOutput(const std::string& cmd)
{
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

} // namespace

double discovererSeconds(const std::string& path)
{
  const std::string out = commandOutput("gst-discoverer-1.0 '" + path + "' 2>&1");
  const size_t at = out.find("Duration: ");
  int h = 0, m = 0;
  double s = 0;
  // All three fields must parse: "Duration: 0:01:02.5" gives 0, 1 and 2.5, so 62.5 s.
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s) != 3)
    return -1;
  return h * 3600.0 + m * 60.0 + s;
}

double ffprobeSeconds(const std::string& path)
{
  const std::string out = commandOutput("ffprobe -v error -show_entries format=duration -of "
                                        "default=noprint_wrappers=1:nokey=1 '" +
                                        path + "' 2>&1");
  char* end = nullptr;
  const double s = std::strtod(out.c_str(), &end);
  // strtod leaves `end` at the start when the output does not begin with a number, as with "N/A"
  // or an error message.
  return end == out.c_str() ? -1 : s;
}

bool waitUntilMovieHolds(const std::string& path, size_t tracks, double seconds, int limitMs)
{
  auto holds = [&] {
    if (!std::filesystem::exists(path))
      return false;
    // The file is opened and decoded afresh on each poll, as a reader opened earlier would not
    // know of fragments added since. FFmpeg alone reads it, so a disagreement with GStreamer over
    // a half-written file cannot fail the test.
    auto probed = probeMovieWith(MovieReader::FFmpeg, path, true);
    if (!probed.opened || probed.tracks.size() != tracks)
      return false;
    for (const auto& k : probed.tracks)
      if (k.duration() < seconds || (k.type == AVMEDIA_TYPE_AUDIO && k.decodedSeconds() < seconds))
        return false;
    return true;
  };
  return pollUntil(holds, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(100));
}

// `ffprobeOut` must not be null, because the last check's message dereferences it. If an ASSERT
// fails first, ffprobe is not run and the string stays as it was.
void expectKilledTakePlayable(const std::string& path, std::string* ffprobeOut)
{
  auto m = probeCutMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  ASSERT_EQ(m.count(AVMEDIA_TYPE_AUDIO), 2);
  for (const auto& k : m.tracks) {
    EXPECT_GE(k.duration(), 2.0) << "track type " << k.type;
    if (k.type == AVMEDIA_TYPE_AUDIO) {
      EXPECT_GE(k.decodedSeconds(), 2.0);
    }
  }
  EXPECT_EQ(runFfprobe(path, ffprobeOut), 0) << *ffprobeOut;
}

} // namespace kvtest
