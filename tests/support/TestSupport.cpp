#include "TestSupport.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kvtest {

TempDir::TempDir()
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  mPath = tmpl;
}

TempDir::~TempDir()
{
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

SmallDisk::SmallDisk(size_t bytes, bool readOnly)
{
  if (::geteuid() != 0)
    return;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  mMounted = ::mount("tmpfs", mDir.path().c_str(), "tmpfs", readOnly ? MS_RDONLY : 0,
                     options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
  if (mMounted)
    ::umount2(mDir.path().c_str(), MNT_DETACH);
}

int runAsUser(const std::function<int()>& body, unsigned uid, unsigned gid)
{
  if (::geteuid() != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kvtest
