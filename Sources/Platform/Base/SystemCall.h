#pragma once
// The one way the program makes a system call on a descriptor: retried while a signal
// interrupts it (EINTR), the descriptor owned by one object that closes it once, and
// reads and writes carried on until all of it is moved (a pipe or a socket takes and
// gives any part of a buffer).
//
// close() is never retried: on Linux the descriptor is gone even when close() says
// EINTR, and a second close may close a descriptor another thread just opened.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "Status.h"

namespace kvsys {

// Calls `call(args...)` again for as long as it fails with EINTR. Returns what it last
// returned; errno as the last call left it. For calls that fail with -1 (open, ioctl,
// poll, waitpid, mkostemp ...).
template <class Call, class... Args>
auto retry(Call&& call, Args&&... args) -> decltype(call(args...))
{
  decltype(call(args...)) r;
  do
    r = call(args...);
  while (r == -1 && errno == EINTR);
  return r;
}

// A file descriptor owned by one object: closed when it goes, when reset, or when
// another is moved in; release() hands it over without closing it.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : mFd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : mFd(std::exchange(o.mFd, -1)) {}
  Fd& operator=(Fd&& o) noexcept
  {
    if (this != &o)
      reset(std::exchange(o.mFd, -1));
    return *this;
  }

  int get() const { return mFd; }
  explicit operator bool() const { return mFd >= 0; }
  int release() { return std::exchange(mFd, -1); }
  // Closes what it holds (if anything) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and says how it went: 0, or the errno of a write-back error (NFS, a full
  // disk) that only close() reports. EINTR counts as closed; 0 when nothing was held.
  int close();

private:
  int mFd = -1;
};

// What a whole read or write came to: the bytes moved and, when a call failed, its errno.
struct IoResult {
  size_t bytes = 0;
  int error = 0;

  bool ok() const { return error == 0; }
  OSStatus status() const { return statusFromErrno(error); }
};

// Reads until `buf` is full or the end of the file (or the writer's end of a pipe) is
// reached: a short count with no error is the end. A failed read stops with its errno
// (EAGAIN included, for a descriptor that does not block).
IoResult readAll(int fd, std::span<uint8_t> buf);
// The same from `offset` on (pread), leaving the file position alone.
IoResult readAllAt(int fd, int64_t offset, std::span<uint8_t> buf);
// Writes all of `bytes`. A write that takes nothing fails as ENOSPC: no room is left.
IoResult writeAll(int fd, std::span<const uint8_t> bytes);
// The same at `offset` (pwrite).
IoResult writeAllAt(int fd, int64_t offset, std::span<const uint8_t> bytes);

} // namespace kvsys
