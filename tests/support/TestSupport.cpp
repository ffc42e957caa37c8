/*
 * Gives tests shell commands, private sound servers, scratch folders and changed environments, and
 * undoes them afterwards. Servers are started and stopped by scripts through runShell, where zero
 * means success, while the Pulse one is also killed, frozen and thawed by signals to its process
 * group. The scoped types restore or remove in their destructors what they set up, so overlapping
 * changes to one variable have to end in reverse order.
 */
#include "TestSupport.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <cstdio>

#include <QImage>
#include <QTextDocument>

#include "AppKit/Alerts.h"
#include "Base/FaultSwitch.h"
#include "Base/SystemCall.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kvtest {

// Returns pclose's wait status, not the exit code: exit 1 comes back as 256. Reading goes on until
// the pipe is closed by all its holders, so a background child that keeps standard output holds up
// the call.
int runShell(const std::string& cmd, std::string* out)
{
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  std::string s;
  while (size_t n = fread(buf, 1, sizeof buf, p))
    s.append(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  if (out)
    *out = s;
  return pclose(p);
}

std::string uniqueName(const std::string& what)
{
  static std::atomic<int> n{0};
  return "kv_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

PulseNullSink::PulseNullSink(const std::string& name, const std::string& description, int channels)
    : mName(name)
{
  std::string cmd = "pactl load-module module-null-sink sink_name=" + name +
                    " rate=48000 channels=" + std::to_string(channels);
  if (!description.empty())
    cmd += " sink_properties=device.description=" + description;
  // pactl prints the new module's index, which unload() needs; an empty one marks a sink that was
  // not loaded.
  if (runShell(cmd + " 2>/dev/null", &mIndex) != 0)
    mIndex.clear();
}

void PulseNullSink::unload()
{
  if (!mIndex.empty())
    runShell("pactl unload-module " + mIndex + " 2>/dev/null");
  mIndex.clear();
}

PrivatePulseServer::PrivatePulseServer(int lifetimeSeconds) : mLifetime(lifetimeSeconds) {}

PrivatePulseServer::~PrivatePulseServer() { stop(); }

bool PrivatePulseServer::start()
{
  const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pulseaudio";
  const std::string env = "KV_TEST_SERVER_LIFETIME=" + std::to_string(mLifetime) + " ";
  if (runShell(env + "'" + script + "' start '" + mDir.path().string() + "' >/dev/null") != 0)
    return false;
  std::ifstream pid(mDir.path() / "pid");
  pid >> mLeader;
  mFrozen = false;
  return mLeader > 0;
}

// Whether a process of the server's group is left that is not a zombie (a zombie may wait
// long for its reaper in a container).
bool PrivatePulseServer::groupRunning() const
{
  if (mLeader <= 0)
    return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // The command name stands in parentheses and may hold some itself, so the fields are taken
    // after the last one: "812 (a) b) S 1 800" leaves "S 1 800", which is state S, parent 1, group
    // 800.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == mLeader && state != 'Z' && state != 'X')
      return true;
  }
  return false;
}

void PrivatePulseServer::kill()
{
  // The signal goes to -mLeader, so a leader of -1 would hit process 1, and 0 the test's own
  // group.
  if (mLeader <= 0)
    return;
  ::kill(-mLeader, SIGKILL);
  // Waits about ten seconds at most, 1000 times 10 ms. mLeader stays set, so stop() still runs the
  // script.
  for (int i = 0; i < 1000 && groupRunning(); ++i)
    usleep(10000);
  mFrozen = false;
}

void PrivatePulseServer::freeze()
{
  if (mLeader > 0 && ::kill(-mLeader, SIGSTOP) == 0)
    mFrozen = true;
}

void PrivatePulseServer::thaw()
{
  if (mLeader > 0)
    ::kill(-mLeader, SIGCONT);
  mFrozen = false;
}

void PrivatePulseServer::stop()
{
  if (mLeader <= 0)
    return;
  // A frozen process cannot handle an ordinary termination signal until it is continued.
  if (mFrozen)
    thaw();
  const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pulseaudio";
  runShell("'" + script + "' stop '" + mDir.path().string() + "' >/dev/null 2>&1");
  mLeader = -1;
}

int PrivatePulseServer::pactl(const std::string& args, std::string* out) const
{
  // timeout ends a pactl that a frozen server leaves waiting; its exit code 124 arrives here as
  // 31744.
  return runShell("PULSE_SERVER='" + server() + "' timeout 10 pactl " + args, out);
}

int PrivatePipeWireServer::script(const char* command) const
{
  const std::string path = std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pipewire";
  return runShell("'" + path + "' " + command + " '" + mDir.path().string() + "' >/dev/null");
}

bool PrivatePipeWireServer::start()
{
  mRunning = script("start") == 0;
  return mRunning;
}

bool PrivatePipeWireServer::stop()
{
  if (!mRunning)
    return false;
  mRunning = false;
  return script("stop") == 0;
}

TempDir::TempDir()
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  mPath = tmpl;
}

