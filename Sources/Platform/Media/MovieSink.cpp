/*
 * Holds the one process-wide sink factory, empty until setMovieSinkFactory() is given one.
 */
#include "MovieSink.h"

namespace {
MovieSinkFactory& sinkFactory()
{
  static MovieSinkFactory f;
  return f;
}
} // namespace

void setMovieSinkFactory(MovieSinkFactory factory) { sinkFactory() = std::move(factory); }
const MovieSinkFactory& movieSinkFactory() { return sinkFactory(); }
