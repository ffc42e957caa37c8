#pragma once
// Finishing a take that a crash, a kill or a power cut left without its end. The writer's
// movies are fragmented (MovieWriter.h): such a take plays up to its last whole fragment,
// but its header says it lasts 0 s and the closing index is missing, so readers that go by
// them (GStreamer) see only its first seconds.
//
// A cut-short take is told by its shape: a QuickTime header whose durations are all 0 with
// fragments after it, and no index ("mfra") at the end, which finish() always writes. It
// is finished in place: the durations are written into the header (same size), a last
// fragment cut off mid-write keeps its whole samples, and the index goes at the end, last,
// so that a recovery cut short itself is found and done again on the next look. The
// samples are never moved or changed.
//
// The bytes are untrusted: anything that is not that shape is left as it is. A file the
// writer still holds (its lock) is left alone too.
#include <string>

#include "Base/Status.h"

namespace kvcodec {

enum class TakeState {
  NotAMovie, // not the writer's shape (another program's file, a fragment of one, garbage)
  Finished,  // has its index
  CutShort,  // fragments and no index: finishCutShortTake mends it
  InUse,     // cut-short shape, but a writer holds it now
};

// Cheap: reads the header and walks the top-level boxes (a few bytes each).
TakeState inspectTake(const std::string& path);

// Finishes a cut-short take in place; noErr when it now has its durations and index.
// paramErr when the file is not a cut-short take (left untouched), or a file status.
OSStatus finishCutShortTake(const std::string& path);

} // namespace kvcodec
