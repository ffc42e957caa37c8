// Shared main of every test program: a QApplication on the offscreen platform (unless the
// environment picks another, as the Xvfb checks do) and non-interactive alerts.
#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include <cstdlib>

#include "RealtimeHooks.h"
#include "TestSupport.h"

#include "AppKit/Alerts.h"
#include "AppKit/RunLoop.h"

namespace {
// Every test starts with empty preferences of its own: the controller writes them.
class FreshPreferences : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override
  {
    QSettings prefs;
    prefs.clear();
    prefs.sync();
  }
};
} // namespace

// The sanitizer builds' settings, here so that every way of running a test program (ctest,
// run-tests, by hand, the children it starts) gets them. The suppressions are for the
// libraries we use, each line with its reason, never for our own code.
#define KV_SUPPRESSIONS(file) "suppressions=" KV_SOURCE_DIR "/tests/sanitizers/" file
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
// A pointer into a frame that has returned is caught where it is used, not by luck.
__attribute__((used)) const char* __asan_default_options()
{
  return "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}
__attribute__((used)) const char* __lsan_default_options() { return KV_SUPPRESSIONS("lsan.supp"); }
#endif
#if defined(__SANITIZE_THREAD__)
__attribute__((used)) const char* __tsan_default_options()
{
  return KV_SUPPRESSIONS("tsan.supp") ":second_deadlock_stack=1";
}
#endif
__attribute__((used)) const char* __ubsan_default_options() { return "print_stacktrace=1"; }
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Kestrova-tests");
  QCoreApplication::setApplicationName("Kestrova-tests");
  // Preferences in a folder of this process, never the user's.
  kvtest::TempDir prefsDir;
  for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope,
                       QString::fromStdString(prefsDir.path().string()));
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPreferences);
  kvtest::installThreadRuleChecks();
  appkit::setAlertsInteractive(false);
  appkit::RunLoop::main().installTrackingFilter();
  return RUN_ALL_TESTS();
}
