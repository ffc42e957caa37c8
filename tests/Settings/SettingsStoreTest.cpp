// The shared settings folder: how it is made, and files written and read without trusting
// what other users may have put there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "SettingsStore.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so the file is flushed and closed by the time this returns.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SettingsStore, FolderIsMadeSharedAndStickyWithItsParents)
{
  kvtest::TempDir tmp;
  // The trailing slash is deliberate: std::filesystem gives such a path an empty filename, so the
  // store has to drop it.
  SettingsStore store(tmp.path() / "Users" / "Shared" / "Kestrova Settings/");
  EXPECT_EQ(store.folder().filename(), "Kestrova Settings");
  EXPECT_FALSE(store.folderExists());
  // With this mask a plain mkdir could give 0755 at most. The 01777 expected of the folder
  // therefore needs its mode set explicitly, while the parents show the masked 0755.
  const mode_t old = ::umask(022);
  auto r = store.ensureFolder();
  ::umask(old);
  ASSERT_TRUE(r) << r.reason;
  struct stat st;
  ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(store.folder().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(store.ensureFolder()) << "an existing folder is fine";
}

TEST(SettingsStore, FolderThatCannotBeMadeSaysWhy)
{
  kvtest::TempDir tmp;
  spit(tmp.path() / "file", "x");
  // A path that runs through a regular file cannot be created. In the second case the path exists
  // but is itself a file.
  SettingsStore underFile(tmp.path() / "file" / "Kestrova Settings");
  auto r = underFile.ensureFolder();
  EXPECT_FALSE(r);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.reason.empty());

  SettingsStore isFile(tmp.path() / "file");
  r = isFile.ensureFolder();
  EXPECT_EQ(r.status, fnfErr);
  EXPECT_EQ(r.reason, std::strerror(ENOTDIR));
}

TEST(SettingsStore, NamesMustStayNamesInTheFolder)
{
  // The name with a NUL needs its explicit length, or the literal would end after "a". The one of
  // 300 characters exceeds the 255 bytes that common file systems allow.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Studio A", true},
      {"Studio A.Kestrova", true},
      {"..", false},
      {".hidden", false},
      {"../escape", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"", false},
      {std::string(300, 'x'), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SettingsStore::checkName(c.name);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.status, paramErr);
      EXPECT_FALSE(r.reason.empty());
    }
  }
  // The extension is added once; a name that already has it stays as it is.
  EXPECT_EQ(SettingsStore::fileNameFor("Take"), "Take.Kestrova");
  EXPECT_EQ(SettingsStore::fileNameFor("Take.Kestrova"), "Take.Kestrova");
}

class StoreFiles : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(store.ensureFolder()); }
  // Declared before store because store's initializer uses its path.
  kvtest::TempDir tmp;
  SettingsStore store{tmp.path() / "Kestrova Settings"};
  fs::path file(const std::string& n) const { return store.folder() / n; }
};

