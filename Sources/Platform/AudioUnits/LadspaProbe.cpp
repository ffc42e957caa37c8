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

#include "Base/SystemCall.h"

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
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    if (line.empty())
      continue;
    if (line[0] == 'L' && line.size() > 2 && line[1] == '\t') {
      libs.emplace_back();
      libs.back().path = std::string(line.substr(2, 4096));
      continue;
    }
    if (libs.empty() || libs.back().finished)
      continue;
    auto& lib = libs.back();
    if (line == "E") {
      lib.finished = true;
    } else if (line == "M") {
      lib.refusedMemory = true;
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

struct HelperRun {
  std::string out;
  bool stopped = false; // killed at a library's deadline
};

// One run of the helper over `libs`: its whole output, or what it wrote before it died or
// was stopped. The deadline starts again at each library the helper names.
HelperRun runHelper(const std::string& helper, const std::vector<std::string>& libs, int deadlineMs,
                    uint64_t memoryBytes)
{
  HelperRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return run;
  kvsys::Fd readEnd(fds[0]);
  kvsys::Fd writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string memory = "-m" + std::to_string(memoryBytes);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper.c_str()));
  argv.push_back(const_cast<char*>(memory.c_str()));
  for (auto& l : libs)
    argv.push_back(const_cast<char*>(l.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  if (rc != 0)
    return run;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      run.stopped = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int n = poll(&p, 1, int(left.count()) + 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (n == 0)
      continue; // the deadline is checked above
    const ssize_t got = kvsys::retry(::read, readEnd.get(), buf, sizeof buf);
    if (got <= 0)
      break;
    if (run.out.size() >= (64u << 20))
      continue;
    // Each "L" line begins a library, and its own deadline (the text is searched from
    // where the last search ended, a line start included).
    const size_t from = run.out.size();
    run.out.append(buf, size_t(got));
    bool begun = false;
    for (size_t at = from == 0 ? 0 : from - 1; at < run.out.size(); ++at)
      if ((at == 0 || run.out[at - 1] == '\n') && run.out.compare(at, 2, "L\t") == 0)
        begun = true;
    if (begun)
      deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  }
  readEnd.reset(); // before the wait: a helper still writing gets EPIPE, not a full pipe
  int status = 0;
  kvsys::retry(::waitpid, pid, &status, 0);
  return run;
}

std::string seconds(int ms)
{
  const int s = (ms + 999) / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

} // namespace

std::vector<LibraryRecord> probeLibraries(const std::string& helper,
                                          const std::vector<std::string>& libraries, int deadlineMs,
                                          uint64_t memoryBytes)
{
  std::vector<LibraryRecord> all;
  size_t next = 0;
  while (next < libraries.size()) {
    std::vector<std::string> batch(libraries.begin() + long(next), libraries.end());
    const HelperRun run = runHelper(helper, batch, deadlineMs, memoryBytes);
    auto got = parseProbeOutput(run.out);
    // The helper's records name the libraries in the order given; the first one without
    // its end is where the helper died (or was stopped): it is left out and the probe
    // goes on after it.
    size_t done = 0;
    bool died = false;
    for (auto& lib : got) {
      if (done >= batch.size())
        break;
      lib.path = batch[done];
      if (lib.refusedMemory)
        lib.leftOut = "it asked for more memory than a plugin library may have (" +
                      std::to_string(memoryBytes >> 20) + " MB)";
      else if (!lib.finished)
        lib.leftOut = run.stopped ? "it did not finish loading within " + seconds(deadlineMs)
                                  : "it crashed while being probed";
      all.push_back(std::move(lib));
      ++done;
      if (!all.back().finished) {
        died = true;
        break;
      }
    }
    if (!died && done < batch.size()) {
      // Nothing said about this one at all: the helper died (or never started) before
      // naming it.
      LibraryRecord lost;
      lost.path = batch[done];
      lost.leftOut = "the plugin probe could not run";
      all.push_back(std::move(lost));
      ++done;
    }
    next += done;
  }
  return all;
}

} // namespace ladspa
