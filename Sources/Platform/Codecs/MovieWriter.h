#pragma once
// The movie writer: a MovieSink on libavformat's QuickTime muxer. One video track and one
// sound track per recording audio channel, written as a fragmented movie (a fragment about
// every second, flushed and synced), so that a file cut off by a crash, a kill or a power
// cut opens up to its last fragment; finish() writes the closing index.
//
// Threads: the MovieSink calls come from the grabber's thread (main). Encoding and file
// writing run on one writer thread of the sink's own, fed through a bounded queue of frames
// held by reference (no copy); a frame that finds the queue full is dropped at once and
// counted: writeVideo never waits.
#include <memory>
#include <string>

#include "Media/MovieSink.h"

namespace kvcodec {

struct MovieWriterOptions {
  // Resample each sound track by its device's measured drift against the run clock.
  bool driftCorrection = true;
};

// A writer on an open capture file (the grabber's way). Null with a status.
std::unique_ptr<MovieSink> openMovieWriter(std::unique_ptr<CaptureFile> file, OSStatus* status,
                                           const MovieWriterOptions& options = {});
// Opens the path as a capture file (replacing a plain file there) and a writer on it.
// Null with a status (FileStatus.h): fnfErr, permErr, vLckdErr, notAFileErr (a folder, a
// link, a FIFO, a device), dskFulErr, ioErr.
std::unique_ptr<MovieSink> openMovieWriter(const std::string& path, OSStatus* status,
                                           const MovieWriterOptions& options = {});

// Makes the grabber write its recordings with openMovieWriter.
void registerMovieWriter();

} // namespace kvcodec