TempDir::~TempDir()
{
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

SmallDisk::SmallDisk(size_t bytes, bool readOnly)
{
  if (::geteuid() != 0)
    return;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  mMounted = ::mount("tmpfs", mDir.path().c_str(), "tmpfs", readOnly ? MS_RDONLY : 0,
                     options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
  // The lazy unmount works with files still open. It runs before mDir is destroyed, so the folder
  // removed then is the bare mount point.
  if (mMounted)
    ::umount2(mDir.path().c_str(), MNT_DETACH);
}

// Runs body in a forked child and returns its exit code, of which only the low 8 bits survive: 256
// reads as 0. -1 means not root, no fork or a child ended by a signal; 125 can also mean that the
// identity change failed.
int runAsUser(const std::function<int()>& body, unsigned uid, unsigned gid)
{
  if (::geteuid() != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // The user id goes last: once it is changed, the process has lost the right to change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  kvsys::retry(::waitpid, pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name)
{
  // mHad keeps an unset variable apart from an empty one. The old value is copied because setenv
  // may invalidate getenv's pointer.
  if (const char* old = std::getenv(name)) {
    mHad = true;
    mOld = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
  if (mHad)
    setenv(mName.c_str(), mOld.c_str(), 1);
  else
    unsetenv(mName.c_str());
}

const char* pulseServerName(PulseServerKind kind)
{
  return kind == PulseServerKind::PulseAudio ? "PulseAudio" : "PipeWirePulse";
}

const char* pulseServerVariable(PulseServerKind kind)
{
  return kind == PulseServerKind::PulseAudio ? "KV_TEST_PULSE" : "KV_TEST_PIPEWIRE_PULSE_SERVER";
}

std::string pulseServerAddress(PulseServerKind kind)
{
  // For PulseAudio this variable is only a switch and the address is in PULSE_SERVER; for PipeWire
  // one variable does both.
  if (!std::getenv(pulseServerVariable(kind)))
    return {};
  const char* a = std::getenv(
      kind == PulseServerKind::PulseAudio ? "PULSE_SERVER" : "KV_TEST_PIPEWIRE_PULSE_SERVER");
  return a ? a : "";
}

PulseServerScope::PulseServerScope(PulseServerKind kind)
{
  const std::string address = pulseServerAddress(kind);
  if (!address.empty())
    mEnv.emplace("PULSE_SERVER", address.c_str());
}

void TestHome::enter()
{
  appkit::clearAlertHistory();
  mHome.emplace("HOME", mDir.path().c_str());
}

void TestHome::leave()
{
  kvfault::clear();
  mHome.reset();
}

std::string markupName(const std::filesystem::path& folder)
{
  const std::filesystem::path picture = folder / "big.png";
  QImage image(300, 300, QImage::Format_RGB32);
  image.fill(Qt::red);
  image.save(QString::fromStdString(picture.string()));
  return "<h1>BIG</h1>&amp;<img src=\"file://" + picture.string() + "\">";
}

ShownText shownText(const QLabel& label)
{
  // Follows QLabel's own choice: AutoText is rendered as rich text when mightBeRichText says so. A
  // name from markupName then loses its tags in the text, and its 300-pixel picture shows in the
  // height.
  const QString t = label.text();
  const bool markup = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(t));
  QString seen = t;
  if (markup) {
    QTextDocument doc;
    doc.setHtml(t);
    seen = doc.toPlainText();
  }
  return {seen.toStdString(), label.sizeHint().height()};
}

int countLines(const std::string& text, const std::string& needle)
{
  std::istringstream in(text);
  int n = 0;
  // A line that holds needle twice still counts once.
  for (std::string line; std::getline(in, line);)
    n += line.find(needle) != std::string::npos;
  return n;
}

} // namespace kvtest
