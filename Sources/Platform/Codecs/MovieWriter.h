#pragma once
// The movie writer: a MovieSink on libavformat's QuickTime muxer. One video track and one
// sound track per recording audio channel, written as a fragmented movie (a fragment about
// every second, flushed and synced), so that a file cut off by a crash, a kill or a power
// cut opens up to its last fragment; finish() writes the closing index.
//
// Threads: the MovieSink calls come from the grabber's thread (main). Encoding and file
// writing run on one writer thread of the sink's own, fed through a bounded queue; a
// frame that finds the queue full for half a second is dropped and counted.
#include <memory>
#include <string>

#include "Media/MovieSink.h"

namespace kvcodec {

struct MovieWriterOptions {
  // Resample each sound track by its device's measured drift against the run clock.
  bool driftCorrection = true;
};

// Opens (creates or empties) the file. Null with a status: fnfErr (no such folder),
// permErr (not writable), dupFNErr (the name is a folder), dskFulErr, ioErr.
std::unique_ptr<MovieSink> openMovieWriter(const std::string& path, OSStatus* status,
                                           const MovieWriterOptions& options = {});

// Makes the grabber write its recordings with openMovieWriter.
void registerMovieWriter();

} // namespace kvcodec
