// The one way to call the system: a call a signal interrupts is made again, whole reads
// and writes finish what a short call left, the end of a file is no error, a failure
// comes back with its errno and status, and an owned descriptor is closed exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base/SystemCall.h"
#include "TestSupport.h"

using kvsys::Fd;

namespace {

std::atomic<int> gSignals{0};
void countSignal(int) { gSignals.fetch_add(1); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool waitFor(const std::function<bool()>& done, int limitMs)
{
  return kvtest::pollUntil(done, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(1));
}

std::vector<uint8_t> pattern(size_t n)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = uint8_t(i * 131 + i / 251);
  return v;
}

struct Pipe {
  Fd read, write;
  Pipe()
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// Interrupts the thread that made it with SIGUSR1 while it sleeps in a system call: the
// handler is installed without SA_RESTART, so the call returns EINTR (or a short count)
// unless the caller makes it again.
class Interrupter {
public:
  Interrupter() : mThread(::pthread_self()), mTid(pid_t(::syscall(SYS_gettid)))
  {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &mOld);
  }
  ~Interrupter()
  {
    if (mHelper.joinable())
      mHelper.join();
    ::sigaction(SIGUSR1, &mOld, nullptr);
  }

  // On a helper thread: `times` times, waits until the owner sleeps in the kernel and
  // signals it; then runs `after`. Each round waits for the owner to sleep again, which it
  // only does when its call was made again after the signal.
  void start(int times, std::function<void()> after)
  {
    mHelper = std::thread([this, times, after = std::move(after)] {
      for (int i = 0; i < times; ++i) {
        if (!waitUntilSleeping())
          break;
        const int before = gSignals.load();
        ::pthread_kill(mThread, SIGUSR1);
        waitFor([&] { return gSignals.load() > before; }, 10000);
        ++mSent;
      }
      after();
    });
  }
  int sent() const { return mSent.load(); }

private:
  bool waitUntilSleeping()
  {
    const std::string stat = "/proc/self/task/" + std::to_string(mTid) + "/stat";
    return waitFor(
        [&] {
          std::ifstream in(stat);
          std::string text((std::istreambuf_iterator<char>(in)), {});
          const size_t paren = text.rfind(')');
          return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
        },
        10000);
  }

