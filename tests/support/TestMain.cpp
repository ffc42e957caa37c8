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
    QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(prefsDir.path().string()));
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPreferences);
  kvtest::installThreadRuleChecks();
  appkit::setAlertsInteractive(false);
  appkit::RunLoop::main().installTrackingFilter();
  return RUN_ALL_TESTS();
}
