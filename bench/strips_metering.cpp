// Sixteen channel strips metering at 20 Hz in the open audio settings panel: the share of
// one core the main thread spends, with the strips' level timers running and with them
// stopped (the channel preview runs in both), over the same wall time. The difference is
// what the strips cost. The panel is shown and painted (offscreen unless QT_QPA_PLATFORM
// says otherwise), the synthetic interface delivers 16 channels at 48 kHz.
//
// Usage: bench_strips_metering [seconds per phase, default 10]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "AppKit/RunLoop.h"
#include "DeviceChannelStrip.h"
#include "Devices/AudioDevice.h"
#include "HorizontalMeteringView.h"
#include "Movies/Audio/AudioChannel.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"
#include "SeqGrab.h"

namespace {

double cpuSeconds(clockid_t clock)
{
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Phase {
  double wall = 0, mainCpu = 0, processCpu = 0;
};

Phase run(double seconds, SGAudioSettings& panel)
{
  (void)panel;
  Phase p;
  const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;  // sleeps between events, as the modal panel's loop does
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  p.wall = double(wall.elapsed()) / 1000.0;
  p.mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  p.processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
  return p;
}

} // namespace

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  if (!dev || dev->setRecordFormat(canonicalFloatFormat(48000, 16)) != 0) {
    std::fprintf(stderr, "no 16-channel synthetic interface\n");
    return 1;
  }
  auto grabber = SeqGrab::create();
  auto track = SGChan::create<SGAudio>(grabber.get());
  if (!track) {
    std::fprintf(stderr, "no audio track\n");
    return 1;
  }
  const uint8_t on = 1;
  track->setProperty(fourcc("audr"), fourcc("lmet"), 1, &on);
  track->setProperty(fourcc("audo"), fourcc("lmet"), 1, &on);
  auto panel = SGAudioSettings::initWithSGChan(track.get());
  panel->updateAllControls(nullptr);
  if (!getenv("KV_BENCH_HIDDEN")) panel->layout()->show();
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->startChannelPreview();

  run(1.0, *panel);  // settle: the first levels, the first full draws
  const Phase metering = run(seconds, *panel);
  for (auto& s : panel->recDeviceChannelStrips())
    s->stopMetering();
  const Phase stopped = run(seconds, *panel);

  const auto share = [](double cpu, double wall) { return 100.0 * cpu / wall; };
  std::printf("16 strips, 20 Hz, %.1f s per phase\n", seconds);
  std::printf("  strips metering: main thread %.3f %% of one core, process %.3f %%\n",
              share(metering.mainCpu, metering.wall), share(metering.processCpu, metering.wall));
  std::printf("  strips stopped:  main thread %.3f %% of one core, process %.3f %%\n",
              share(stopped.mainCpu, stopped.wall), share(stopped.processCpu, stopped.wall));
  std::printf("  the strips' share: %.3f %% of one core (goal < 0.5 %%)\n",
              share(metering.mainCpu, metering.wall) - share(stopped.mainCpu, stopped.wall));
  panel.reset();
  track.reset();
  grabber.reset();
  return 0;
}
