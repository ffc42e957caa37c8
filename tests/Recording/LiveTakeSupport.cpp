/*
 * Reads finished takes back and drives the live takes that tests measure. One part decodes a
 * movie's video into timed frames with strip number and flash, finds clicks in decoded sound, and
 * pairs the two to measure sync. The other is a fixture that puts the shared synthetic devices
 * into a known state, adds tracks to a grabber and records a plan of running and paused segments.
 * The offset between the devices' own start times, taken from the fixture, is what the sync
 * measurement is compared with.
 */
#include "LiveTakeSupport.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "AppKit/RunLoop.h"

namespace kvtest {

std::vector<ReadFrame> readVideoFrames(const std::string& path)
{
  std::vector<ReadFrame> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const AVStream* st = fmt->streams[index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  std::vector<uint8_t> uyvy;
  // Empties the decoder until it reports that it needs input or has ended, so the next packet is
  // not refused for want of room. It runs after each accepted packet and once more after the
  // drain.
  auto take = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      const int w = frame->width, h = frame->height;
      // JPEG frames come as full-range "yuvj" layouts; name the plain layout and the range.
      AVPixelFormat from = AVPixelFormat(frame->format);
      bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
      if (from == AV_PIX_FMT_YUVJ422P || from == AV_PIX_FMT_YUVJ420P ||
          from == AV_PIX_FMT_YUVJ444P) {
        from = from == AV_PIX_FMT_YUVJ422P   ? AV_PIX_FMT_YUV422P
               : from == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P
                                             : AV_PIX_FMT_YUV444P;
        fullRange = true;
      }
      // The cached context is reused while size and layout stay the same and rebuilt when a frame
      // changes them.
      sws = sws_getCachedContext(sws, w, h, from, w, h, AV_PIX_FMT_UYVY422, SWS_POINT, nullptr,
                                 nullptr, nullptr);
      const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
      // Both sides use the BT.601 matrix and the output is limited range, so full-range JPEG and
      // limited-range sources reach the strip and flash detectors on one scale. Brightness 0 and 1
      // << 16 (1.0 in 16.16 fixed point) leave the picture unadjusted.
      sws_setColorspaceDetails(sws, coeffs, fullRange ? 1 : 0, coeffs, 0, 0, 1 << 16, 1 << 16);
      uyvy.resize(size_t(w) * size_t(h) * 2);
      uint8_t* dst[4] = {uyvy.data(), nullptr, nullptr, nullptr};
      int stride[4] = {w * 2, 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, h, dst, stride);
      ReadFrame f;
      const int64_t pts = frame->best_effort_timestamp;
      // A timestamp of 300 in a time base of 1/600 gives 0.5 s; a frame without one counts as time
      // 0 and sorts to the front.
      f.time = pts == AV_NOPTS_VALUE ? 0 : double(pts) * av_q2d(st->time_base);
      if (auto n = kvdev::decodeFrameStrip(uyvy.data(), uyvy.size(), w, h))
        f.number = int64_t(*n);
      f.flash = kvdev::hasSecondFlash(uyvy.data(), uyvy.size(), w, h);
      out.push_back(f);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0)
      take();
    av_packet_unref(pkt);
  }
  // A null packet starts draining: frames the decoder held back for reordering come out in the
  // last take().
  avcodec_send_packet(dec, nullptr);
  take();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.time < b.time; });
  return out;
}

// Gives the time of each click's first sample at or above the threshold. The half second is
// counted from the last click accepted, so with one at 1.000 s, its ringing at 1.010 s is dropped
// and a click at 2.000 s counts.
std::vector<double> clickTimes(const ProbedTrack& track, size_t channel, double threshold)
{
  std::vector<double> out;
  if (channel >= track.decoded.size() || !track.sampleRate)
    return out;
  const auto& x = track.decoded[channel];
  // Clamping to 0 keeps every time non-negative, which lets a negative `last` mean that no click
  // was found yet.
  const double start = std::max(0.0, track.start);
  double last = -1;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < threshold)
      continue;
    const double t = start + double(i) / track.sampleRate;
    if (last < 0 || t - last > 0.5) {
      out.push_back(t);
      last = t;
    }
  }
  return out;
}

// Pairs each flash with its nearest click; a positive offset means the click came later. `worst`
// is the deviation from realOffset, while `meanOffset` stays raw.
SyncResult flashesAgainstClicks(const std::vector<ReadFrame>& frames,
                                const std::vector<double>& clicks, double realOffset)
{
  SyncResult r;
  for (const auto& f : frames) {
    if (!f.flash)
      continue;
    double best = 1e9, signedBest = 0;
    for (double c : clicks)
      if (std::fabs(c - f.time) < best) {
        best = std::fabs(c - f.time);
        signedBest = c - f.time;
      }
    // Also drops every flash when there are no clicks, since `best` is then still 1e9.
    if (best > 0.5)
      continue;
    ++r.matched;
    r.worst = std::max(r.worst, std::fabs(signedBest - realOffset));
    // Running mean: offsets 0.010 and 0.020 give 0.010, then 0.010 + 0.010 / 2 = 0.015.
    r.meanOffset += (signedBest - r.meanOffset) / r.matched;
  }
  return r;
}

