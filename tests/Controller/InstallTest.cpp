// make install: what lands where, under the prefix given (and under DESTDIR).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Both tests run the real cmake --install on the build tree through the shell, into a temporary
// folder, and then look at the files that land there. The build must therefore be complete before
// they run. The helper reads a file whole and gives an empty string if it cannot be opened.
std::string slurp(const fs::path& p)
{
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Install, PutsTheBinaryGuideDesktopEntryAndIconUnderThePrefix)
{
  kvtest::TempDir dest;
  const fs::path prefix = dest.path() / "opt" / "kestrova";
  const std::string cmd = "cmake --install '" + std::string(KV_BINARY_DIR) + "' --prefix '" +
                          prefix.string() + "' > '" + dest.file("log") + "' 2>&1";
  // Later checks need the installed tree, so a failed install ends the test and prints its log.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dest.file("log"));
  const fs::path bin = prefix / "bin" / "Kestrova";
  EXPECT_TRUE(fs::is_regular_file(bin));
  // The mask leaves the owner's execute bit alone; a result of none means the file cannot be run.
  EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Help finds the guide at ../share/kestrova from the binary.
  const fs::path guide = prefix / "share" / "kestrova" / "Kestrova Users Guide.pdf";
  ASSERT_TRUE(fs::is_regular_file(guide));
  EXPECT_EQ(slurp(guide).substr(0, 5), "%PDF-");
  const fs::path entry = prefix / "share" / "applications" / "kestrova.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string desktop = slurp(entry);
  EXPECT_NE(desktop.find("Exec=Kestrova"), std::string::npos);
  EXPECT_NE(desktop.find("Icon=kestrova"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                  "kestrova.svg"));
  // The validator is optional: where it is not installed, this check is passed over and the test
  // can still succeed.
  if (std::system("command -v desktop-file-validate > /dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  }
}

TEST(Install, HonoursDestdir)
{
  kvtest::TempDir dest;
  // DESTDIR goes in front of the prefix, so /usr/bin/Kestrova lands at usr/bin/Kestrova inside the
  // temporary folder.
  const std::string cmd = "DESTDIR='" + dest.path().string() + "' cmake --install '" +
                          std::string(KV_BINARY_DIR) + "' --prefix /usr > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(dest.path() / "usr" / "bin" / "Kestrova"));
  EXPECT_TRUE(
      fs::is_regular_file(dest.path() / "usr" / "share" / "applications" / "kestrova.desktop"));
}

} // namespace
