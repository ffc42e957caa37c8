/*
 * Formats error and info lines for stderr, and sends system log messages to syslog and to
 * registered observers. The stderr functions share no state, while the observer list is guarded by
 * a lock that sysLog holds only long enough to copy it.
 */
#include "ErrorLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {
const char* baseName(const char* file)
{
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  return base ? base + 1 : (file ? file : "");
}

void writeLine(const std::string& text)
{
  // One write per line so lines from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
} // namespace

// For "src/Foo.cpp", 12, "open" and -50 this gives "Foo.cpp:12:open ### Err -50" and a newline;
// text beyond 511 characters is cut.
std::string formatErrorLine(const char* file, int line, const char* method, long status)
{
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s:%d:%s ### Err %ld\n", baseName(file), line,
                method ? method : "", status);
  return buf;
}

void logErrorLine(const char* file, int line, const char* method, long status)
{
  writeLine(formatErrorLine(file, line, method, status));
}

std::string formatInfoLine(const char* file, int line, const char* method, const char* what)
{
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s:%d:%s info: %s\n", baseName(file), line, method ? method : "",
                what ? what : "");
  return buf;
}

void logInfoLine(const char* file, int line, const char* method, const char* what)
{
  writeLine(formatInfoLine(file, line, method, what));
}

namespace {
std::mutex gObserversLock;
std::map<int, std::function<void(const std::string&)>> gObservers;
int gNextObserver = 1;
std::once_flag gOpenLog;
} // namespace

void sysLog(const char* format, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::call_once(gOpenLog, [] { openlog("Kestrova", LOG_PID, LOG_USER); });
  // The finished text goes in as an argument, so a percent sign in it is not read as a format.
  syslog(LOG_NOTICE, "%s", buf);

  std::map<int, std::function<void(const std::string&)>> observers;
  {
    std::lock_guard lock(gObserversLock);
    // Observers run from a copy, outside the lock, so one may add or remove observers without
    // deadlock. One removed meanwhile by another thread can still get this message, so what it
    // uses must outlive such a call.
    observers = gObservers;
  }
  const std::string text(buf);
  for (auto& [id, fn] : observers)
    fn(text);
}

int addSysLogObserver(std::function<void(const std::string&)> observer)
{
  std::lock_guard lock(gObserversLock);
  // Ids start at 1 and are not reused after removal.
  const int id = gNextObserver++;
  gObservers[id] = std::move(observer);
  return id;
}

void removeSysLogObserver(int id)
{
  std::lock_guard lock(gObserversLock);
  gObservers.erase(id);
}
