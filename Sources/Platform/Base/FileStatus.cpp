/*
 * Turns a status and a path into one sentence for the user, splitting the path by text alone
 * without touching the disk. An empty path drops the place from the wording.
 */
#include "FileStatus.h"


namespace {

std::string folderOf(const std::string& path)
{
  // "/a/b/t.mov" gives "/a/b", "/t.mov" gives "/" instead of an empty name, and a bare "t.mov"
  // gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string quoted(const std::string& s) { return "“" + s + "”"; }

} // namespace

std::string fileProblemSentence(OSStatus status, const std::string& path)
{
  const bool named = !path.empty();
  // Carries its own leading space, so without a path "The folder" and " does not exist." still
  // join with a single space.
  const std::string folder = named ? " " + quoted(folderOf(path)) : "";
  switch (status) {
  case fnfErr: return "The folder" + folder + " does not exist.";
  case permErr: return "You do not have permission to write in the folder" + folder + ".";
  case vLckdErr: return "The folder" + folder + " is on a read-only disk.";
  case dskFulErr:
    return named ? "There is no space left on the disk of " + quoted(folderOf(path)) + "."
                 : "There is no space left on the disk.";
  case dupFNErr:
    return named ? "A file named " + quoted(nameOf(path)) + " is already in " +
                       quoted(folderOf(path)) + "."
                 : "A file of that name is already there.";
  case notAFileErr:
    return (named ? quoted(path) : std::string("The name")) +
           " is not a plain file (a folder, a link or a device).";
  case memFullErr: return "There is not enough memory.";
  default: return "The disk reported an error while writing.";
  }
}
