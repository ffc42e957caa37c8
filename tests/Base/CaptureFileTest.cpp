// The capture file: made once, never through a link, never blocking on a FIFO, a plain
// file only; new takes never replace anything. And the sentences users read for failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Base/CaptureFile.h"
#include "Base/FileStatus.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using Mode = CaptureFile::Mode;

namespace {

// Gives the whole file as raw bytes. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string slurp(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CaptureFile, HostileNamesAreRefusedWithoutTouchingWhatIsBehindThem)
{
  kvtest::TempDir dir;
  const fs::path d = dir.path();
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // any open below.
  std::ofstream(d / "target.mov") << "someone else's file";
  fs::create_symlink(d / "target.mov", d / "link.mov");
  fs::create_symlink(d / "nowhere.mov", d / "dangling.mov");
  fs::create_directory(d / "folder.mov");
  ASSERT_EQ(::mkfifo((d / "pipe.mov").c_str(), 0644), 0);
  // A link, a dangling link, a folder and a FIFO are all refused in both modes, but for different
  // reasons: Replace objects to the kind of file, while NewFile objects to the name being taken,
  // and a dangling link takes it too. The plain target.mov is listed for NewFile only, since
  // Replace would accept and empty it.
  struct Case {
    const char* name;
    Mode mode;
    OSStatus status;
  } cases[] = {
      {"link.mov", Mode::Replace, notAFileErr},     {"link.mov", Mode::NewFile, dupFNErr},
      {"dangling.mov", Mode::Replace, notAFileErr}, {"dangling.mov", Mode::NewFile, dupFNErr},
      {"folder.mov", Mode::Replace, notAFileErr},   {"folder.mov", Mode::NewFile, dupFNErr},
      {"pipe.mov", Mode::Replace, notAFileErr},     {"pipe.mov", Mode::NewFile, dupFNErr},
      {"missing/take.mov", Mode::NewFile, fnfErr},  {"target.mov", Mode::NewFile, dupFNErr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.mode == Mode::NewFile ? " new" : " replace"));
    OSStatus st = 0;
    // Opening a FIFO for writing normally waits until someone opens it for reading, and nobody
    // does here; the time limit tells a refusal from such a wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(CaptureFile::open((d / k.name).string(), k.mode, &st));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the open blocked";
    EXPECT_EQ(st, k.status);
  }
  // An open that followed link.mov and truncated would have emptied this file; one that followed
  // dangling.mov and created would have made nowhere.mov.
  EXPECT_EQ(slurp(d / "target.mov"), "someone else's file");
  EXPECT_FALSE(fs::exists(d / "nowhere.mov"));
}

TEST(CaptureFile, AFifoWithAReaderIsRefusedToo)
{
  kvtest::TempDir dir;
  const fs::path pipe = dir.path() / "pipe.mov";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // O_NONBLOCK lets the reading end open at once although there is no writer. With a reader
  // present, a non-blocking open for writing would succeed instead of failing with ENXIO, so the
  // refusal has to come from the kind of file.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The lstat check refuses it before any open (Replace); a new take never opens it.
  OSStatus st = 0;
  EXPECT_FALSE(CaptureFile::open(pipe.string(), Mode::Replace, &st));
  EXPECT_EQ(st, notAFileErr);
  ::close(reader);
}

TEST(CaptureFile, NewFileIsMadeAndAPlainFileIsEmptied)
{
  kvtest::TempDir dir;
  // Starts at 1 so that the 0 expected below shows that a successful open sets the status.
  OSStatus st = 1;
  auto made = CaptureFile::open(dir.file("new.mov"), Mode::NewFile, &st);
  ASSERT_TRUE(made);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(::write(made->fd(), "abc", 3), 3);
  made.reset();
  EXPECT_EQ(slurp(dir.file("new.mov")), "abc");
  // The file holds three bytes at this point, so the size of 0 checked below comes from this open.
  auto again = CaptureFile::open(dir.file("new.mov"), Mode::Replace, &st);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::file_size(dir.file("new.mov")), 0u);
  // Plain blocking writes afterwards.
  EXPECT_EQ(::fcntl(again->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(CaptureFile, ReadOnlyDiskAndNoPermissionAreTold)
{
  kvtest::SmallDisk ro(1u << 20, true);
  // Without the mount only this half is passed over; the permission half below still runs.
  if (ro.mounted()) {
    OSStatus st = 0;
    EXPECT_FALSE(CaptureFile::open((ro.path() / "t.mov").string(), Mode::NewFile, &st));
    EXPECT_EQ(st, vLckdErr);
  }
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755); // others may look, not write
  const std::string path = dir.file("t.mov");
  // Root is not held back by the folder's mode, so the open has to run as another user. The lambda
  // gives 0 only if the open was refused and the status is permErr, and 1 otherwise; -1 is kept
  // for the case where the user could not be changed.
  const int asNobody = kvtest::runAsUser([&] {
    OSStatus st = 0;
    return !CaptureFile::open(path, Mode::NewFile, &st) && st == permErr ? 0 : 1;
  });
  if (asNobody == -1)
    GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(asNobody, 0);
}

TEST(FileProblemSentence, NamesTheCauseAndThePlace)
{
  const std::string p = "/srv/takes/Take 3.mov";
  // The place named depends on the status: the folder for most, the file name and the folder for
  // dupFNErr, the whole path for notAFileErr and bdNamErr, and none for ioErr.
  struct Case {
    OSStatus status;
    const char* sentence;
  } cases[] = {
      {fnfErr, "The folder “/srv/takes” does not exist."},
      {permErr, "You do not have permission to write in the folder “/srv/takes”."},
      {vLckdErr, "The folder “/srv/takes” is on a read-only disk."},
      {dskFulErr, "There is no space left on the disk of “/srv/takes”."},
      {dupFNErr, "A file named “Take 3.mov” is already in “/srv/takes”."},
      {notAFileErr, "“/srv/takes/Take 3.mov” is not a plain file (a folder, a link or a device)."},
      {bdNamErr, "The name “/srv/takes/Take 3.mov” is longer than the system allows; choose a "
                 "shorter name or folder."},
      {ioErr, "The disk reported an error while writing."},
  };
  for (const Case& k : cases)
    EXPECT_EQ(fileProblemSentence(k.status, p), k.sentence);
  // With an empty path the sentence leaves out the place altogether instead of showing empty
  // quotes.
  EXPECT_EQ(fileProblemSentence(dskFulErr, ""), "There is no space left on the disk.");
  EXPECT_EQ(fileProblemSentence(bdNamErr, ""),
            "The name is longer than the system allows; choose a shorter name or folder.");
}

// A name or a path longer than the system allows is told as that, not as a disk error.
TEST(CaptureFile, ANameTooLongIsToldAsSuch)
{
  kvtest::TempDir dir;
  // A single component of 304 characters, where Linux file systems commonly allow 255 bytes.
  const std::string longName = dir.file(std::string(300, 'n') + ".mov");
  std::string deep = dir.path().string();
  // Here each added component is short enough by itself, and the total is what exceeds Linux's
  // limit of 4096 bytes. The folders are never made, yet the status must be bdNamErr and not
  // fnfErr.
  while (deep.size() < 5000)
    deep += "/" + std::string(200, 'd');
  for (const std::string& path : {longName, deep + "/t.mov"}) {
    OSStatus st = 0;
    EXPECT_FALSE(CaptureFile::open(path, Mode::NewFile, &st));
    EXPECT_EQ(st, bdNamErr) << path.size();
    EXPECT_NE(fileProblemSentence(st, path).find("longer than the system allows"),
              std::string::npos);
  }
}

} // namespace
