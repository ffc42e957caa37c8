// Sixteen channel strips metering at 20 Hz in the open audio settings panel: the share of
// one core they cost. Each turn runs the panel for the same wall time twice, first with the
// strips' level timers running and then with them stopped (the channel preview and the
// device run in both); the strips' share is the difference in CPU time per second of wall
// time, of the main thread (where the strips read their levels and the meters paint) and of
// the whole process. Turns give min/median/max, so one busy moment on a loaded machine
// shows as a spread rather than as the figure. The panel is shown and painted (offscreen
// unless QT_QPA_PLATFORM says otherwise), the synthetic interface delivers 16 channels at
// 48 kHz; the box shows 8 of the 16 strips, as it opens.
//
// Usage: bench_strips_metering [seconds per phase, default 10] [turns, default 3]
//
// Instructions instead of seconds (repeatable on a busy machine), one count per phase:
//   valgrind --tool=callgrind --separate-threads=yes --toggle-collect='*meteringPhase*' ...
// and the same with '*stoppedPhase*'; the main thread's file (-01) holds the strips' work.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Counts paint events (the meters' and every other widget's) and the window's
// backing-store syncs; installed on the application, so it sees every widget.
class PaintCounter : public QObject {
public:
  long meterPaints = 0;
  long otherPaints = 0;
  long windowSyncs = 0;
  QObject* window = nullptr;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (event->type() == QEvent::Paint) {
      if (qobject_cast<MeteringView*>(watched))
        ++meterPaints;
      else
        ++otherPaints;
    } else if (event->type() == QEvent::UpdateRequest && watched == window) {
      ++windowSyncs;
    }
    return false;
  }
};

struct Phase {
  double wall = 0, mainCpu = 0, processCpu = 0;
  long mainWakeups = 0;
  uint64_t firings = 0;
  long meterPaints = 0, otherPaints = 0, windowSyncs = 0;
};

uint64_t firings(SGAudioSettings& panel)
{
  uint64_t n = 0;
  for (auto& s : panel.recDeviceChannelStrips())
    if (auto t = s->levelTimer())
      n += t->fireCount();
  return n;
}

// The main thread's voluntary context switches: how often it slept and woke.
long mainWakeups()
{
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_nvcsw;
}

Phase run(double seconds, SGAudioSettings& panel, PaintCounter& counter)
{
  Phase p;
  const long z0 = mainWakeups();
  const uint64_t f0 = firings(panel);
  const long m0 = counter.meterPaints, o0 = counter.otherPaints, w0 = counter.windowSyncs;
  const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop; // sleeps between events, as the modal panel's loop does
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  p.wall = double(wall.elapsed()) / 1000.0;
  p.mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  p.processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
  p.mainWakeups = mainWakeups() - z0;
  p.firings = firings(panel) - f0;
  p.meterPaints = counter.meterPaints - m0;
  p.otherPaints = counter.otherPaints - o0;
  p.windowSyncs = counter.windowSyncs - w0;
  return p;
}

// Separate functions so that a profiler can count each phase on its own.
[[gnu::noipa]] Phase meteringPhase(double seconds, SGAudioSettings& panel, PaintCounter& c)
{
  return run(seconds, panel, c);
}

[[gnu::noipa]] Phase stoppedPhase(double seconds, SGAudioSettings& panel, PaintCounter& c)
{
  return run(seconds, panel, c);
}

double share(double cpu, double wall) { return 100.0 * cpu / wall; }

void printMinMedianMax(const char* what, std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  std::printf("  %s min/median/max %.3f/%.3f/%.3f %% of one core over %zu turns\n", what, v.front(),
              v[v.size() / 2], v.back(), v.size());
}

} // namespace

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 10.0;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
  PaintCounter counter;
  counter.window = panel->layout();
  app.installEventFilter(&counter);
  if (!getenv("KV_BENCH_HIDDEN"))
    panel->layout()->show();
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->startChannelPreview();

  std::printf("16 strips metering at 20 Hz in the open panel, %.1f s per phase, %d turns "
              "(goal: the strips' share < 0.5 %% of one core)\n",
              seconds, turns);
  std::vector<double> mainShares, processShares;
  for (int turn = 0; turn < turns; ++turn) {
    for (auto& s : panel->recDeviceChannelStrips())
      s->startMetering();
    run(2.0, *panel, counter); // settle: the first levels, the first full draws
    const Phase m = meteringPhase(seconds, *panel, counter);
    for (auto& s : panel->recDeviceChannelStrips())
      s->stopMetering();
    run(0.5, *panel, counter); // the stop's own repaint
    const Phase s = stoppedPhase(seconds, *panel, counter);
    const double mainShare = share(m.mainCpu, m.wall) - share(s.mainCpu, s.wall);
    const double processShare = share(m.processCpu, m.wall) - share(s.processCpu, s.wall);
    const auto perSecond = [](double n, const Phase& p) { return n / p.wall; };
    std::printf("  turn %d: metering main %.3f %% process %.3f %% (per second: %.0f level "
                "reads, %.0f main-thread wake-ups, %.1f window syncs, %.1f meter and %.1f "
                "other paints)\n"
                "          stopped  main %.3f %% process %.3f %% (per second: %.0f "
                "main-thread wake-ups, %.1f window syncs, %.1f meter and %.1f other paints)\n"
                "          the strips' share: main thread %.3f %%, process %.3f %%\n",
                turn + 1, share(m.mainCpu, m.wall), share(m.processCpu, m.wall),
                perSecond(double(m.firings), m), perSecond(double(m.mainWakeups), m),
                perSecond(double(m.windowSyncs), m), perSecond(double(m.meterPaints), m),
                perSecond(double(m.otherPaints), m), share(s.mainCpu, s.wall),
                share(s.processCpu, s.wall), perSecond(double(s.mainWakeups), s),
                perSecond(double(s.windowSyncs), s), perSecond(double(s.meterPaints), s),
                perSecond(double(s.otherPaints), s), mainShare, processShare);
    std::fflush(stdout);
    mainShares.push_back(mainShare);
    processShares.push_back(processShare);
  }
  printMinMedianMax("the strips' share, main thread:", mainShares);
  printMinMedianMax("the strips' share, process:    ", processShares);
  panel.reset();
  track.reset();
  grabber.reset();
  return 0;
}
