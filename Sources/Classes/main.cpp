// The entry point hands over to the application, which builds the main interface and
// with it the controller.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "AppKit/RunLoop.h"
#include "AudioUnits/AudioComponents.h"
#include "Base/Handles.h"
#include "KVController.h"
#include "SGAudioSettings.h"

namespace {

// `Kestrova --list-effects`: the effects the program offers, one "subtype<TAB>name" a
// line, then a line for each plugin library left out and why; no window.
int listEffects()
{
  const ComponentDescription looking{kAudioUnitType_Effect, 0, 0, 0, 0};
  for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking)) {
    HandleOwner name(NewHandle(0));
    ComponentDescription d;
    if (!name.get() || GetComponentInfo(c, &d, name.get(), nullptr, nullptr) != 0)
      continue;
    auto bytes = HandleBytes(name.get());
    const size_t n = bytes.empty() ? 0 : std::min<size_t>(bytes[0], bytes.size() - 1);
    std::printf("%s\t%.*s\n", fourccString(d.componentSubType).c_str(), int(n),
                reinterpret_cast<const char*>(bytes.data() + 1));
  }
  for (auto& s : audioComponentsLeftOut())
    std::printf("left out\t%s\n", s.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 2 && std::strcmp(argv[1], "--list-effects") == 0)
    return listEffects();
  // A reader that goes away (a pipe, a socket) must end a write with an error the writer
  // reports, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Kestrova");
  QCoreApplication::setApplicationName("Kestrova");
  QCoreApplication::setApplicationVersion("0.1");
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