  pthread_t mThread;
  pid_t mTid;
  struct sigaction mOld {};
  std::thread mHelper;
  std::atomic<int> mSent{0};
};

TEST(SystemCall, RetryMakesTheCallAgainOnlyWhileItFailsWithEintr)
{
  int calls = 0;
  auto interruptedTwice = [&] {
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  };
  EXPECT_EQ(kvsys::retry(interruptedTwice), 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto refused = [&] {
    ++calls;
    errno = EAGAIN;
    return -1;
  };
  EXPECT_EQ(kvsys::retry(refused), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(calls, 1);
}

TEST(SystemCall, ASignalDuringABlockingReadIsAnEintrTheWholeReadRidesOver)
{
  // First without the wrapper: the setup does interrupt a read.
  {
    Pipe p;
    Interrupter interrupter;
    interrupter.start(1, [] {});
    char c;
    const ssize_t n = ::read(p.read.get(), &c, 1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EINTR);
  }
  Pipe p;
  const std::vector<uint8_t> data = pattern(1000);
  Interrupter interrupter;
  interrupter.start(3, [&] { EXPECT_TRUE(kvsys::writeAll(p.write.get(), data).ok()); });
  std::vector<uint8_t> got(data.size());
  const kvsys::IoResult r = kvsys::readAll(p.read.get(), got);
  EXPECT_TRUE(r.ok()) << "errno " << r.error;
  EXPECT_EQ(r.bytes, data.size());
  EXPECT_EQ(got, data);
  EXPECT_EQ(interrupter.sent(), 3) << "the read did not sleep again after each signal";
}

TEST(SystemCall, AWriteIntoAFullPipeInterruptedBySignalsDeliversEveryByteInOrder)
{
  // Larger than the pipe: the write sleeps until the reader drains, and each signal cuts
  // it short (a short count when some went through, EINTR when none did).
  Pipe p;
  const std::vector<uint8_t> data = pattern(1 << 20);
  std::vector<uint8_t> got(data.size());
  kvsys::IoResult read, w;
  int sent = 0;
  {
    Interrupter interrupter;
    interrupter.start(3, [&] { read = kvsys::readAll(p.read.get(), got); });
    w = kvsys::writeAll(p.write.get(), data);
    sent = interrupter.sent();
    p.write.reset(); // a write cut short leaves the reader at the end, not waiting
  }                  // joins the reader
  EXPECT_TRUE(w.ok()) << "errno " << w.error;
  EXPECT_EQ(w.bytes, data.size());
  EXPECT_EQ(sent, 3) << "the write did not sleep again after each signal";
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.bytes, data.size());
  EXPECT_TRUE(got == data);
}

TEST(SystemCall, ShortReadsAreCarriedOnUntilTheBufferIsFull)
{
  // A sequenced-packet socket gives one packet per read: four reads make the ten bytes.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  for (const char* packet : {"abc", "def", "ghi", "j"})
    ASSERT_EQ(::write(a.get(), packet, std::strlen(packet)), ssize_t(std::strlen(packet)));
  std::vector<uint8_t> got(10);
  const kvsys::IoResult r = kvsys::readAll(b.get(), got);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdefghij");
}

TEST(SystemCall, TheEndOfTheFileIsAShortCountWithoutError)
{
  for (size_t written : {size_t(0), size_t(5)}) {
    Pipe p;
    const std::vector<uint8_t> data = pattern(written);
    ASSERT_TRUE(kvsys::writeAll(p.write.get(), data).ok());
    p.write.reset();
    std::vector<uint8_t> got(64);
    const kvsys::IoResult r = kvsys::readAll(p.read.get(), got);
    EXPECT_TRUE(r.ok()) << written;
    EXPECT_EQ(r.status(), noErr);
    EXPECT_EQ(r.bytes, written);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  }
}

TEST(SystemCall, AFailedCallGivesItsErrnoItsStatusAndWhatWentThroughBefore)
{
  kvtest::TempDir dir;
  const std::string file = dir.file("plain");
  std::ofstream(file) << "twelve bytes";
  // A writer whose reader has gone gets EPIPE, not the signal that would end the program.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  Pipe noReader;
  noReader.read.reset();
  Pipe full;
  ASSERT_EQ(::fcntl(full.write.get(), F_SETFL, O_NONBLOCK), 0);
  const size_t capacity = size_t(::fcntl(full.write.get(), F_GETPIPE_SZ));
  Fd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Fd writeOnly(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  Fd devFull(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(readOnly && writeOnly && devFull && folder);

  const std::vector<uint8_t> data = pattern(capacity * 4);
  std::vector<uint8_t> buf(16);
  struct Case {
    const char* what;
    kvsys::IoResult result;
    int error;
    size_t bytes;
  } cases[] = {
      {"read from a write-only file", kvsys::readAll(writeOnly.get(), buf), EBADF, 0},
      {"read from a folder", kvsys::readAll(folder.get(), buf), EISDIR, 0},
      {"read from a closed descriptor", kvsys::readAll(-1, buf), EBADF, 0},
      {"write to a read-only file", kvsys::writeAll(readOnly.get(), data), EBADF, 0},
      {"write to a full disk", kvsys::writeAll(devFull.get(), data), ENOSPC, 0},
      {"write to a pipe nobody reads", kvsys::writeAll(noReader.write.get(), data), EPIPE, 0},
      {"write past a full pipe that does not block", kvsys::writeAll(full.write.get(), data),
       EAGAIN, capacity},
      {"write at a negative place", kvsys::writeAllAt(writeOnly.get(), -1, data), EINVAL, 0},
  };
  ::sigaction(SIGPIPE, &old, nullptr);
  for (const Case& c : cases) {
    EXPECT_FALSE(c.result.ok()) << c.what;
    EXPECT_EQ(c.result.error, c.error) << c.what;
    EXPECT_EQ(c.result.status(), statusFromErrno(c.error)) << c.what;
    EXPECT_EQ(c.result.bytes, c.bytes) << c.what;
  }
  EXPECT_EQ(cases[4].result.status(), dskFulErr);
}

TEST(SystemCall, PositionedReadsAndWritesLeaveTheFilePositionAlone)
{
  kvtest::TempDir dir;
  const std::string file = dir.file("at");
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> head = pattern(10), patch = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_TRUE(kvsys::writeAll(fd.get(), head).ok());
  ASSERT_EQ(kvsys::writeAllAt(fd.get(), 3, patch).bytes, 4u);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);

  std::vector<uint8_t> got(8);
  const kvsys::IoResult r = kvsys::readAllAt(fd.get(), 1, got);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 8u);
  const std::vector<uint8_t> want = {head[1], head[2], 0xDE, 0xAD, 0xBE, 0xEF, head[7], head[8]};
  EXPECT_EQ(got, want);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  // Past the end: nothing, and no error.
  const kvsys::IoResult past = kvsys::readAllAt(fd.get(), 100, got);
  EXPECT_TRUE(past.ok());
  EXPECT_EQ(past.bytes, 0u);
}

TEST(SystemCall, AnOwnedDescriptorIsClosedOnceByWhoeverHoldsItLast)
{
  int n;
  {
    Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    n = a.get();
    ASSERT_GE(n, 0);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), n);
    EXPECT_TRUE(isOpen(n)) << "a move closed it";
    b.reset();
    EXPECT_FALSE(isOpen(n));
    // The number is free again: the next open takes it. The moved-from `a` must leave it.
    Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(c.get(), n);
    c.release();
  }
  EXPECT_TRUE(isOpen(n)) << "closed twice, or a released descriptor closed";
  ::close(n);

  // Move assignment closes what the target held, and only that.
  Fd x(::open("/dev/null", O_RDONLY | O_CLOEXEC)), y(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int xn = x.get(), yn = y.get();
  x = std::move(y);
  EXPECT_FALSE(isOpen(xn));
  EXPECT_TRUE(isOpen(yn));
  EXPECT_EQ(x.get(), yn);
  x.reset(yn); // the same descriptor again: kept, not closed
  EXPECT_TRUE(isOpen(yn));

  // close() says how it went and leaves nothing to close later.
  EXPECT_EQ(x.close(), 0);
  EXPECT_FALSE(isOpen(yn));
  EXPECT_FALSE(x);
  EXPECT_EQ(x.close(), 0);
  Fd bad(1 << 20);
  EXPECT_EQ(bad.close(), EBADF);
}

} // namespace
