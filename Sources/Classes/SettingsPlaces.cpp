/*
 * Decides which folders setups are listed from and which one a save goes to. standard() only
 * builds the two paths; choose() inspects the disk and may create a folder. Its checks on the
 * shared path end in sharedUsable, in a refusal sentence, or in neither when the folder is absent
 * and cannot be made. The read and write folders are then derived from sharedUsable and the user's
 * access rights, so a refused folder is neither listed nor written to.
 */
#include "SettingsPlaces.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "SettingsStore.h"

namespace fs = std::filesystem;

namespace {

std::string userName(uid_t uid)
{
  // getpwuid returns storage that a later call may overwrite, so the name is copied into the
  // returned string at once.
  if (const passwd* pw = ::getpwuid(uid))
    return pw->pw_name;
  return "user " + std::to_string(uid);
}

std::string quoted(const fs::path& p) { return "“" + p.string() + "”"; }

// Counts no further than it must: a folder of any size costs at most `limit` entries.
bool holdsMoreThan(const fs::path& folder, size_t limit)
{
  std::error_code ec;
  size_t n = 0;
  // An error ends the loop, so a folder that cannot be listed counts as within the limit. With a
  // limit of 2000, the 2001st entry returns true.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (++n > limit)
      return true;
  return false;
}

} // namespace

SettingsPlaces SettingsPlaces::standard()
{
  SettingsPlaces places;
  places.shared = kSharedFolder;
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored, as if the variable were unset.
  if (data && data[0] == '/') {
    places.personal = fs::path(data) / "Kestrova" / "Settings";
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] ? home : "";
    if (h.empty())
      if (const passwd* pw = ::getpwuid(::getuid()))
        h = pw->pw_dir;
    places.personal = fs::path(h) / ".local" / "share" / "Kestrova" / "Settings";
  }
  return places;
}

SettingsPlaces::Choice SettingsPlaces::choose() const
{
  Choice c;
  struct stat st;
  const std::string instead = " Your setups are kept in your own folder " + quoted(personal) + ".";
  // lstat describes a link itself; stat would follow it and the link test below could never match.
  if (::lstat(shared.c_str(), &st) != 0) {
    // Not there: made when this user may make it (an administrator, or a prepared /var/lib).
    c.sharedUsable = bool(SettingsStore(shared).ensureFolder());
  } else if (S_ISLNK(st.st_mode)) {
    c.refusal = "The shared settings folder " + quoted(shared) +
                " is a link to somewhere else, so it is not used." + instead;
  } else if (!S_ISDIR(st.st_mode)) {
    c.refusal = "The shared settings folder " + quoted(shared) + " is not a folder." + instead;
  } else {
    const bool sticky = st.st_mode & S_ISVTX;
    const bool foreign = st.st_uid != 0 && st.st_uid != ::getuid();
    // Root's folder with mode 0777 is refused, while 1777 or 0755 passes.
    const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
    // The sticky bit does not bind the folder's owner: whoever owns it may rename and
    // replace every setup in it.
    if (foreign)
      c.refusal = "The shared settings folder " + quoted(shared) + " belongs to " +
                  userName(st.st_uid) +
                  ", who could rename and replace the setups of others in it, so it is not "
                  "used." +
                  instead;
    else if (!sticky && othersWrite)
      c.refusal = "The shared settings folder " + quoted(shared) + " belongs to " +
                  userName(st.st_uid) +
                  " and is not sticky, so setups in it could be replaced by others; it is "
                  "not used." +
                  instead;
    else if (holdsMoreThan(shared, kMaxSharedEntries))
      c.refusal = "The shared settings folder " + quoted(shared) + " holds more than " +
                  std::to_string(kMaxSharedEntries) +
                  " files, far more than anyone's setups, so it is not listed." + instead;
    else
      c.sharedUsable = true;
  }
  if (c.sharedUsable) {
    c.readFolders.push_back(shared);
    // A usable folder may still be read-only for this user, such as root's with mode 0755: it is
    // listed, but saves go to the personal folder.
    if (::access(shared.c_str(), W_OK | X_OK) == 0)
      c.writeFolder = shared;
  }
  if (c.writeFolder.empty()) {
    c.writeFolder = personal;
    SettingsStore(personal, SettingsStore::Sharing::Personal).ensureFolder();
  }
  // Equal paths would list the same setups twice.
  if (personal != shared)
    c.readFolders.push_back(personal);
  return c;
}