void LiveTake::SetUp()
{
  kvfault::clear();
  kvdev::setSyntheticCameraPresent(true);
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  device = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
      kvdev::AudioDeviceRegistry::instance().open("synthetic:0"));
  ASSERT_TRUE(device);
  device->setPresent(true);
  device->setClockSkewPpm(0);
  device->setDelivery(kvdev::SyntheticDelivery::Paced);
  device->setTiming(kvdev::SyntheticTiming::True);
  ASSERT_EQ(device->setRecordFormat(canonicalFloatFormat(48000, 6)), 0);
  sg = SeqGrab::create();
  ASSERT_TRUE(sg);
  sg->setIdleFrequency(50);
}

void LiveTake::TearDown()
{
  // `sg` is null when SetUp stopped at an earlier assertion.
  if (sg)
    sg->stop();
  tracks.clear();
  sg.reset();
  if (device) {
    device->setClockSkewPpm(0);
    device->setDelivery(kvdev::SyntheticDelivery::Paced);
    device->setTiming(kvdev::SyntheticTiming::True);
    device->setPresent(true);
  }
  kvdev::setSyntheticCameraPresent(true);
  setAudioChannelDefaultDevices("", "");
  kvfault::clear();
}

bool stallMainThread(int ms)
{
  // Shared with the queued block, so the flag is still valid if the wait below gives up before the
  // block runs.
  auto stalled = std::make_shared<bool>(false);
  appkit::performOnMainThread(
      [stalled, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        *stalled = true;
      },
      appkit::kCommonRunLoopModes);
  return spinUntil([&] { return *stalled; }, ms + 10000);
}

std::shared_ptr<SGVideo> LiveTake::addVideo()
{
  auto v = SGChan::create<SGVideo>(sg.get());
  EXPECT_TRUE(v);
  if (v) {
    v->setUsage(seqGrabRecord);
    tracks.push_back(v);
  }
  return v;
}

std::shared_ptr<SGAudio> LiveTake::addAudio(const AudioStreamBasicDescription& out,
                                            std::vector<int32_t> map)
{
  auto a = SGChan::create<SGAudio>(sg.get());
  EXPECT_TRUE(a);
  if (!a)
    return a;
  // The size is in bytes, four per channel index: a map of {0, 3} passes 8.
  EXPECT_EQ(a->setProperty(fourcc("audr"), fourcc("cmap"), uint32_t(map.size() * 4), map.data()),
            0);
  EXPECT_EQ(a->setProperty(fourcc("audo"), fourcc("frmt"), 40, &out), 0);
  a->setUsage(seqGrabRecord);
  tracks.push_back(a);
  return a;
}

// In seconds, positive when the sound input started after the camera, the same sign as click minus
// flash.
double LiveTake::realOffset() const
{
  return double(device->inputStartNs() - kvdev::syntheticCameraLastStartNs()) / 1e9;
}

// Returns the wall time spent running: 2 s, a 1 s pause and 2 s more give about 4 s. Failures are
// EXPECTs because gtest's fatal assertions need a void function.
double LiveTake::record(const std::string& path, const std::vector<Segment>& plan)
{
  using clock = std::chrono::steady_clock;
  EXPECT_EQ(sg->setCapturePath(path, 0x201), 0);
  recordCalledNs = steadyNowNs();
  EXPECT_EQ(sg->record(), 0);
  // The take begins during the call: once every sound device runs, right before the
  // cameras start. The wall time counts from the call's return.
  const auto t0 = clock::now();
  recordCallSeconds = double(steadyNowNs() - recordCalledNs) / 1e9;
  double paused = 0;
  for (const auto& s : plan) {
    if (s.kind == Segment::Pause) {
      const auto p0 = clock::now();
      EXPECT_EQ(sg->pause(), 0);
      spinFor(s.ms);
      EXPECT_EQ(sg->resume(), 0);
      // The pause and resume calls themselves count as paused time.
      paused += std::chrono::duration<double>(clock::now() - p0).count();
    } else {
      spinFor(s.ms);
    }
  }
  // Taken before stop(), so the time needed to finish the file is not counted as recorded.
  const auto t1 = clock::now();
  audioGapsAtStop = sg->recordStatistics().audioGaps;
  EXPECT_EQ(sg->stop(), 0);
  if (const char* keep = getenv("KV_LIVE_KEEP")) // keeps a copy to look at by hand
    std::filesystem::copy_file(path,
                               std::string(keep) + "/" +
                                   std::filesystem::path(path).filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  return std::chrono::duration<double>(t1 - t0).count() - paused;
}

} // namespace kvtest
