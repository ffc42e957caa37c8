/*
 * Reads a movie in one pass with libavformat, filling one track record per stream. The stream
 * headers give the formats, and the packets then give counts and times and, on request, go through
 * a decoder to float samples per channel. After the last packet, the track lengths are taken from
 * the container where it has them, and the decoders are flushed. Tracks, decoders and the
 * container's streams share one index throughout.
 */
#include "MovieProbe.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libswresample/swresample.h>
}

namespace kvtest {

// The FFmpeg reading: libavformat's mov demuxer, libavcodec's decoders.
ProbedMovie probeMovieFFmpeg(const std::string& path, bool decodeAudio)
{
  ProbedMovie m;
  AVFormatContext* fmt = nullptr;
  // On failure avformat_open_input leaves no context behind, so returning here leaks nothing.
  if (int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr); err < 0) {
    char buf[128];
    av_strerror(err, buf, sizeof buf);
    m.error = buf;
    return m;
  }
  avformat_find_stream_info(fmt, nullptr);
  m.opened = true;
  m.format = fmt->iformat->name;
  // A null entry marks a stream that is counted and timed but not decoded.
  std::vector<AVCodecContext*> decs(fmt->nb_streams, nullptr);
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* p = fmt->streams[i]->codecpar;
    ProbedTrack t;
    t.type = p->codec_type;
    t.codec = p->codec_id;
    t.codecTag = p->codec_tag;
    t.channels = p->ch_layout.nb_channels;
    t.sampleRate = p->sample_rate;
    // The union holds a channel mask only in native order.
    t.layoutMask = p->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? p->ch_layout.u.mask : 0;
    t.width = p->width;
    t.height = p->height;
    if (decodeAudio && t.type == AVMEDIA_TYPE_AUDIO) {
      if (const AVCodec* c = avcodec_find_decoder(p->codec_id)) {
        decs[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(decs[i], p);
        // Freeing also sets the entry back to null, so the packet loop skips this decoder.
        if (avcodec_open2(decs[i], c, nullptr) < 0)
          avcodec_free_context(&decs[i]);
      }
      t.decoded.resize(size_t(t.channels));
    }
    m.tracks.push_back(std::move(t));
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may yield no frame or several, so the decoder is emptied after each packet sent.
  auto takeFrames = [&](unsigned si) {
    ProbedTrack& t = m.tracks[si];
    while (avcodec_receive_frame(decs[si], frame) >= 0) {
      const int ch = frame->ch_layout.nb_channels;
      t.decoded.resize(size_t(ch));
      for (int c = 0; c < ch; ++c)
        for (int s = 0; s < frame->nb_samples; ++s) {
          double v = 0;
          const auto f = AVSampleFormat(frame->format);
          const bool planar = av_sample_fmt_is_planar(f);
          // Sample 3 of channel 1 in stereo is element 3 of plane 1 when planar, and element 3 * 2
          // + 1 = 7 of plane 0 when interleaved.
          const int idx = planar ? s : s * ch + c;
          const uint8_t* d = frame->extended_data[planar ? c : 0];
          switch (av_get_packed_sample_fmt(f)) {
          // Integer samples are scaled to -1 up to just below 1: a 16-bit 16384 becomes 0.5. A
          // format not listed adds zeros, which keeps the length right.
          case AV_SAMPLE_FMT_U8: v = (d[idx] - 128) / 128.0; break;
          case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(d)[idx] / 32768.0; break;
          case AV_SAMPLE_FMT_S32:
            v = reinterpret_cast<const int32_t*>(d)[idx] / 2147483648.0;
            break;
          case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(d)[idx]; break;
          case AV_SAMPLE_FMT_DBL: v = reinterpret_cast<const double*>(d)[idx]; break;
          default: break;
          }
          t.decoded[size_t(c)].push_back(float(v));
        }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    const unsigned si = unsigned(pkt->stream_index);
    ProbedTrack& t = m.tracks[si];
    const AVRational tb = fmt->streams[si]->time_base;
    // A packet without a time still counts in `packets` but moves neither start nor end.
    if (pkt->pts != AV_NOPTS_VALUE) {
      const double s = double(pkt->pts) * av_q2d(tb);
      t.start = std::min(t.start, s);
      t.end = std::max(t.end, s + double(pkt->duration) * av_q2d(tb));
      if (t.type == AVMEDIA_TYPE_VIDEO)
        t.packetTimes.push_back(s);
    }
    ++t.packets;
    if (decs[si] && avcodec_send_packet(decs[si], pkt) >= 0)
      takeFrames(si);
    av_packet_unref(pkt);
  }
  // The demuxer gives a fragment's last packet the fragment's default duration (or none,
  // for Apple Lossless), not the one written; the track's own length, which players show,
  // is the end (counted from time 0). A file cut off mid-take may have none.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
      m.tracks[i].end = double(st->duration) * av_q2d(st->time_base);
  }
  for (unsigned i = 0; i < decs.size(); ++i)
    if (decs[i]) {
      // A null packet tells the decoder that the input is over, so that it hands out the frames it
      // still holds; without it the end of the sound could be lost.
      avcodec_send_packet(decs[i], nullptr);
      takeFrames(i);
      avcodec_free_context(&decs[i]);
    }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return m;
}

} // namespace kvtest
