#include "CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FaultSwitch.h"
#include "FileStatus.h"

std::unique_ptr<CaptureFile> CaptureFile::open(const std::string& path, Mode mode, OSStatus* status)
{
  *status = 0;
  if (path.empty() || path.find('\0') != std::string::npos) {
    *status = paramErr;
    return nullptr;
  }
  if (kvfault::anyArmed())
    if (auto st = kvfault::take("CaptureFile open")) {
      *status = *st;
      return nullptr;
    }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == Mode::NewFile) {
    flags |= O_EXCL;
  } else {
    // Whatever is at the name must already be a plain file: a device is not even opened.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      *status = notAFileErr;
      return nullptr;
    }
  }
  const int fd = kvsys::retry(::open, path.c_str(), flags, 0666);
  if (fd < 0) {
    // ENXIO here is a FIFO with no reader (O_NONBLOCK), not a device gone: not a file.
    *status = errno == ENXIO ? notAFileErr : statusFromErrno(errno);
    return nullptr;
  }
  auto file = std::unique_ptr<CaptureFile>(new CaptureFile(fd, path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *status = statusFromErrno(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *status = notAFileErr;
    return nullptr;
  }
  if (mode == Mode::Replace && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    *status = statusFromErrno(errno);
    return nullptr;
  }
  // Plain blocking writes from here on (the writer has its own thread).
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0)
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}
