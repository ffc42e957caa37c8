// Idle is idle: wake-ups and CPU of a process sitting N s (default 30) in its event loop,
// first as a bare Qt window (the anchor), then with a grabber previewing and no tracks, as
// the application sits before its first track. Wake-ups are the process's voluntary context
// switches (every thread); the grabber's own figure is its wake-ups less the anchor's.
//   bench_idle [seconds]
#include <sys/resource.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "SeqGrab.h"

namespace {

struct Usage {
  double cpu = 0;
  long wakeups = 0;
};

Usage now()
{
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
              double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6,
          r.ru_nvcsw};
}

// Runs the event loop for `seconds` and gives what it cost.
Usage sit(int seconds)
{
  const Usage a = now();
  QTimer::singleShot(seconds * 1000, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  const Usage b = now();
  return {b.cpu - a.cpu, b.wakeups - a.wakeups};
}

void print(const char* what, const Usage& u, int seconds)
{
  std::printf("  %-40s %6.3f %% of a core, %7.2f wake-ups/s\n", what, 100.0 * u.cpu / seconds,
              double(u.wakeups) / seconds);
}

} // namespace

int main(int argc, char** argv)
{
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QWidget window;
  window.resize(640, 480);
  window.show();
  std::printf("idle for %d s:\n", seconds);
  (void)sit(1); // settle: the window's first paint and the platform's start-up
  const Usage bare = sit(seconds);
  print("anchor: a bare Qt window", bare, seconds);

  auto sg = SeqGrab::create();
  if (!sg) {
    std::fprintf(stderr, "no grabber\n");
    return 1;
  }
  sg->setIdleFrequency(50); // as the application asks
  if (sg->preview() != 0) {
    std::fprintf(stderr, "the preview did not start\n");
    return 1;
  }
  (void)sit(1);
  const Usage grabbing = sit(seconds);
  print("the same with a grabber, no tracks", grabbing, seconds);
  std::printf("  the grabber's own: %.2f wake-ups/s, %.3f %% of a core\n",
              double(grabbing.wakeups - bare.wakeups) / seconds,
              100.0 * (grabbing.cpu - bare.cpu) / seconds);
  sg->stop();
  return 0;
}
