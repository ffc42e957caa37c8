/*
 * Wraps heap-allocated byte vectors behind C-style calls that report lack of memory by null or a
 * status.
 */
#include "Handles.h"

#include <new>

Handle NewHandle(size_t size)
{
  try {
    auto* h = new HandleRecord;
    h->bytes.resize(size);
    return h;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Handle NewHandleFromBytes(std::span<const uint8_t> bytes)
{
  Handle h = NewHandle(0);
  if (h)
    h->bytes.assign(bytes.begin(), bytes.end());
  return h;
}

void DisposeHandle(Handle h) { delete h; }

size_t GetHandleSize(Handle h) { return h ? h->bytes.size() : 0; }

OSErr SetHandleSize(Handle h, size_t size)
{
  if (!h)
    return OSErr(nilHandleErr);
  try {
    // Growing adds zero bytes and may move the block, so spans taken from HandleBytes earlier must
    // be fetched again.
    h->bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return OSErr(memFullErr);
  }
  return 0;
}

std::span<uint8_t> HandleBytes(Handle h)
{
  if (!h)
    return {};
  return {h->bytes.data(), h->bytes.size()};
}
