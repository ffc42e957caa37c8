#pragma once
// Relocatable byte blocks. A Handle is owned by whoever made it and is given back with
// DisposeHandle; HandleOwner does that on scope exit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Status.h"

struct HandleRecord {
  std::vector<uint8_t> bytes;
};
using Handle = HandleRecord*;

Handle NewHandle(size_t size); // zero-filled; null when out of memory
Handle NewHandleFromBytes(std::span<const uint8_t> bytes);
void DisposeHandle(Handle h);               // null is fine
size_t GetHandleSize(Handle h);             // 0 for null
OSErr SetHandleSize(Handle h, size_t size); // nilHandleErr, memFullErr
std::span<uint8_t> HandleBytes(Handle h);   // empty for null

class HandleOwner {
public:
  explicit HandleOwner(Handle h = nullptr) : mHandle(h) {}
  ~HandleOwner() { DisposeHandle(mHandle); }
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;
  Handle get() const { return mHandle; }
  Handle release()
  {
    Handle h = mHandle;
    mHandle = nullptr;
    return h;
  }
  Handle* out() { return &mHandle; }

private:
  Handle mHandle;
};
