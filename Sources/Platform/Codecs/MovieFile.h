#pragma once
// The file under the muxer: the capture file opened once by the grabber (CaptureFile.h),
// written with plain writes (EINTR retry), data-synced about once a second, with a sticky
// first error so that nothing is written after a hole. Locked (flock) while it is open, so
// that the finishing of cut-short takes (MovieRecovery.h) leaves a take being written alone.
//
// Threads: write/seek/close on the writer thread; error() and bytesWritten() from any.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Base/CaptureFile.h"
#include "Base/Status.h"

namespace kvcodec {

class MovieFile {
public:
  explicit MovieFile(std::unique_ptr<CaptureFile> file);
  ~MovieFile();
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;

  OSStatus error() const { return mError.load(std::memory_order_acquire); }
  // The size the file has reached.
  int64_t bytesWritten() const { return mSize.load(std::memory_order_relaxed); }

  // ---- writer thread ----
  // AVIO's conventions: the byte count or a negative AVERROR. While the header is held,
  // what the muxer writes is kept back.
  int write(const uint8_t* buf, int size);
  // Keeps the header back so that its sound descriptions can be put right before it
  // reaches the file (same size, so no offset the muxer noted moves).
  void holdHeader() { mHolding = true; }
  OSStatus releaseHeader();
  int64_t seek(int64_t offset, int whence);
  // Syncs and closes; the first error of the file's life.
  OSStatus close();

private:
  int writeNow(const uint8_t* buf, int size);
  void fail(OSStatus st);
  void sync();

  std::unique_ptr<CaptureFile> mFile;
  int mFd;
  int64_t mPos = 0;
  bool mHolding = false;
  std::vector<uint8_t> mHeld;
  int64_t mLastSyncNs = 0;
  std::atomic<int64_t> mSize{0};
  std::atomic<OSStatus> mError{0};
};

} // namespace kvcodec
