#include "SystemCall.h"

#include <unistd.h>

namespace kvsys {

void Fd::reset(int fd)
{
  if (mFd >= 0 && mFd != fd)
    ::close(mFd);
  mFd = fd;
}

int Fd::close()
{
  const int fd = release();
  // EINTR: the descriptor is closed all the same, and nothing was lost.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return errno;
  return 0;
}

namespace {

// One loop for the four: `step(done)` moves the part from `done` on and returns what the
// call returned.
template <class Step>
IoResult whole(size_t size, bool writing, Step&& step)
{
  IoResult r;
  while (r.bytes < size) {
    const ssize_t n = retry(step, r.bytes);
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) {
      if (writing)
        r.error = ENOSPC;
      break;
    }
    r.bytes += size_t(n);
  }
  return r;
}

} // namespace

IoResult readAll(int fd, std::span<uint8_t> buf)
{
  return whole(buf.size(), false,
               [&](size_t done) { return ::read(fd, buf.data() + done, buf.size() - done); });
}

IoResult readAllAt(int fd, int64_t offset, std::span<uint8_t> buf)
{
  return whole(buf.size(), false, [&](size_t done) {
    return ::pread(fd, buf.data() + done, buf.size() - done, off_t(offset + int64_t(done)));
  });
}

IoResult writeAll(int fd, std::span<const uint8_t> bytes)
{
  return whole(bytes.size(), true,
               [&](size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

IoResult writeAllAt(int fd, int64_t offset, std::span<const uint8_t> bytes)
{
  return whole(bytes.size(), true, [&](size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + int64_t(done)));
  });
}

} // namespace kvsys
