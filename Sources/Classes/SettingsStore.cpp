#include "SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "Base/ErrorLog.h"
#include "Base/FileStatus.h"
#include "Base/SystemCall.h"

namespace fs = std::filesystem;

namespace {

SettingsStore::Result fromErrno(int e) { return {statusFromErrno(e), std::strerror(e)}; }

// Makes one folder; true if it was made or is there already as a folder.
bool makeFolder(const fs::path& p, mode_t mode, bool* made)
{
  *made = false;
  if (::mkdir(p.c_str(), mode) == 0) {
    *made = true;
    return true;
  }
  if (errno != EEXIST)
    return false;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

} // namespace

SettingsStore::SettingsStore(fs::path folder, Sharing sharing)
    : mFolder(std::move(folder)), mSharing(sharing)
{
  // "/a/b/" and "/a/b" name the same folder; keep the form without the slash.
  if (mFolder.has_relative_path() && !mFolder.has_filename())
    mFolder = mFolder.parent_path();
}

bool SettingsStore::folderExists() const
{
  struct stat st;
  return ::stat(mFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SettingsStore::Result SettingsStore::ensureFolder() const
{
  if (folderExists())
    return {};
  // Parents as ordinary folders, from the top.
  std::vector<fs::path> missing;
  for (fs::path p = mFolder.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0)
      break;
    missing.push_back(p);
  }
  std::reverse(missing.begin(), missing.end());
  bool made = false;
  for (const fs::path& p : missing)
    if (!makeFolder(p, 0755, &made))
      return fromErrno(errno);
  const bool shared = mSharing == Sharing::Shared;
  if (!makeFolder(mFolder, shared ? 0777 : 0700, &made))
    return fromErrno(errno);
  // mkdir is subject to the umask, so the shared mode is set afterwards; only on a folder
  // we made: one that another user made is theirs to set.
  if (made && shared && ::chmod(mFolder.c_str(), 01777) != 0)
    return fromErrno(errno);
  return {};
}

SettingsStore::Result SettingsStore::checkName(const std::string& name)
{
  if (name.empty())
    return {paramErr, "The name is empty."};
  if (name.find('\0') != std::string::npos)
    return {paramErr, "The name contains a NUL character."};
  if (name.find('/') != std::string::npos)
    return {paramErr, "The name contains “/”."};
  if (name.front() == '.')
    return {paramErr, "The name begins with “.”."};
  if (fileNameFor(name).size() > NAME_MAX)
    return {paramErr, "The name is too long."};
  return {};
}

std::string SettingsStore::fileNameFor(const std::string& name)
{
  const std::string ext = std::string(".") + kExtension;
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
    return name;
  return name + ext;
}

SettingsStore::Result SettingsStore::write(const fs::path& path,
                                           std::span<const uint8_t> bytes) const
{
  if (Result r = checkName(path.filename().string()); !r)
    return r;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A fresh file only we can have opened: O_EXCL never follows or reuses what is there.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  kvsys::Fd fd(kvsys::retry(::mkostemp, tmpl.data(), O_CLOEXEC));
  if (!fd)
    return fromErrno(errno);
  auto fail = [&](int e) {
    fd.reset();
    ::unlink(tmpl.c_str());
    return fromErrno(e);
  };
  // Settings files are for every user of the machine to read; only the owner writes.
  if (::fchmod(fd.get(), 0644) != 0)
    return fail(errno);
  if (const auto w = kvsys::writeAll(fd.get(), bytes); !w.ok())
    return fail(w.error);
  if (::fsync(fd.get()) != 0)
    return fail(errno);
  // The hidden extension goes with the file through the rename. A file system without
  // user attributes simply shows it.
  const char one = '1';
  if (::fsetxattr(fd.get(), kExtensionHiddenAttribute, &one, 1, 0) != 0 && errno != ENOTSUP &&
      errno != EOPNOTSUPP)
    KV_LOG_ERR("-[SettingsStore write]", ioErr);
  if (const int e = fd.close()) {
    ::unlink(tmpl.c_str());
    return fromErrno(e);
  }
  // rename replaces the name itself, a planted link included, never the link's target.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    Result r = fromErrno(e);
    if (e == EPERM || e == EACCES)
      if (const std::string owner = ownerOtherThanMe(path); !owner.empty())
        r.reason = "A setup of that name belongs to " + owner + "; only they can replace it.";
    return r;
  }
  return {};
}

SettingsStore::Result SettingsStore::read(const fs::path& path, std::vector<uint8_t>* bytes) const
{
  bytes->clear();
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  const kvsys::Fd fd(
      kvsys::retry(::open, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return fromErrno(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return fromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return {paramErr, "It is not a plain file."};
  if (st.st_size < 0 || uint64_t(st.st_size) > kMaxFileBytes)
    return {badSettingsData, "The file is too large to be a settings file."};
  // Read at most one byte past the cap, whatever the size said: the file may grow.
  std::vector<uint8_t> out(size_t(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (out.size() > kMaxFileBytes)
        return {badSettingsData, "The file is too large to be a settings file."};
      out.resize(std::min(out.size() + 4096, kMaxFileBytes + 1));
    }
    const auto r = kvsys::readAll(fd.get(), std::span(out).subspan(done));
    if (!r.ok())
      return fromErrno(r.error);
    done += r.bytes;
    if (done < out.size())
      break; // the end of the file
  }
  out.resize(done);
  *bytes = std::move(out);
  return {};
}

SettingsStore::Result SettingsStore::remove(const fs::path& path) const
{
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    Result r = fromErrno(e);
    // In a sticky folder only the owner may remove a file: say whose it is.
    if (e == EPERM || e == EACCES) {
      const std::string owner = ownerOtherThanMe(path);
      if (!owner.empty())
        r.reason = "It belongs to " + owner + "; only they can delete it.";
    }
    return r;
  }
  return {};
}

std::string SettingsStore::ownerOtherThanMe(const fs::path& path)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::getuid())
    return {};
  if (const passwd* pw = ::getpwuid(st.st_uid))
    return pw->pw_name;
  return "user " + std::to_string(st.st_uid);
}

std::vector<fs::path> SettingsStore::list() const
{
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mFolder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() == std::string(".") + kExtension && p.filename().string().front() != '.' &&
        entry.is_regular_file(ec))
      files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}
