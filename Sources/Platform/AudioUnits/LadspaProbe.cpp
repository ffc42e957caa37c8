/*
 * Runs the probe helper as a child process and turns its text into library records.
 * probeLibraries() starts runHelper() on the libraries still to be done, parseProbeOutput() reads
 * what came back, and a library without its end line marks where the next run resumes. One
 * deadline covers the runs together, so a hanging plugin uses up time that later libraries would
 * have had.
 */
#include "LadspaProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>

extern char** environ;

namespace ladspa {
namespace {

// Splits at tabs into at most max pieces; the last piece keeps the rest, so a plugin name may
// itself contain tabs. With max 2, "a", "b" and "c" joined by tabs give "a" and "b<tab>c".
std::vector<std::string_view> fields(std::string_view line, size_t max)
{
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

// Accepts a number only if it fills the whole field: "12x", "-1" and an empty field fail.
bool number(std::string_view s, uint64_t& v)
{
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool real(std::string_view s, float& v)
{
  // strtof reads the hexadecimal form the probe writes, and "nan"/"inf" (checked later).
  std::string z(s.substr(0, 64));
  // strtof needs a terminated string, which a view does not offer, hence the copy. The end pointer
  // shows whether the whole field was used.
  char* end = nullptr;
  v = std::strtof(z.c_str(), &end);
  return end && *end == 0 && !z.empty();
}

std::string text(std::string_view s) { return std::string(s.substr(0, kMaxNameBytes)); }

} // namespace

std::vector<LibraryRecord> parseProbeOutput(std::string_view all)
{
  std::vector<LibraryRecord> libs;
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    // A last line without a newline is still read, as happens when the helper dies while writing.
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    if (line.empty())
      continue;
    if (line[0] == 'L' && line.size() > 2 && line[1] == '\t') {
      // A new L line starts the next record even if the previous library had no E line; that one
      // simply stays unfinished.
      libs.push_back({std::string(line.substr(2, 4096)), false, {}});
      continue;
    }
    // Lines before the first L, or between an E and the next L, belong to no library.
    if (libs.empty() || libs.back().finished)
      continue;
    auto& lib = libs.back();
    if (line == "E") {
      lib.finished = true;
    } else if (line[0] == 'P') {
      auto f = fields(line, 8);
      uint64_t idx, uid, props, count, inst;
      if (f.size() != 8 || !number(f[1], idx) || !number(f[2], uid) || !number(f[3], props) ||
          !number(f[4], count) || !number(f[5], inst) ||
          lib.plugins.size() >= kMaxPluginsPerLibrary)
        continue;
      PluginRecord p;
      p.index = uint32_t(idx);
      p.uniqueId = uid;
      p.properties = uint32_t(props);
      p.portCount = count;
      p.instantiated = inst == 1;
      p.label = text(f[6]);
      p.name = text(f[7]);
      lib.plugins.push_back(std::move(p));
    } else if (line[0] == 'p' && !lib.plugins.empty()) {
      auto& plugin = lib.plugins.back();
      auto f = fields(line, 7);
      uint64_t port, desc, hints;
      PortRecord r;
      // Ports must arrive numbered 0, 1, 2 and so on. If the line for port 3 is malformed, port 4
      // no longer matches the size and is skipped too, so the list ends short of portCount and
      // judge() refuses the plugin.
      if (f.size() != 7 || !number(f[1], port) || !number(f[2], desc) || !number(f[3], hints) ||
          !real(f[4], r.lower) || !real(f[5], r.upper) || port != plugin.ports.size() ||
          plugin.ports.size() > kMaxPorts)
        continue;
      r.descriptor = uint32_t(desc);
      r.hints = uint32_t(hints);
      r.name = text(f[6]);
      plugin.ports.push_back(std::move(r));
    }
  }
  return libs;
}

namespace {

// One run of the helper over `libs`; its whole output, or what it wrote before it died.
std::string runHelper(const std::string& helper, const std::vector<std::string>& libs,
                      std::chrono::steady_clock::time_point deadline)
{
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on its
  // standard output stays open.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper.c_str()));
  for (auto& l : libs)
    argv.push_back(const_cast<char*>(l.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end, or read() would not report the end of the output when the
  // helper exits.
  close(fds[1]);
  std::string out;
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  char buf[8192];
  for (;;) {
    // Worked out afresh on each pass, so interruptions and small reads do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    // Beyond 64 MiB the output is still read but discarded, so the helper does not block on a full
    // pipe.
    if (out.size() < (64u << 20))
      out.append(buf, size_t(got));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind. Its exit status is not used: the E lines tell
  // how far it got.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

} // namespace

std::vector<LibraryRecord> probeLibraries(const std::string& helper,
                                          const std::vector<std::string>& libraries,
                                          int timeoutMs)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<LibraryRecord> all;
  size_t next = 0;
  // Libraries not reached before the deadline get no record.
  while (next < libraries.size() && std::chrono::steady_clock::now() < deadline) {
    // If the second of four libraries crashes the helper, this round records two and the next
    // batch holds the last two.
    std::vector<std::string> batch(libraries.begin() + long(next), libraries.end());
    auto got = parseProbeOutput(runHelper(helper, batch, deadline));
    // The helper's records name the libraries in the order given; the first one without
    // its end is where the helper died (or was stopped): it is kept as not finished and
    // the probe goes on after it.
    size_t done = 0;
    bool died = false;
    for (auto& lib : got) {
      if (done >= batch.size())
        break;
      // The path comes from our own list, not from the output, where the parser may have cut it
      // short.
      lib.path = batch[done];
      all.push_back(std::move(lib));
      ++done;
      if (!all.back().finished) {
        died = true;
        break;
      }
    }
    if (!died && done < batch.size()) {
      // Nothing said about this one at all: the helper died before naming it.
      all.push_back({batch[done], false, {}});
      // Counting the silent library moves the loop forward even when the helper cannot be started.
      ++done;
    }
    next += done;
  }
  return all;
}

} // namespace ladspa