TEST_F(StoreFiles, WriteReplacesAtomicallyAndReadsBack)
{
  ASSERT_TRUE(store.write(file("A.Kestrova"), bytes("first")));
  ASSERT_TRUE(store.write(file("A.Kestrova"), bytes("second, longer")));
  std::vector<uint8_t> back;
  ASSERT_TRUE(store.read(file("A.Kestrova"), &back));
  EXPECT_EQ(back, bytes("second, longer"));
  struct stat st;
  ASSERT_EQ(::stat(file("A.Kestrova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left behind.
  int entries = 0;
  // Counts what is really in the directory and not what list() reports, so a leftover under
  // another name would show.
  for (auto& e : fs::directory_iterator(store.folder()))
    entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(store.list(), std::vector<fs::path>{file("A.Kestrova")});
}

TEST_F(StoreFiles, FileGetsTheExtensionHiddenAttribute)
{
  ASSERT_TRUE(store.write(file("H.Kestrova"), bytes("x")));
  char v = 0;
  // The buffer holds one byte, so a longer value makes getxattr fail and the check of n below
  // catches it.
  const ssize_t n =
      ::getxattr(file("H.Kestrova").c_str(), SettingsStore::kExtensionHiddenAttribute, &v, 1);
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
    GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(n, 1);
  EXPECT_EQ(v, '1');
}

TEST_F(StoreFiles, LinkPlantedAtTheNameIsReplacedNotFollowed)
{
  // Lies outside the settings folder and is read back to show that neither a write nor a removal
  // went through the link.
  const fs::path victim = tmp.path() / "victim";
  spit(victim, "precious");
  fs::create_symlink(victim, file("Trap.Kestrova"));
  std::vector<uint8_t> back;
  EXPECT_FALSE(store.read(file("Trap.Kestrova"), &back)) << "a link is not read";
  EXPECT_TRUE(back.empty());

  ASSERT_TRUE(store.write(file("Trap.Kestrova"), bytes("settings")));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(file("Trap.Kestrova")));
  EXPECT_EQ(slurp(file("Trap.Kestrova")), "settings");

  // Removing a link removes the link only.
  fs::create_symlink(victim, file("Trap2.Kestrova"));
  EXPECT_TRUE(store.remove(file("Trap2.Kestrova")));
  // symlink_status looks at the link itself. A plain exists follows it and would report on the
  // victim.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file("Trap2.Kestrova"))));
  EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(StoreFiles, ReadRefusesWhatIsNotAPlainFileOfReasonableSize)
{
  std::vector<uint8_t> back;
  // Opening a pipe for reading normally blocks until a writer appears, so read has to find out
  // what it opened without waiting.
  ASSERT_EQ(::mkfifo(file("Pipe.Kestrova").c_str(), 0644), 0);
  auto r = store.read(file("Pipe.Kestrova"), &back);
  EXPECT_EQ(r.status, paramErr) << "and does not hang";

  fs::create_directory(file("Dir.Kestrova"));
  EXPECT_FALSE(store.read(file("Dir.Kestrova"), &back));

  {
    std::ofstream big(file("Big.Kestrova"), std::ios::binary);
    // Seeking to the limit and writing one byte makes a file one byte too large without writing
    // the rest.
    big.seekp(std::streamoff(SettingsStore::kMaxFileBytes));
    big.put('x');
  }
  r = store.read(file("Big.Kestrova"), &back);
  EXPECT_EQ(r.status, badSettingsData);
  EXPECT_TRUE(back.empty());

  r = store.read(file("Missing.Kestrova"), &back);
  EXPECT_EQ(r.status, fnfErr);
  EXPECT_TRUE(store.remove(file("Missing.Kestrova"))) << "removing what is not there is fine";

  spit(file("Empty.Kestrova"), "");
  // An empty file is a successful read of nothing, unlike a missing one, which gives fnfErr.
  EXPECT_TRUE(store.read(file("Empty.Kestrova"), &back));
  EXPECT_TRUE(back.empty());
}

TEST_F(StoreFiles, WriteIntoAFolderWeCannotWriteSaysWhy)
{
  const fs::path ro = tmp.path() / "ro";
  fs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  // 0: refused, and said why; 1: another status; 2: another reason.
  const auto attempt = [&] {
    // Returns a number instead of asserting, so the same check can be made directly or through
    // runAsUser and judged in one place.
    const auto r = store.write(ro / "X.Kestrova", bytes("x"));
    if (r.status != permErr)
      return 1;
    return r.reason == std::strerror(EACCES) ? 0 : 2;
  };
  // Root writes anywhere: as root, the write is made as an ordinary user.
  int outcome;
  // Root passes permission checks, so a folder of mode 0555 would not stop it. The parent is
  // opened to 0755 so that the ordinary user can reach the folder at all.
  if (::geteuid() == 0) {
    ::chmod(tmp.path().c_str(), 0755);
    outcome = kvtest::runAsUser(attempt);
  } else {
    outcome = attempt();
  }
  ::chmod(ro.c_str(), 0755);
  EXPECT_EQ(outcome, 0) << "1: not permErr, 2: not the reason for EACCES, 125: no user switch";
  EXPECT_FALSE(fs::exists(ro / "X.Kestrova"));
}

TEST_F(StoreFiles, WriteRefusesAHiddenName)
{
  auto r = store.write(file(".Sneaky.Kestrova"), bytes("x"));
  EXPECT_EQ(r.status, paramErr);
  EXPECT_FALSE(fs::exists(file(".Sneaky.Kestrova")));
}

} // namespace
