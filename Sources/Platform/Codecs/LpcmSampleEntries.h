#pragma once
// The movie header's linear PCM sound descriptions, put in the form every QuickTime reader
// agrees on.
//
// FFmpeg's mov muxer writes linear PCM deeper than 16 bits as a version-1 description
// ("in24", "in32", "fl32", "fl64") whose byte order sits in an "enda" atom inside a "wave"
// extension; GStreamer's qtdemux does not look there and plays little-endian samples as
// big-endian (full-scale noise). A version-2 "lpcm" description states depth, float,
// signedness and byte order in its own format flags, and both read it the same.
//
// Any thread; pure function of the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvcodec {

// Rewrites each such description in `header` (the file's first atoms: "ftyp", "moov" ...)
// in place as a version-2 "lpcm" description of the same size: the extensions other than
// "wave" (the channel layout) are kept, a "free" atom fills the rest, so no offset in the
// file moves. Returns how many descriptions were rewritten.
int rewriteLinearPcmDescriptions(std::span<uint8_t> header);

} // namespace kvcodec
