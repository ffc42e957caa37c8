// Shared main of every test program: a QApplication on the offscreen platform (unless the
// environment picks another, as the Xvfb checks do) and non-interactive alerts.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppKit/Alerts.h"
#include "AppKit/RunLoop.h"

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Kestrova-tests");
  QCoreApplication::setApplicationName("Kestrova-tests");
  appkit::setAlertsInteractive(false);
  appkit::RunLoop::main().installTrackingFilter();
  return RUN_ALL_TESTS();
}
