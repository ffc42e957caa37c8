#pragma once
// Every request to the server goes out through pulseRequest, and every stream is made on
// the context pulseStreamContext hands over. libpulse answers a request on a context that
// has failed (the server went, the connection broke mid-way) with no operation at all, and
// unreferencing that aborts the process; a request or a stream on no context aborts too.
// Here that is a status and one log line.
#include <pulse/pulseaudio.h>

#include "Base/Status.h"

namespace kvdev {

// Holding the main-loop lock (or on the main loop): whether `c` can take a request, a new
// stream or a timer. The connection is replaced when it is lost, so the context a caller
// saw a moment ago may be gone; libpulse aborts on no context.
inline bool pulseContextReady(pa_context* c)
{
  return c && pa_context_get_state(c) == PA_CONTEXT_READY;
}

// Holding the main-loop lock: the context a new stream of `where` is made on, or null (and
// one line naming `where`) when the connection went since the caller last looked.
pa_context* pulseStreamContext(pa_context* c, const char* where);

// pulseRequest's end: lets go of `op`, or reports that there is none.
OSStatus pulseRequestSent(pa_operation* op, const char* where);

// Holding the main-loop lock (or on the main loop). `call(c)` issues the request on `c`
// (a pa_context_*() or pa_stream_*() call) and returns its operation; it is made only
// while `c` is ready. noErr when the request went out (its callback will come), else
// deviceGone after one line naming `where`. The fault switch can fail a request by its
// `where`: the operation is cancelled, so its callback never comes.
template <class Call>
OSStatus pulseRequest(pa_context* c, const char* where, Call&& call)
{
  pa_operation* op = pulseContextReady(c) ? call(c) : nullptr;
  return pulseRequestSent(op, where);
}

} // namespace kvdev
