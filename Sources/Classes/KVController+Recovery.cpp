// Takes a crash cut short, found and finished at launch.
#include <dirent.h>

#include <algorithm>

#include "AppKit/Alerts.h"
#include "Base/ErrorLog.h"
#include "Codecs/MovieRecovery.h"
#include "KVController.h"

namespace {

// A folder is read this far at most: a take folder with more is not looked through.
constexpr size_t kMaxEntries = 100000;

std::string quotedName(const std::string& name) { return "“" + name + "”"; }

} // namespace

std::string KVController::recoveredTakesSentence(const std::vector<std::string>& names)
{
  if (names.empty())
    return {};
  if (names.size() == 1)
    return "The take " + quotedName(names[0]) +
           " was cut short by an unexpected stop; it has been finished and now plays to its end.";
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i)
      list += i + 1 == names.size() ? " and " : ", ";
    list += quotedName(names[i]);
  }
  return "The takes " + list +
         " were cut short by an unexpected stop; they have been finished and now play to their "
         "end.";
}

void KVController::finishCutShortTakes()
{
  // The takes of the capture name: "<name>.mov" and "<name> <n>.mov" beside it. Files of
  // other names are not ours to change.
  const std::string stem = splitAddendum(mOriginalSavePath).first;
  const size_t slash = stem.rfind('/');
  if (stem.empty() || slash == std::string::npos)
    return;
  const std::string folder = slash == 0 ? "/" : stem.substr(0, slash);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return;
  std::vector<std::string> names;
  size_t seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > kMaxEntries)
      break;
    const std::string name = e->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mov") != 0)
      continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
      continue;
    const std::string path = stem.substr(0, slash + 1) + name;
    if (splitAddendum(path).first == stem)
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return splitAddendum(a).second < splitAddendum(b).second;
  });
  std::vector<std::string> recovered;
  for (const std::string& name : names) {
    const std::string path = stem.substr(0, slash + 1) + name;
    if (kvcodec::inspectTake(path) != kvcodec::TakeState::CutShort)
      continue;
    if (const OSStatus st = kvcodec::finishCutShortTake(path)) {
      KV_LOG_ERR("-[KVController finishCutShortTakes]", st);
      continue;
    }
    recovered.push_back(name);
  }
  if (!recovered.empty())
    appkit::runAlertPanel("Kestrova", recoveredTakesSentence(recovered));
}
