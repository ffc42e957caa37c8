/*
 * Turns a missing context or operation into null or a status with one log line, and releases the
 * operations that were issued.
 */
#include "Devices/Pulse/PulseRequest.h"

#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev {

pa_context* pulseStreamContext(pa_context* c, const char* where)
{
  if (pulseContextReady(c))
    return c;
  KV_LOG_ERR(where, deviceGone);
  return nullptr;
}

OSStatus pulseRequestSent(pa_operation* op, const char* where)
{
  OSStatus status = deviceGone;
  if (kvfault::anyArmed())
    if (auto faulted = kvfault::take(where)) {
      if (op) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        op = nullptr;
      }
      status = *faulted;
    }
  if (!op) {
    KV_LOG_ERR(where, status);
    return status;
  }
  // This drops only our reference: libpulse keeps its own until the answer comes, so the callback
  // still runs.
  pa_operation_unref(op);
  return noErr;
}

} // namespace kvdev
