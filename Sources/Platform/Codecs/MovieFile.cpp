/*
 * Carries the muxer's bytes to the capture file's descriptor. write() collects them in memory
 * while the header is held, and otherwise passes them to writeNow(), which writes, advances the
 * position and syncs once a second has passed. releaseHeader() rewrites the collected bytes and
 * sends them down the same path. Write, sync and close failures are recorded through fail(), after
 * which write() refuses; a failed seek is only returned.
 */
#include "MovieFile.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Base/Clock.h"
#include "Base/FaultSwitch.h"
#include "Base/FileStatus.h"
#include "Base/SystemCall.h"
#include "LpcmSampleEntries.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace kvcodec {

MovieFile::MovieFile(std::unique_ptr<CaptureFile> file)
    : mFile(std::move(file)), mFd(mFile ? mFile->fd() : -1)
{
  mLastSyncNs = steadyNowNs();
  if (mFd < 0)
    fail(paramErr);
  else
    ::flock(mFd, LOCK_EX | LOCK_NB); // a take being written is not one to finish (MovieRecovery.h)
}

MovieFile::~MovieFile() = default; // the capture file closes itself if close() did not

int MovieFile::write(const uint8_t* buf, int size)
{
  if (error())
    return AVERROR(EIO);
  if (mHolding) {
    mHeld.insert(mHeld.end(), buf, buf + size);
    mPos += size;
    return size;
  }
  return writeNow(buf, size);
}

OSStatus MovieFile::releaseHeader()
{
  mHolding = false;
  rewriteLinearPcmDescriptions(mHeld);
  std::vector<uint8_t> held;
  held.swap(mHeld);
  // write() has already counted the held bytes and writeNow() counts them again: with 900 held
  // from position 0, mPos goes 900, 0, 900.
  mPos -= int64_t(held.size());
  if (!held.empty() && writeNow(held.data(), int(held.size())) < 0)
    return error() ? error() : ioErr;
  return error();
}

int MovieFile::writeNow(const uint8_t* buf, int size)
{
  if (kvfault::anyArmed())
    if (auto st = kvfault::take("MovieWriter write")) {
      fail(*st);
      return AVERROR(ENOSPC);
    }
  if (const auto w = kvsys::writeAll(mFd, {buf, size_t(size)}); !w.ok()) {
    fail(w.status());
    return AVERROR(w.error);
  }
  mPos += size;
  // A high-water mark: patching 4 bytes at 100 in a 5000-byte file leaves mPos at 104 and the size
  // at 5000.
  mSize.store(std::max(mSize.load(std::memory_order_relaxed), mPos), std::memory_order_relaxed);
  const int64_t now = steadyNowNs();
  if (now - mLastSyncNs >= 1000000000LL) {
    mLastSyncNs = now;
    sync();
  }
  return size;
}

int64_t MovieFile::seek(int64_t offset, int whence)
{
  if (whence & AVSEEK_SIZE) {
    // Measuring moves the descriptor's offset to the end; unless it is put back, the next write
    // would land there.
    const off_t end = ::lseek(mFd, 0, SEEK_END);
    ::lseek(mFd, mPos, SEEK_SET);
    return end;
  }
  const off_t r = ::lseek(mFd, offset, whence & ~AVSEEK_FORCE);
  if (r < 0)
    return AVERROR(errno);
  mPos = r;
  return r;
}

OSStatus MovieFile::close()
{
  if (mFd < 0 || !mFile)
    return error();
  // EINVAL and EROFS mean the descriptor does not support syncing, so they are not recorded. After
  // an earlier error the sync is skipped, but the file is still closed.
  if (!error() && ::fsync(mFd) < 0 && errno != EINVAL && errno != EROFS)
    fail(statusFromErrno(errno));
  kvsys::Fd fd(mFile->release());
  mFile.reset();
  mFd = -1;
  if (const int e = fd.close())
    fail(statusFromErrno(e));
  return error();
}

void MovieFile::fail(OSStatus st)
{
  OSStatus expected = 0;
  // Swaps only while the value is still 0, so a later error cannot replace the first.
  mError.compare_exchange_strong(expected, st, std::memory_order_acq_rel);
}

void MovieFile::sync()
{
  if (::fdatasync(mFd) < 0 && errno != EINVAL && errno != EROFS)
    fail(statusFromErrno(errno));
}

} // namespace kvcodec
