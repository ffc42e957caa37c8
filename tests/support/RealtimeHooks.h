#pragma once
// The test programs' side of the thread rules (Base/ThreadCheck.h): operator new/delete
// and the pthread lock calls are replaced in every test program; inside a real-time scope
// they record a violation (its kind, the scope, a backtrace on standard error) and the
// running test fails when it ends. Outside a scope they only forward.
#include <cstdint>
#include <string>

namespace kvtest {

// Main, once: thread rules fatal, the backtrace machinery warmed up (its first use loads a
// library), the listener that fails a test whose run broke a rule installed.
void installThreadRuleChecks();

// Violations since the program started, and the first one's text.
uint64_t realtimeViolations();
std::string firstRealtimeViolation();

// Forgets the violations seen so far (the facility's own tests, which break the rules on
// purpose).
void resetRealtimeViolations();

} // namespace kvtest
