// The GStreamer reading: filesrc ! qtdemux, each sound track through decodebin and
// audioconvert to interleaved float, each track's demuxed buffers counted and timed.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "MovieProbe.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kvtest {

namespace {

// GStreamer orders its streaming threads' calls into us, and their ends before the reading
// returns, with its own locks in uninstrumented code: said to ThreadSanitizer on the probe.
void orderedAfter(const void* probe)
{
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(probe));
#else
  (void)probe;
#endif
}
void orderedBefore(const void* probe)
{
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(probe));
#else
  (void)probe;
#endif
}
// One callback on a streaming thread.
struct OrderedByGStreamer {
  explicit OrderedByGStreamer(const void* p) : probe(p) { orderedAfter(probe); }
  ~OrderedByGStreamer() { orderedBefore(probe); }
  const void* probe;
};

// The demuxer's caps of a track and FFmpeg's codec for it: a row matches on the media type
// and, where given, one field's value (a string, or an integer written out).
struct CapsCodecRow {
  const char* media;
  const char* field;
  const char* value;
  AVCodecID codec;
};
constexpr CapsCodecRow kCapsCodecs[] = {
    {"audio/x-raw", "format", "S8", AV_CODEC_ID_PCM_S8},
    {"audio/x-raw", "format", "U8", AV_CODEC_ID_PCM_U8},
    {"audio/x-raw", "format", "S16LE", AV_CODEC_ID_PCM_S16LE},
    {"audio/x-raw", "format", "S16BE", AV_CODEC_ID_PCM_S16BE},
    {"audio/x-raw", "format", "S24LE", AV_CODEC_ID_PCM_S24LE},
    {"audio/x-raw", "format", "S24BE", AV_CODEC_ID_PCM_S24BE},
    {"audio/x-raw", "format", "S32LE", AV_CODEC_ID_PCM_S32LE},
    {"audio/x-raw", "format", "S32BE", AV_CODEC_ID_PCM_S32BE},
    {"audio/x-raw", "format", "F32LE", AV_CODEC_ID_PCM_F32LE},
    {"audio/x-raw", "format", "F32BE", AV_CODEC_ID_PCM_F32BE},
    {"audio/x-raw", "format", "F64LE", AV_CODEC_ID_PCM_F64LE},
    {"audio/x-raw", "format", "F64BE", AV_CODEC_ID_PCM_F64BE},
    {"audio/mpeg", "mpegversion", "4", AV_CODEC_ID_AAC},
    {"audio/mpeg", "mpegversion", "2", AV_CODEC_ID_AAC},
    {"audio/x-alac", nullptr, nullptr, AV_CODEC_ID_ALAC},
    {"audio/x-adpcm", "layout", "quicktime", AV_CODEC_ID_ADPCM_IMA_QT},
    {"audio/AMR", nullptr, nullptr, AV_CODEC_ID_AMR_NB},
    {"image/jpeg", nullptr, nullptr, AV_CODEC_ID_MJPEG},
    {"video/x-h264", nullptr, nullptr, AV_CODEC_ID_H264},
    {"video/x-raw", nullptr, nullptr, AV_CODEC_ID_RAWVIDEO},
};

AVCodecID codecForCaps(const GstStructure* s)
{
  const char* media = gst_structure_get_name(s);
  for (const auto& r : kCapsCodecs) {
    if (std::strcmp(media, r.media) != 0)
      continue;
    if (!r.field)
      return r.codec;
    if (const char* v = gst_structure_get_string(s, r.field); v && std::strcmp(v, r.value) == 0)
      return r.codec;
    int n = 0;
    if (gst_structure_get_int(s, r.field, &n) && std::to_string(n) == r.value)
      return r.codec;
  }
  return AV_CODEC_ID_NONE;
}

struct Probe;

struct Stream {
  Probe* probe = nullptr;
  std::string pad; // the demuxer's pad name: "video_0", "audio_3"
  ProbedTrack track;
  bool decoding = false;   // behind a decoder, whose sink
  bool decodedEnd = false; // has seen the end
};

struct Probe {
  std::mutex lock; // the streams are filled on the pipeline's streaming threads
  std::condition_variable decodedEnds;
  GstElement* pipeline = nullptr;
  bool decode = false;
  std::vector<std::unique_ptr<Stream>> streams;
};

