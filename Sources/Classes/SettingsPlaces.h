#pragma once
// Where named setups are kept: the folder shared by every user of the machine
// (/var/lib/kestrova/Settings, mode 1777, used when it exists or can be made) and the
// user's own ($XDG_DATA_HOME/Kestrova/Settings, else ~/.local/share/Kestrova/Settings).
// The sheets read both and write where the user can.
//
// A shared folder that is a link, not a folder, owned by anyone but root or the user (its
// owner may rename and replace any file in it, sticky or not), or not sticky while others
// may write in it, is refused: the sentence says so, naming the folder, and the user's own
// folder is used. So is a shared folder that holds more than kMaxSharedEntries files (the
// sheets list it on the main thread; planted files by the hundred thousand would stall the
// window for seconds).
//
// Main thread only.
#include <filesystem>
#include <string>
#include <vector>

struct SettingsPlaces {
  static constexpr const char* kSharedFolder = "/var/lib/kestrova/Settings";
  static constexpr size_t kMaxSharedEntries = 2000;

  std::filesystem::path shared;
  std::filesystem::path personal;

  // The standard places, from the environment as it is now.
  static SettingsPlaces standard();

  struct Choice {
    std::filesystem::path writeFolder;              // where a save goes
    std::vector<std::filesystem::path> readFolders; // what the sheets list, shared first
    bool sharedUsable = false;
    std::string refusal; // why the shared folder was refused; empty when it was not
  };
  // Looks at the folders now, making the shared one (mode 1777) if it can be made and the
  // user's own one (mode 0700) when a save will go there.
  Choice choose() const;
};
