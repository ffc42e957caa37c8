#pragma once
// Child processes of a test: this test program again, running one test (a recorder to be
// killed mid-take), or another program whose output the test reads.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

// Starts this program again with `--gtest_filter=<test>` and the caller's environment plus
// `extraEnv` ("KEY=value" entries); with `report`, gtest writes its JSON report there. The
// child's pid, or -1.
pid_t spawnSelf(const std::string& test, const std::vector<std::string>& extraEnv,
                const std::string& report = {});

// Whether the child's `report` (spawnSelf) shows `test` ("Suite.Name") run to its end with
// no failure. Its exit status alone says little: a child that skipped the test, or whose
// filter matched none, exits 0 as well. Otherwise `why` says what the report holds.
bool childTestPassed(const std::string& report, const std::string& test, std::string* why);

// Starts `argv` (its first word looked up on PATH) with its standard output, and with
// `quietErrors` its standard error too, on /dev/null. The child's pid, or -1.
pid_t spawnQuiet(const std::vector<std::string>& argv, bool quietErrors = true);

// Runs `argv` to its end with the caller's environment plus `extraEnv`, its standard
// output read into `out` (when given) and its standard error left as it is. The exit
// status as waitpid gives it, or -1 when it could not start.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::string* out = nullptr);

} // namespace kvtest