GstElement* addElement(GstElement* pipeline, const char* factory)
{
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e)
    gst_bin_add(GST_BIN(pipeline), e);
  return e;
}

// A sink that neither waits for the clock nor holds the state change for a preroll, so
// one track's sink never stalls the demuxer feeding the others.
GstElement* addFreeSink(GstElement* pipeline, const char* factory)
{
  GstElement* e = addElement(pipeline, factory);
  if (e)
    g_object_set(e, "sync", FALSE, "async", FALSE, nullptr);
  return e;
}

GstPadProbeReturn onDemuxedBuffer(GstPad*, GstPadProbeInfo* info, gpointer data)
{
  auto* s = static_cast<Stream*>(data);
  OrderedByGStreamer ordered(s->probe);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(s->probe->lock);
  ProbedTrack& t = s->track;
  ++t.packets;
  if (GST_BUFFER_PTS_IS_VALID(b)) {
    const double at = double(GST_BUFFER_PTS(b)) / 1e9;
    const double len = GST_BUFFER_DURATION_IS_VALID(b) ? double(GST_BUFFER_DURATION(b)) / 1e9 : 0;
    t.start = std::min(t.start, at);
    t.end = std::max(t.end, at + len);
    if (t.type == AVMEDIA_TYPE_VIDEO)
      t.packetTimes.push_back(at);
  }
  return GST_PAD_PROBE_OK;
}

