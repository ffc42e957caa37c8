#pragma once
// PipeWire camera nodes: every Video/Source node of the PipeWire the process is pointed at
// (PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR, PIPEWIRE_REMOTE), with the formats its
// EnumFormat params offer; capture through a pw_stream linked to the node.
//
// Threads: the backend runs one pw_thread_loop; registry and stream callbacks, and so the
// frame callback, run there. Device events go to the registry from a notifier thread of
// the backend, never while the loop is locked. devices() answers from a cache.
//
// A node that goes away is kept in the list with alive false (Died); a node of the same
// name coming back makes it alive again (Revived). A capture on a vanished node delivers
// nothing more; stopCapture still returns at once.
//
// A stopped capture stays linked to its node, its frames let go on the loop thread, for as
// long as the device object lives; a start asking for the same format takes it over. A
// producer that drives its own cycles (GStreamer's pipewiresink, as the test camera) can
// stall for good, waiting for a buffer that only a cycle of its own brings back: left idle
// with its buffers out, or when the consumer fell behind on a busy machine. A linked
// capture that gets no buffer for 2 s (longer after each try) links again, the node
// suspended in between if nobody else uses it. Never suspended right after an unlink: a
// producer still filling a buffer crashes when its buffers are taken away.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Devices/VideoDevice.h"

struct spa_pod;

namespace kvdev {

// One row per format we can take from PipeWire: SPA media subtype, SPA raw video format
// (0 for compressed subtypes), our codec.
struct PipeWireFormatRow {
  uint32_t mediaSubtype;
  uint32_t videoFormat;
  OSType codec;
};
std::span<const PipeWireFormatRow> pipeWireFormatTable();
OSType codecFromPipeWire(uint32_t mediaSubtype, uint32_t videoFormat); // 0: not ours
std::optional<PipeWireFormatRow> pipeWireFromCodec(OSType codec);

// The formats one EnumFormat param offers (a raw format choice gives one entry per format
// we know; sizes given as a range give their default). Params of other media types or
// unknown formats give nothing.
std::vector<VideoFormat> videoFormatsFromEnumFormat(const spa_pod* param);

// Adds `more` to `formats`, merging entries of the same codec and size (their rates are
// united, highest first).
void mergeVideoFormats(std::vector<VideoFormat>& formats, const std::vector<VideoFormat>& more);

// Connects to PipeWire and takes the first inventory (bounded in time). Null, after one
// log line, when no PipeWire answers.
std::unique_ptr<VideoDeviceBackend> makePipeWireVideoBackend();

} // namespace kvdev
