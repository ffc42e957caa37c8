#pragma once
// The folder of named settings files ("<name>.Kestrova", each holding one settings
// snapshot). The folder is shared by every user of the machine, so:
//  - it is made like a shared folder: mode 1777, sticky, so nobody removes or replaces
//    another user's files;
//  - a file is written to a fresh temporary file in the folder and renamed over its name,
//    so the write is atomic and a link planted at the name is replaced, never followed;
//  - a file is read without following a link, only if it is a regular file, and only up
//    to a size cap; its bytes are untrusted all the same (the snapshot reader checks them);
//  - a name the user typed must stay a name: no "/", no leading ".", no NUL.
// Failures come back as a status and a sentence (strerror) for the alert.
//
// The folder is given at construction (tests use a temporary one); nothing else moves it.
// Main thread only.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Base/Status.h"

class SettingsStore {
public:
  static constexpr const char* kExtension = "Kestrova";
  static constexpr const char* kProposedName = "Kestrova Settings.Kestrova";
  // A snapshot file larger than this is not read.
  static constexpr size_t kMaxFileBytes = 16u << 20;
  // The extended attribute that hides a file's extension, where the file system has them.
  static constexpr const char* kExtensionHiddenAttribute = "user.kestrova.extension-hidden";

  // A shared folder is made with mode 1777 (sticky); a personal one with 0700.
  enum class Sharing { Shared, Personal };
  explicit SettingsStore(std::filesystem::path folder, Sharing sharing = Sharing::Shared);
  const std::filesystem::path& folder() const { return mFolder; }

  // The outcome of an operation: a status, and for the user the system's reason.
  struct Result {
    OSStatus status = 0;
    std::string reason;
    explicit operator bool() const { return status == 0; }
  };

  // Makes the folder (and missing parents) if it does not exist; the folder itself gets
  // mode 1777 (shared) or 0700 (personal). A path that exists but is not a folder is an error.
  Result ensureFolder() const;
  bool folderExists() const;

  // The file name a user's name becomes ("Take" → "Take.Kestrova"); paramErr for a name
  // that could leave the folder or hide itself.
  static Result checkName(const std::string& name);
  static std::string fileNameFor(const std::string& name);

  // Writes the bytes as the file at `path` (any folder the user chose; normally ours),
  // replacing what is there atomically, with the extension-hidden attribute.
  Result write(const std::filesystem::path& path, std::span<const uint8_t> bytes) const;
  // Reads a settings file; fails for links, non-regular files and files over the cap.
  Result read(const std::filesystem::path& path, std::vector<uint8_t>* bytes) const;
  // Removes the file if it exists (a link is removed itself, not its target).
  Result remove(const std::filesystem::path& path) const;

  // The settings files in the folder, by name.
  std::vector<std::filesystem::path> list() const;

  // The owner of a file, "" when it is this user (for "alice's setup").
  static std::string ownerOtherThanMe(const std::filesystem::path& path);

private:
  std::filesystem::path mFolder;
  Sharing mSharing;
};
