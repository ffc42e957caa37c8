/*
 * Checks the pieces that carry a failure from its cause to the log: status numbers and names, the
 * errno mapping, four-character codes, log lines, handles and the fault switch. The tests call the
 * functions directly and compare exact values or text, so a changed number or log format shows
 * here. Log observers and armed faults outlive the call that sets them, so the tests using them
 * remove or clear them before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Base/FourCC.h"
#include "Base/Handles.h"
#include "Base/Status.h"

TEST(Status, EveryNamedStatusRoundTripsAndIsUnique)
{
  struct Row {
    const char* name;
    OSStatus value;
  };
  // The table applies ROW to each of its entries, and #name turns the identifier into the expected
  // text. A status added to KV_STATUS_TABLE is therefore checked without a change here.
  const Row rows[] = {
#define ROW(name, value) {#name, (value)},
      KV_STATUS_TABLE(ROW)
#undef ROW
  };
  std::set<OSStatus> seen;
  for (const Row& r : rows) {
    EXPECT_EQ(statusName(r.value), r.name);
    // insert() reports false in second when the value is already in the set, which means two names
    // share a number.
    EXPECT_TRUE(seen.insert(r.value).second) << r.name << " reuses " << r.value;
  }
  EXPECT_EQ(statusName(0), "noErr");
  // The loop above compares the table with itself and would accept a changed number; these
  // literals pin some of them.
  EXPECT_EQ(statusName(-50), "paramErr");
  EXPECT_EQ(statusName(-2200), "cantChangeWhilePreviewing");
  EXPECT_TRUE(statusName(-1).empty());
}

TEST(Status, ErrnoMapsToTheStatusACallerActsOn)
{
  // Several errno values may share a status, and ioErr is also the answer for values with no
  // closer meaning, even for -1, which is no errno.
  const std::pair<int, OSStatus> cases[] = {
      {0, noErr},           {ENOENT, fnfErr},         {ENOTDIR, fnfErr},
      {EACCES, permErr},    {EPERM, permErr},         {EROFS, vLckdErr},
      {ENOSPC, dskFulErr},  {EDQUOT, dskFulErr},      {EFBIG, dskFulErr},
      {EEXIST, dupFNErr},   {EISDIR, notAFileErr},    {ELOOP, notAFileErr},
      {ENOMEM, memFullErr}, {ENAMETOOLONG, bdNamErr}, {EBUSY, deviceBusy},
      {ENODEV, deviceGone}, {ENXIO, deviceGone},      {EIO, ioErr},
      {EINVAL, ioErr},      {EAGAIN, ioErr},          {-1, ioErr}};
  for (auto [error, status] : cases)
    EXPECT_EQ(statusFromErrno(error), status) << error;
}

TEST(FourCC, ReadingOrderAndBack)
{
  static_assert(fourcc("vide") == 0x76696465u);
  static_assert(fourcc("barg") == 0x62617267u);
  // A shorter code is filled up with spaces on the right; a longer one, as in "toolong" below,
  // counts only with its first four characters.
  static_assert(fourcc(std::string_view("uid")) == fourcc("uid "));
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x01ab
  // would be read as one escape.
  static_assert(fourcc(std::string_view("\xff\x01"
                                        "ab",
                                        4)) == 0xff016162u);
  static_assert(fourcc(std::string_view("toolong")) == fourcc("tool"));
  for (const char* s : {"audo", "audr", "audp", "pnfo", "uid ", "#dva", "_mxc"}) {
    char buf[5] = {s[0], s[1], s[2], s[3], 0};
    EXPECT_EQ(fourcc(std::string_view(s)), fourcc(buf));
    EXPECT_EQ(fourccString(fourcc(buf)), s);
  }
  // The bytes 00, 01 and ff are not printable and become question marks; 41 is the letter A.
  EXPECT_EQ(fourccString(0x0001ff41u), "???A");
}

TEST(ErrorLine, FormatIsExact)
{
  EXPECT_EQ(formatErrorLine("/a/b/SeqGrab.cpp", 120, "-[SeqGrab preview]", -50),
            "SeqGrab.cpp:120:-[SeqGrab preview] ### Err -50\n");
  EXPECT_EQ(formatErrorLine("plain.cpp", 7, "-[SGAudio initWithSeqGrab:]", 0),
            "plain.cpp:7:-[SGAudio initWithSeqGrab:] ### Err 0\n");
  // Only what follows the last slash is printed, so a path that ends in one leaves the name empty
  // and the line starts with the colon.
  EXPECT_EQ(formatErrorLine("dir/", 1, "-[X y]", -9405), ":1:-[X y] ### Err -9405\n");
}

TEST(ErrorLine, WrittenToStandardErrorOnce)
{
  testing::internal::CaptureStderr();
  logErrorLine("/src/Thing.cpp", 42, "-[Thing go]", -108);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Thing.cpp:42:-[Thing go] ### Err -108\n");
}

TEST(ErrorLine, InformationLineIsNoError)
{
  EXPECT_EQ(formatInfoLine("/src/V4L2Backend.cpp", 80, "-[V4L2VideoBackend scan]", "no camera now"),
            "V4L2Backend.cpp:80:-[V4L2VideoBackend scan] info: no camera now\n");
  testing::internal::CaptureStderr();
  logInfoLine("/src/Thing.cpp", 9, "-[Thing look]", "nothing there");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Thing.cpp:9:-[Thing look] info: nothing there\n");
}

TEST(SysLog, ObserversSeeTheLine)
{
  std::string got;
  const int id = addSysLogObserver([&](const std::string& s) { got = s; });
  sysLog("unknown property %s", "abcd");
  // The observer writes to a local variable by reference, so it must be gone before the test
  // returns. Were it still attached, the next line would replace got with "not seen".
  removeSysLogObserver(id);
  sysLog("not seen");
  EXPECT_EQ(got, "unknown property abcd");
}

TEST(Handles, SizeAndBytes)
{
  HandleOwner h(NewHandle(4));
  ASSERT_NE(h.get(), nullptr);
  EXPECT_EQ(GetHandleSize(h.get()), 4u);
  EXPECT_EQ(HandleBytes(h.get())[3], 0);
  EXPECT_EQ(SetHandleSize(h.get(), 10), 0);
  EXPECT_EQ(GetHandleSize(h.get()), 10u);
  EXPECT_EQ(SetHandleSize(nullptr, 1), nilHandleErr);
  EXPECT_EQ(GetHandleSize(nullptr), 0u);
  EXPECT_TRUE(HandleBytes(nullptr).empty());
}

namespace {
// An armed fault that matches makes KV_FAULT return its status from this function; otherwise
// control reaches the 0.
OSStatus guarded(OSType cls, OSType id)
{
  KV_FAULT("Guarded", cls, id);
  return 0;
}
} // namespace

TEST(FaultSwitch, MatchesOperationClassAndIdAndCounts)
{
  kvfault::clear();
  // Class audo, any id (0), two hits. The audr call does not match and uses up neither hit; ids 5
  // and 6 take one each, so the fourth call gets 0 and nothing stays armed.
  kvfault::arm("Guarded", -77, fourcc("audo"), 0, 2);
  EXPECT_EQ(guarded(fourcc("audr"), 1), 0);   // other class
  EXPECT_EQ(guarded(fourcc("audo"), 5), -77); // id wildcard
  EXPECT_EQ(guarded(fourcc("audo"), 6), -77);
  EXPECT_EQ(guarded(fourcc("audo"), 6), 0); // used up
  EXPECT_FALSE(kvfault::anyArmed());
  // Armed without class or id, but for another operation name, so guarded() is not affected. The
  // fault stays armed until clear().
  kvfault::arm("Other", -1);
  EXPECT_EQ(guarded(0, 0), 0);
  kvfault::clear();
  EXPECT_FALSE(kvfault::anyArmed());
}
