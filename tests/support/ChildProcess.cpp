/*
 * Starts child processes through posix_spawn and reads back what they leave: an exit status, piped
 * output or a gtest JSON report. Two of the starters return a pid at once, and the caller must
 * wait for that child; the third drains the child's output and reaps it itself. A test run as a
 * child is judged in two steps: it is spawned with a report path, and once it has ended the report
 * is searched for that test.
 */
#include "ChildProcess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <filesystem>

#include "Base/SystemCall.h"

extern char** environ;

namespace kvtest {
namespace {

// `pointers` aims into the text owned by `strings`, so the object must outlive the spawn call, and
// a copy's pointers would still aim at the source's strings.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> s) : strings(std::move(s))
  {
    for (auto& x : strings)
      pointers.push_back(x.data());
    // posix_spawn finds the end of both the arguments and the environment by this null.
    pointers.push_back(nullptr);
  }
};

Argv environmentWith(const std::vector<std::string>& extraEnv)
{
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return Argv(std::move(env));
}

} // namespace

pid_t spawnSelf(const std::string& test, const std::vector<std::string>& extraEnv,
                const std::string& report)
{
  // The link is resolved to a full path, as posix_spawn, unlike posix_spawnp, does not search
  // PATH.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_filter=" + test};
  if (!report.empty())
    args.push_back("--gtest_output=json:" + report);
  Argv argv(std::move(args));
  Argv envp = environmentWith(extraEnv);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.pointers.data(),
                  envp.pointers.data()) != 0)
    return -1;
  return pid;
}

pid_t spawnQuiet(const std::vector<std::string>& args, bool quietErrors)
{
  Argv argv(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opens take place in the child, so this program's own output stays where it was.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quietErrors)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv.pointers[0], &fa, nullptr, argv.pointers.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               std::string* out)
{
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy dup2 makes at
  // descriptor 1 does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  Argv argv(args);
  Argv envp = environmentWith(extraEnv);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv.pointers[0], &fa, nullptr, argv.pointers.data(),
                             envp.pointers.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end is closed before the read loop: while it stayed open, read would never
  // report the end of the output.
  kvsys::Fd readEnd(pipeFds[0]);
  ::close(pipeFds[1]);
  if (r != 0)
    return -1;
  char buf[4096];
  // Reads to the end even without `out`, since a child facing a full pipe would block and never
  // exit.
  for (;;) {
    const ssize_t n = kvsys::retry(::read, readEnd.get(), buf, sizeof buf);
    if (n <= 0)
      break;
    if (out)
      out->append(buf, size_t(n));
  }
  readEnd.reset();
  int status = 0;
  // The raw wait status, not the exit code: a child that exits with 1 gives 256 on Linux.
  kvsys::retry(::waitpid, pid, &status, 0);
  return status;
}

bool childTestPassed(const std::string& report, const std::string& test, std::string* why)
{
  std::string ignored;
  std::string& say = why ? *why : ignored;
  QFile file(QString::fromStdString(report));
  if (!file.open(QIODevice::ReadOnly)) {
    say = "the child wrote no report (" + report + ")";
    return false;
  }
  const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
  // "Suite.Name" splits into "Suite" and "Name"; without a dot the name is empty.
  const auto dot = test.find('.');
  const QString suite = QString::fromStdString(test.substr(0, dot));
  const QString name = QString::fromStdString(dot == std::string::npos ? "" : test.substr(dot + 1));
  for (const auto& s : root.value("testsuites").toArray()) {
    if (s.toObject().value("name").toString() != suite)
      continue;
    for (const auto& t : s.toObject().value("testsuite").toArray()) {
      const QJsonObject o = t.toObject();
      if (o.value("name").toString() != name)
        continue;
      const QString status = o.value("status").toString();
      const QString result = o.value("result").toString();
      const int failures = int(o.value("failures").toArray().size());
      // A skipped test is also "RUN" but has result "SKIPPED", and a failed one is also
      // "COMPLETED", so all three are checked. gtest writes no "failures" array for a test without
      // any, which counts as 0 here.
      if (status == "RUN" && result == "COMPLETED" && failures == 0)
        return true;
      say = test + ": status " + status.toStdString() + ", result " + result.toStdString() + ", " +
            std::to_string(failures) + " failure(s)";
      return false;
    }
  }
  say = "the child's report does not list " + test;
  return false;
}

} // namespace kvtest
