// The installed program (make install with DESTDIR) offers the LADSPA plugins: the probe
// it runs is installed where it looks for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd)
{
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(InstalledEffects, TheInstalledProgramListsTheSwhPluginsThroughItsInstalledProbe)
{
  kvtest::TempDir dest;
  const std::string install = "DESTDIR='" + dest.path().string() + "' cmake --install '" +
                              std::string(KV_BINARY_DIR) + "' --prefix /usr > '" +
                              dest.file("log") + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << run("cat '" + dest.file("log") + "'");
  const fs::path usr = dest.path() / "usr";
  const fs::path probe = usr / "libexec" / "kestrova" / "kestrova-ladspa-probe";
  ASSERT_TRUE(fs::is_regular_file(probe));
  EXPECT_NE(fs::status(probe).permissions() & fs::perms::owner_exec, fs::perms::none);

  // Run from the installed tree, with nothing of the build tree beside it.
  const std::string listing =
      run("LADSPA_PATH=/usr/lib/ladspa '" + (usr / "bin" / "Kestrova").string() +
          "' --list-effects 2>/dev/null");
  EXPECT_NE(listing.find("Gain"), std::string::npos) << listing; // a built-in
  // swh-plugins' lowpass_iir (unique id 1891) and its neighbours.
  EXPECT_NE(listing.find("LADSPA\tGlame Lowpass Filter\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Glame Highpass Filter"), std::string::npos) << listing;
  // The probe it ran is the installed one.
  const size_t at = listing.find("plugin probe: ");
  ASSERT_NE(at, std::string::npos) << listing;
  const size_t from = at + std::string("plugin probe: ").size();
  const fs::path used = listing.substr(from, listing.find('\n', from) - from);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(used, probe, ec)) << listing;
}

} // namespace
