/*
 * Turns a status into a sentence for the user by finding its row in a table and, when a path is
 * given, replacing the braced keys of the row's pattern with quoted parts of that path. It works
 * on the text of the path alone and does not look at the disk.
 */
#include "FileStatus.h"

#include <string_view>

namespace {

// "/a/b/t.mov" gives "/a/b" and a bare "t.mov" gives ".", the current folder.
std::string folderOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // For "/t.mov" the slash is at 0 and the cut would be empty, so the root is named outright.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string quoted(const std::string& s) { return "“" + s + "”"; }

// One row per status: the sentence with the place ({folder}, {name}, {path} stand for the
// quoted folder, file name and whole path) and the sentence without it.
// clang-format off
const struct SentenceRow {
  OSStatus status;
  std::string_view placed;
  std::string_view unplaced;
} kSentences[] = {
  {fnfErr,      "The folder {folder} does not exist.", "The folder does not exist."},
  {permErr,     "You do not have permission to write in the folder {folder}.",
                "You do not have permission to write in the folder."},
  {vLckdErr,    "The folder {folder} is on a read-only disk.", "The folder is on a read-only disk."},
  {dskFulErr,   "There is no space left on the disk of {folder}.", "There is no space left on the disk."},
  {dupFNErr,    "A file named {name} is already in {folder}.", "A file of that name is already there."},
  {notAFileErr, "{path} is not a plain file (a folder, a link or a device).",
                "The name is not a plain file (a folder, a link or a device)."},
  {bdNamErr,    "The name {path} is longer than the system allows; choose a shorter name or folder.",
                "The name is longer than the system allows; choose a shorter name or folder."},
  {memFullErr,  "There is not enough memory.", "There is not enough memory."},
};
// clang-format on

std::string fill(std::string_view pattern, const std::string& path)
{
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      // Each '{' in a pattern needs its '}'. For "{name}" at i = 0, close is 5 and the key is the
      // 4 characters between.
      const size_t close = pattern.find('}', i);
      const std::string_view key = pattern.substr(i + 1, close - i - 1);
      if (key == "folder")
        out += quoted(folderOf(path));
      else if (key == "name")
        out += quoted(nameOf(path));
      else
        out += quoted(path);
      // Goes on after the brace in the pattern, not in the inserted text, so a file name that
      // itself contains braces is copied as it is.
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

} // namespace

std::string fileProblemSentence(OSStatus status, const std::string& path)
{
  for (const SentenceRow& r : kSentences)
    if (r.status == status)
      return path.empty() ? std::string(r.unplaced) : fill(r.placed, path);
  return "The disk reported an error while writing.";
}
