#pragma once
// Where a record run's media goes. The grabber makes one per recording run (never for a
// preview) through the factory the movie writer registers, and hands it to every channel
// that records. All calls come from the main thread (the grabber's idle), in time order per
// track; the writer may hand work to threads of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Status.h"

class SGChannelImpl;

class MovieSink {
public:
  virtual ~MovieSink() = default;

  // A channel asks for its track once, when the run starts; the description is the
  // channel's own (the writer knows the channel kinds). Returns a track index >= 0 or a
  // negative status.
  virtual int addTrack(SGChannelImpl& channel) = 0;

  // Media for a track. `timeUs` is the time of the first sample on the run's clock, in
  // microseconds since the run started, pauses removed.
  virtual OSStatus write(int track, std::span<const uint8_t> data, int64_t timeUs,
                         bool keyFrame) = 0;

  // Ends the movie; after this the file is complete. Returns the first error met.
  virtual OSStatus finish() = 0;
};

using MovieSinkFactory =
    std::function<std::unique_ptr<MovieSink>(const std::string& path, long captureFlags,
                                             OSStatus* status)>;
// Registered once by the movie writer.
void setMovieSinkFactory(MovieSinkFactory factory);
const MovieSinkFactory& movieSinkFactory();