GstFlowReturn onDecodedSample(GstAppSink* sink, gpointer data)
{
  auto* s = static_cast<Stream*>(data);
  OrderedByGStreamer ordered(s->probe);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample)
    return GST_FLOW_OK;
  int channels = 0;
  gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "channels",
                        &channels);
  GstBuffer* b = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (channels > 0 && gst_buffer_map(b, &map, GST_MAP_READ)) {
    std::lock_guard lock(s->probe->lock);
    auto& decoded = s->track.decoded;
    decoded.resize(size_t(channels));
    const auto* x = reinterpret_cast<const float*>(map.data);
    const size_t frames = map.size / sizeof(float) / size_t(channels);
    for (size_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        decoded[size_t(c)].push_back(x[i * size_t(channels) + size_t(c)]);
    gst_buffer_unmap(b, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void onDecodedEnd(GstAppSink*, gpointer data)
{
  auto* s = static_cast<Stream*>(data);
  OrderedByGStreamer ordered(s->probe);
  std::lock_guard lock(s->probe->lock);
  s->decodedEnd = true;
  s->probe->decodedEnds.notify_all();
}

// decodebin's output: audioconvert to interleaved float, then the app sink.
void onDecodedPad(GstElement*, GstPad* pad, gpointer data)
{
  auto* s = static_cast<Stream*>(data);
  OrderedByGStreamer ordered(s->probe);
  GstElement* pipeline = s->probe->pipeline;
  GstElement* convert = addElement(pipeline, "audioconvert");
  GstElement* sink = addFreeSink(pipeline, "appsink");
  if (!convert || !sink)
    return;
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved");
  g_object_set(sink, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onDecodedSample;
  callbacks.eos = onDecodedEnd;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, s, nullptr);
  gst_element_link(convert, sink);
  orderedBefore(s->probe);
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(convert);
  GstPad* in = gst_element_get_static_pad(convert, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

void onDemuxedPad(GstElement*, GstPad* pad, gpointer data)
{
  auto* probe = static_cast<Probe*>(data);
  OrderedByGStreamer ordered(probe);
  auto stream = std::make_unique<Stream>();
  Stream* s = stream.get();
  s->probe = probe;
  gchar* name = gst_pad_get_name(pad);
  s->pad = name;
  g_free(name);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps)
    caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  ProbedTrack& t = s->track;
  gchar* text = gst_caps_to_string(caps);
  t.caps = text;
  g_free(text);
  const std::string media = gst_structure_get_name(st);
  t.type = media.rfind("audio/", 0) == 0                                    ? AVMEDIA_TYPE_AUDIO
           : media.rfind("video/", 0) == 0 || media.rfind("image/", 0) == 0 ? AVMEDIA_TYPE_VIDEO
                                                                            : AVMEDIA_TYPE_DATA;
  t.codec = codecForCaps(st);
  gst_structure_get_int(st, "channels", &t.channels);
  gst_structure_get_int(st, "rate", &t.sampleRate);
  gst_structure_get_int(st, "width", &t.width);
  gst_structure_get_int(st, "height", &t.height);
  gst_caps_unref(caps);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onDemuxedBuffer, s, nullptr);
  {
    std::lock_guard lock(probe->lock);
    probe->streams.push_back(std::move(stream));
  }
  GstElement* next = nullptr;
  if (t.type == AVMEDIA_TYPE_AUDIO && probe->decode) {
    s->decoding = true;
    next = addElement(probe->pipeline, "decodebin");
    if (next)
      g_signal_connect(next, "pad-added", G_CALLBACK(onDecodedPad), s);
  } else {
    next = addFreeSink(probe->pipeline, "fakesink");
  }
  // Each track on its own thread behind an unbounded queue: the demuxer never waits for
  // one track's branch to take the next buffer.
  GstElement* queue = addElement(probe->pipeline, "queue");
  if (!next || !queue)
    return;
  g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(0),
               nullptr);
  gst_element_link(queue, next);
  orderedBefore(probe); // the stream is made: its decoder's thread may start on it now
  gst_element_sync_state_with_parent(next);
  gst_element_sync_state_with_parent(queue);
  GstPad* in = gst_element_get_static_pad(queue, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

// Pad names sort video first, then each kind by its number: the file's order per kind.
bool padBefore(const std::unique_ptr<Stream>& a, const std::unique_ptr<Stream>& b)
{
  auto key = [](const std::string& pad) {
    const auto us = pad.rfind('_');
    const std::string kind = pad.substr(0, us);
    const int n = us == std::string::npos ? 0 : std::atoi(pad.c_str() + us + 1);
    return std::make_pair(kind == "video" ? 0 : kind == "audio" ? 1 : 2, n);
  };
  return key(a->pad) < key(b->pad);
}

} // namespace

ProbedMovie probeMovieGStreamer(const std::string& path, bool decodeAudio)
{
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  ProbedMovie m;
  m.format = "qtdemux";
  Probe probe;
  probe.decode = decodeAudio;
  probe.pipeline = gst_pipeline_new(nullptr);
  GstElement* src = addElement(probe.pipeline, "filesrc");
  GstElement* demux = addElement(probe.pipeline, "qtdemux");
  if (!src || !demux) {
    m.error = "GStreamer has no filesrc or qtdemux";
    gst_object_unref(probe.pipeline);
    return m;
  }
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_element_link(src, demux);
  g_signal_connect(demux, "pad-added", G_CALLBACK(onDemuxedPad), &probe);

  // Prerolled first: each track's branch (the decoder decodebin plugs in, the sink behind
  // it) is made as its pad appears, and one made after the others had reached the end
  // would never see a buffer (a loaded machine's 4-channel ALAC track came out empty).
  orderedBefore(&probe);
  gst_element_set_state(probe.pipeline, GST_STATE_PAUSED);
  gst_element_get_state(probe.pipeline, nullptr, nullptr, 120 * GST_SECOND);
  gst_element_set_state(probe.pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(probe.pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    m.error = "GStreamer did not reach the end of the file";
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    m.error = std::string(err ? err->message : "error") + (debug ? std::string(": ") + debug : "");
    g_clear_error(&err);
    g_free(debug);
  }
  if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
    // The pipeline's end counts the sinks there were: a decoder that exposed its output
    // late (a loaded machine) adds its sink after the others ended. Each decoded track is
    // read to its own end.
    std::unique_lock lock(probe.lock);
    const bool all = probe.decodedEnds.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& s : probe.streams)
        if (s->decoding && !s->decodedEnd)
          return false;
      return true;
    });
    if (!all)
      m.error = "GStreamer did not decode a track to its end";
  }
  if (msg)
    gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(probe.pipeline, GST_STATE_NULL);
  orderedAfter(&probe);
  gst_object_unref(probe.pipeline);

  std::sort(probe.streams.begin(), probe.streams.end(), padBefore);
  for (auto& s : probe.streams)
    m.tracks.push_back(std::move(s->track));
  m.opened = !m.tracks.empty();
  return m;
}

} // namespace kvtest
