#pragma once
// The file a take is written into, opened exactly once and then handed on (grabber →
// movie writer) as an open descriptor, so that nothing can swap the name in between.
//
// Capture folders may be shared with other users, and the name may have been typed, so
// the open is made safe against what can sit at the name:
//  - O_NOFOLLOW: a link (dangling or not) is never followed;
//  - O_NONBLOCK: a FIFO with no reader fails at once instead of freezing the caller, and
//    one with a reader is refused by the next check; O_NOCTTY for devices;
//  - only a regular file is accepted (fstat after the open);
//  - NewFile adds O_EXCL: a new take never replaces anything, a planted link included;
//    Replace empties an existing regular file (after the checks, never before).
// Opening does not block on anything but the file system itself, so it is done on the
// main thread.
#include <memory>
#include <string>

#include "Status.h"
#include "SystemCall.h"

class CaptureFile {
public:
  enum class Mode { NewFile, Replace };

  // Null with a status (FileStatus.h) when the file cannot be made safely.
  static std::unique_ptr<CaptureFile> open(const std::string& path, Mode mode, OSStatus* status);
  ~CaptureFile() = default;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int fd() const { return mFd.get(); }
  const std::string& path() const { return mPath; }
  // Hands the descriptor over; the object no longer closes it.
  int release() { return mFd.release(); }

private:
  CaptureFile(int fd, std::string path) : mFd(fd), mPath(std::move(path)) {}
  kvsys::Fd mFd;
  std::string mPath;
};
