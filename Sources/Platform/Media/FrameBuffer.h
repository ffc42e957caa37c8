#pragma once
// A captured video frame's bytes, filled once on the capture thread and then shared by
// reference (read only) with the preview and the movie writer; the last holder to let go
// gives the memory back to its pool, so a take does not allocate a frame's worth per frame.
//
// Threads: take() from any thread (the capture thread in practice); a buffer goes back to
// its pool from whichever thread lets go last (the main or the writer thread). The pool's
// free list is behind a mutex held for a push or a pop only; never used on a real-time
// audio thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct FrameBuffer {
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> span() const { return bytes; }
};
using FrameBufferRef = std::shared_ptr<const FrameBuffer>;

class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
public:
  // Keeps up to `keep` buffers for reuse; more than that in use at once are allocated and
  // freed as they come and go.
  static std::shared_ptr<FrameBufferPool> create(size_t keep);

  // A buffer of `size` bytes (contents unspecified) for the caller to fill, then share.
  std::shared_ptr<FrameBuffer> take(size_t size);
  // A buffer holding a copy of `bytes`.
  std::shared_ptr<FrameBuffer> copy(std::span<const uint8_t> bytes);

  // For tests and diagnostics: buffers waiting for reuse.
  size_t freeCount() const;

private:
  explicit FrameBufferPool(size_t keep) : mKeep(keep) {}
  void giveBack(FrameBuffer* buffer);

  const size_t mKeep;
  mutable std::mutex mLock;
  std::vector<std::unique_ptr<FrameBuffer>> mFree;
};
