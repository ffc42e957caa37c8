#pragma once
// The developers' tier of error reporting: one line on standard error per failed
// platform call, "file:line:-[Class selector] ### Err status". Users see alerts instead.
#include <functional>
#include <string>

// The line exactly as written, with its newline. `file` may be a full path; only the
// part after the last '/' is used.
std::string formatErrorLine(const char* file, int line, const char* method, long status);
void logErrorLine(const char* file, int line, const char* method, long status);

#define KV_LOG_ERR(method, status) logErrorLine(__FILE__, __LINE__, (method), long(status))

// What a machine simply lacks (no sound server, no camera yet) is no fault: one line,
// "file:line:-[Class selector] info: what", said once by whoever finds it.
std::string formatInfoLine(const char* file, int line, const char* method, const char* what);
void logInfoLine(const char* file, int line, const char* method, const char* what);

#define KV_LOG_INFO(method, what) logInfoLine(__FILE__, __LINE__, (method), (what))

// The system log (syslog, ident "Kestrova"): for what an administrator may want to know,
// such as unknown properties or channel types in stored settings.
void sysLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lets a test or a diagnostics view see what went to the system log. The observer is
// called on the thread that logged. Returns an id for removeSysLogObserver.
int addSysLogObserver(std::function<void(const std::string&)> observer);
void removeSysLogObserver(int id);
