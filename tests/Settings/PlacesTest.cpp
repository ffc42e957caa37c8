// Where setups and takes go on Linux: the shared and the personal settings folder (with
// the shared one refused when it is unsafe), and the default capture folder from the xdg
// user dirs. Ordinary-user cases run in a child switched to nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "AppKit/Places.h"
#include "SettingsPlaces.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class Places : public ::testing::Test {
protected:
  SettingsPlaces places() const
  {
    SettingsPlaces p;
    p.shared = tmp.path() / "var" / "lib" / "kestrova" / "Settings";
    p.personal = tmp.path() / "home" / ".local" / "share" / "Kestrova" / "Settings";
    return p;
  }
  kvtest::TempDir tmp;
};

TEST_F(Places, SharedFolderIsMadeWhenItCanBeAndWrittenTo)
{
  const auto p = places();
  const auto c = p.choose();
  EXPECT_TRUE(c.sharedUsable);
  // As many setups as it may hold: still listed.
  for (size_t i = 0; i < SettingsPlaces::kMaxSharedEntries; ++i)
    std::ofstream(p.shared / ("Setup " + std::to_string(i) + ".Kestrova"));
  EXPECT_TRUE(p.choose().sharedUsable) << p.choose().refusal;
  EXPECT_TRUE(c.refusal.empty());
  EXPECT_EQ(c.writeFolder, p.shared);
  struct stat st;
  ASSERT_EQ(::stat(p.shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(c.readFolders.size(), 2u);
  EXPECT_EQ(c.readFolders[0], p.shared);
  EXPECT_EQ(c.readFolders[1], p.personal);
}

// A shared folder that others could swap files in is refused, naming it; the user's own
// folder is used (made private).
TEST_F(Places, UnsafeSharedFoldersAreRefusedWithASentence)
{
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* says;
  } cases[] = {
      {"a link",
       [&](const fs::path& f) {
         fs::create_directories(tmp.path() / "elsewhere");
         fs::create_directories(f.parent_path());
         fs::create_directory_symlink(tmp.path() / "elsewhere", f);
       },
       "is a link"},
      {"a file",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         std::ofstream(f) << "x";
       },
       "is not a folder"},
      {"writable by all, not sticky",
       [](const fs::path& f) {
         fs::create_directories(f);
         ::chmod(f.c_str(), 0777);
       },
       "is not sticky"},
      {"another user's, not sticky",
       [](const fs::path& f) {
         fs::create_directories(f);
         ::chmod(f.c_str(), 0755);
         ::chown(f.c_str(), 65534, 65534);
       },
       "belongs to nobody"},
      // Sticky does not bind the owner: they may rename and replace anyone's setup.
      {"another user's, sticky and open to all",
       [](const fs::path& f) {
         fs::create_directories(f);
         ::chown(f.c_str(), 65534, 65534);
         ::chmod(f.c_str(), 01777);
       },
       "belongs to nobody, who could rename and replace the setups of others"},
      {"full of planted files",
       [](const fs::path& f) {
         fs::create_directories(f);
         ::chmod(f.c_str(), 01777);
         for (size_t i = 0; i <= SettingsPlaces::kMaxSharedEntries; ++i)
           std::ofstream(f / ("planted " + std::to_string(i)));
       },
       "holds more than 2000 files"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what).starts_with("another user's") && ::geteuid() != 0)
      continue; // only root can give a folder away
    kvtest::TempDir root;
    SettingsPlaces p;
    p.shared = root.path() / "Settings";
    p.personal = root.path() / "own" / "Settings";
    k.make(p.shared);
    const auto c = p.choose();
    EXPECT_FALSE(c.sharedUsable);
    EXPECT_NE(c.refusal.find("“" + p.shared.string() + "”"), std::string::npos) << c.refusal;
    EXPECT_NE(c.refusal.find(k.says), std::string::npos) << c.refusal;
    EXPECT_NE(c.refusal.find(p.personal.string()), std::string::npos) << c.refusal;
    EXPECT_EQ(c.writeFolder, p.personal);
    ASSERT_EQ(c.readFolders.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(p.personal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// As an ordinary user: no shared folder can be made under a root-owned /var/lib, so the
// setups go into the user's own folder; a shared folder an administrator made (1777) is
// read and written.
TEST_F(Places, AnOrdinaryUserWritesWhereTheyCan)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  const fs::path lib = tmp.path() / "var" / "lib";
  fs::create_directories(lib);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(lib.c_str(), 0755);
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  ::chown(home.c_str(), 65534, 65534);
  auto p = places();
  // 1: shared cannot be made; personal is used.
  const int made = kvtest::runAsUser([&] {
    const auto c = p.choose();
    if (c.sharedUsable || c.writeFolder != p.personal || !c.refusal.empty())
      return 1;
    struct stat st;
    return ::stat(p.personal.c_str(), &st) == 0 && st.st_uid == 65534 ? 0 : 2;
  });
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(fs::exists(p.shared));
  // 2: an administrator made it shared: read and written there.
  ASSERT_TRUE(places().choose().sharedUsable); // as root: made with mode 1777
  const int shared = kvtest::runAsUser([&] {
    const auto c = p.choose();
    return c.sharedUsable && c.writeFolder == p.shared && c.readFolders.size() == 2 ? 0 : 1;
  });
  EXPECT_EQ(shared, 0);
  // 3: shared but not writable for this user (0755 root): read, and saved in their own.
  ::chmod(p.shared.c_str(), 0755);
  const int readOnly = kvtest::runAsUser([&] {
    const auto c = p.choose();
    return c.sharedUsable && c.writeFolder == p.personal && c.readFolders.size() == 2 ? 0 : 1;
  });
  EXPECT_EQ(readOnly, 0);
  // 4: a shared folder (1777) of this user's own is theirs to use; for anyone else it is
  // refused, and they keep their setups in their own folder.
  ::chown(p.shared.c_str(), 65534, 65534);
  ::chmod(p.shared.c_str(), 01777);
  const int own = kvtest::runAsUser([&] {
    const auto c = p.choose();
    return c.sharedUsable && c.writeFolder == p.shared && c.refusal.empty() ? 0 : 1;
  });
  EXPECT_EQ(own, 0);
  const fs::path otherHome = tmp.path() / "other";
  fs::create_directories(otherHome);
  ::chown(otherHome.c_str(), 65533, 65533);
  SettingsPlaces other = p;
  other.personal = otherHome / "Settings";
  const int refused = kvtest::runAsUser(
      [&] {
        const auto c = other.choose();
        return !c.sharedUsable && c.writeFolder == other.personal && c.readFolders.size() == 1 &&
                       c.refusal.find("belongs to nobody") != std::string::npos
                   ? 0
                   : 1;
      },
      65533, 65533);
  EXPECT_EQ(refused, 0);
}

TEST(SettingsPlacesStandard, FollowsXdgDataHome)
{
  kvtest::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(SettingsPlaces::standard().personal, "/srv/data/Kestrova/Settings");
  EXPECT_EQ(SettingsPlaces::standard().shared, "/var/lib/kestrova/Settings");
  kvtest::ScopedEnv noData("XDG_DATA_HOME", nullptr);
  kvtest::ScopedEnv home("HOME", "/home/ann");
  EXPECT_EQ(SettingsPlaces::standard().personal, "/home/ann/.local/share/Kestrova/Settings");
}

// The capture folder: the desktop the user dirs name when it exists, else the videos
// folder (made), else home.
TEST(CaptureFolder, DesktopElseVideosElseHome)
{
  kvtest::TempDir home;
  kvtest::ScopedEnv h("HOME", home.path().c_str());
  kvtest::ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  // No desktop folder: ~/Videos, made.
  EXPECT_EQ(appkit::defaultCaptureFolder(), (home.path() / "Videos").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "Videos"));
  // A desktop folder: used.
  fs::create_directory(home.path() / "Desktop");
  EXPECT_EQ(appkit::defaultCaptureFolder(), (home.path() / "Desktop").string());
  // The user dirs name other folders (a localised desktop): theirs are used.
  fs::create_directories(home.path() / ".config");
  fs::create_directory(home.path() / "Schreibtisch");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(appkit::defaultCaptureFolder(), (home.path() / "Schreibtisch").string());
  fs::remove(home.path() / "Schreibtisch");
  EXPECT_EQ(appkit::defaultCaptureFolder(), (home.path() / "Filme").string());
  // Neither can be had (the videos name is taken by a file): the home folder.
  fs::remove(home.path() / "Filme");
  std::ofstream(home.path() / "Filme") << "x";
  EXPECT_EQ(appkit::defaultCaptureFolder(), home.path().string());
}

} // namespace
