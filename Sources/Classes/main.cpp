// The entry point hands over to the application, which builds the main interface and
// with it the controller.
#include <QApplication>
#include <QTimer>

#include <csignal>

#include "AppKit/RunLoop.h"
#include "CommandLine.h"
#include "KVController.h"
#include "SGAudioSettings.h"

int main(int argc, char** argv)
{
  // A reader that goes away (a pipe, a socket) must end a write with an error the writer
  // reports, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication::setOrganizationName("Kestrova");
  QCoreApplication::setApplicationName("Kestrova");
  QCoreApplication::setApplicationVersion(KV_VERSION);
  if (commandLineWantsNoWindow(argc, argv)) {
    // Answered on the terminal: no display is needed.
    QCoreApplication core(argc, argv);
    return answerCommandLine(argc, argv);
  }
  QApplication app(argc, argv);
  appkit::RunLoop::main().installTrackingFilter();

  SGAudioSettings::installAsSettingsPanel();
  KVController controller;
  if (controller.launchRefused())
    return app.exec();
  QObject::connect(&app, &QCoreApplication::aboutToQuit,
                   [&controller] { controller.applicationWillTerminate(); });
  QTimer::singleShot(0, &controller, [&controller] { controller.applicationDidFinishLaunching(); });
  return app.exec();
}
