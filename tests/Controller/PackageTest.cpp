// The Debian package scripts/make-deb builds (make package): what it holds, what it
// declares, and that the program unpacked from it starts and finds its plugin probe and
// its guide where it put them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The tests build a package with the real script into a temporary folder and examine it with the
// Debian tools. Commands whose output matters go through one runner, which returns the status and
// hands back the text for searching. The first test goes from the control fields to the file list,
// then unpacks the archive and runs the program from there; the second builds twice and compares
// the bytes. An empty path stands for a package that was not built, so callers check for it first.
std::string slurp(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A shell command's status, its output (both streams) in *out.
int run(const std::string& cmd, const kvtest::TempDir& dir, std::string* out)
{
  // One log file serves the whole folder and is overwritten by each command, so the output must be
  // read before the next run.
  const std::string log = dir.file("cmd.log");
  const int status = std::system((cmd + " > '" + log + "' 2>&1").c_str());
  *out = slurp(log);
  return status;
}

fs::path onlyDeb(const fs::path& folder)
{
  fs::path found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".deb") {
      // A second package is reported as a failure, but the search goes on and the last one found
      // is returned. With none, the path stays empty.
      EXPECT_TRUE(found.empty()) << "two packages in " << folder;
      found = e.path();
    }
  return found;
}

fs::path buildPackage(const kvtest::TempDir& dir, const std::string& name)
{
  std::string out;
  // The caller's name keeps builds apart, so two packages in one test do not land in the same
  // folder.
  const fs::path folder = dir.path() / name;
  const int status = run("'" + std::string(KV_SOURCE_DIR) + "/scripts/make-deb' '" + KV_BINARY_DIR +
                             "' '" + folder.string() + "'",
                         dir, &out);
  EXPECT_EQ(status, 0) << out;
  return status == 0 ? onlyDeb(folder) : fs::path();
}

TEST(Package, HoldsTheProgramItsProbeGuideAndMetadata)
{
  // The tools are checked first, so a missing one is named plainly and not seen as a broken
  // package.
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli"})
    ASSERT_EQ(std::system(("command -v " + std::string(tool) + " > /dev/null").c_str()), 0)
        << tool << " is missing (scripts/install-deps --tests installs it)";
  kvtest::TempDir dir;
  const fs::path deb = buildPackage(dir, "out");
  ASSERT_FALSE(deb.empty());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix of
  // the file name.
  EXPECT_EQ(deb.filename().string().rfind("kestrova_", 0), 0u) << deb;

  std::string out;
  ASSERT_EQ(run("dpkg-deb -f '" + deb.string() + "' Package Depends", dir, &out), 0) << out;
  EXPECT_NE(out.find("Package: kestrova\n"), std::string::npos) << out;
  // The libraries the binaries link, and the Wayland platform plugin Qt loads by itself.
  for (const char* dep : {"libqt6gui6", "libqt6widgets6", "libpulse0", "libpipewire-0.3-0",
                          "libavformat", "libasound2", "qt6-wayland"})
    EXPECT_NE(out.find(dep), std::string::npos) << dep << " is not declared: " << out;

  ASSERT_EQ(run("dpkg-deb -c '" + deb.string() + "'", dir, &out), 0) << out;
  for (const char* path :
       {"./usr/bin/Kestrova", "./usr/share/kestrova/Kestrova Users Guide.pdf",
        "./usr/share/applications/kestrova.desktop",
        "./usr/share/icons/hicolor/scalable/apps/kestrova.svg",
        "./usr/share/metainfo/org.kestrova.Kestrova.metainfo.xml",
        "./usr/share/doc/kestrova/copyright", "./usr/share/doc/kestrova/changelog.gz"})
    EXPECT_NE(out.find(std::string(" ") + path + "\n"), std::string::npos)
        << path << " is not in the package:\n"
        << out;
  // The plugin probe, wherever the install puts it for the program to find.
  EXPECT_NE(out.find("/kestrova-ladspa-probe\n"), std::string::npos)
      << "the plugin probe is not in the package:\n"
      << out;
  EXPECT_EQ(out.find("/build/"), std::string::npos) << "a build path leaked in:\n" << out;
  // A listing line holds one path starting with "./", so equal counts mean that no entry has
  // another owner.
  EXPECT_EQ(kvtest::countLines(out, "root/root"), kvtest::countLines(out, "./"))
      << "every file is root's:\n"
      << out;

  const fs::path root = dir.path() / "root";
  // Extracting with -x unpacks the files without installing anything or needing root.
  ASSERT_EQ(run("dpkg-deb -x '" + deb.string() + "' '" + root.string() + "'", dir, &out), 0) << out;
  const fs::path share = root / "usr" / "share";
  EXPECT_EQ(run("desktop-file-validate '" + (share / "applications" / "kestrova.desktop").string() +
                    "'",
                dir, &out),
            0)
      << out;
  const fs::path metainfo = share / "metainfo" / "org.kestrova.Kestrova.metainfo.xml";
  EXPECT_EQ(run("appstreamcli validate --no-net '" + metainfo.string() + "'", dir, &out), 0) << out;
  EXPECT_NE(slurp(metainfo).find("<launchable type=\"desktop-id\">kestrova.desktop</launchable>"),
            std::string::npos);
  EXPECT_EQ(slurp(share / "kestrova" / "Kestrova Users Guide.pdf").substr(0, 5), "%PDF-");

  // The unpacked program: it starts, finds the guide and the probe beside it, and lists
  // the plugins of a LADSPA folder through that probe.
  const fs::path bin = fs::canonical(root / "usr" / "bin");
  ASSERT_EQ(run("'" + (bin / "Kestrova").string() + "' --version", dir, &out), 0) << out;
  EXPECT_NE(out.find("Kestrova 0."), std::string::npos) << out;
  EXPECT_NE(out.find("users guide: " +
                     fs::canonical(share / "kestrova" / "Kestrova Users Guide.pdf").string() +
                     "\n"),
            std::string::npos)
      << out;
  const fs::path unpacked = fs::canonical(root);
  // The probe's exact folder is left open; it must just lie under the unpacked usr, not in the
  // build tree or on the system.
  EXPECT_NE(out.find("plugin probe: " + unpacked.string() + "/usr/"), std::string::npos) << out;
  // LADSPA_PATH limits the search to the test plugins, so the result does not depend on what the
  // machine has installed.
  ASSERT_EQ(run("LADSPA_PATH='" + std::string(KV_LADSPA_FIXTURES) + "' '" +
                    (bin / "Kestrova").string() + "' --list-effects",
                dir, &out),
            0)
      << out;
  EXPECT_NE(out.find("built-in\tCompressor\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LADSPA\tTest scaler\n"), std::string::npos) << out;
}

TEST(Package, TheSameBuildGivesTheSameBytes)
{
  kvtest::TempDir dir;
  const fs::path first = buildPackage(dir, "one");
  // The output folders differ, so a folder name that found its way into the package would make the
  // bytes differ.
  const fs::path second = buildPackage(dir, "two");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.filename(), second.filename());
  // The comparison is made outside the macro, so a failure prints the short message and not two
  // whole packages.
  EXPECT_TRUE(slurp(first) == slurp(second)) << "the two packages differ";
}

} // namespace
