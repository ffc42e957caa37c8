// Cost of a level update and the incremental repaint it causes: an 8-channel vertical
// meter, and the 16 one-channel horizontal meters of a 16-channel device's strips. The
// levels follow a random walk like programme material (a few dB between updates, peaks
// above the average, an occasional clip). The figure that matters is the time per
// iteration: strips update twenty times a second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "HorizontalMeteringView.h"
#include "MeteringView.h"

namespace {

// frames x (2 * channels) decibel values.
std::vector<float> levelWalk(int channels, int frames)
{
  std::mt19937 rng(1234);
  std::normal_distribution<float> step(0.0f, 3.0f);
  std::uniform_real_distribution<float> crest(1.0f, 9.0f);
  std::vector<float> level(size_t(channels), -20.0f);
  std::vector<float> out;
  out.reserve(size_t(frames) * 2 * size_t(channels));
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      float& l = level[size_t(c)];
      l = std::min(-1.0f, std::max(-70.0f, l + step(rng)));
      out.push_back(l);
      out.push_back(l + crest(rng)); // occasionally above 0 dB: a clip
    }
  return out;
}

constexpr int kFrames = 1024;

void renderPending(MeteringView& v, QImage& img)
{
  const QRegion r = v.pendingUpdateRegion();
  if (!r.isEmpty())
    v.render(&img, r.boundingRect().topLeft(), r, QWidget::RenderFlags());
}

// One update plus its incremental draw into a retained image, 8 vertical channels.
void BM_Vertical8_UpdateAndDraw(benchmark::State& state)
{
  MeteringView v;
  v.resize(8 * 14 + 2, 240);
  v.setHasClipIndicator(true);
  v.setNumChannels(8);
  QImage img(v.size(), QImage::Format_RGB32);
  v.render(&img);
  const std::vector<float> walk = levelWalk(8, kFrames);
  size_t frame = 0;
  for (auto _ : state) {
    v.updateMeters(walk.data() + frame * 16);
    renderPending(v, img);
    frame = (frame + 1) % kFrames;
  }
  benchmark::DoNotOptimize(img.constBits());
}
BENCHMARK(BM_Vertical8_UpdateAndDraw);

struct Strips {
  std::vector<std::unique_ptr<HorizontalMeteringView>> meters;
  std::vector<QImage> images;
  Strips()
  {
    for (int i = 0; i < 16; ++i) {
      auto m = std::make_unique<HorizontalMeteringView>();
      m->resize(200, 11);
      m->setHasClipIndicator(true);
      m->setNumChannels(1);
      images.emplace_back(m->size(), QImage::Format_RGB32);
      m->render(&images.back());
      meters.push_back(std::move(m));
    }
  }
};

// One round of 16 strip updates, each with its incremental draw.
void BM_Strips16_UpdateAndDraw(benchmark::State& state)
{
  Strips s;
  const std::vector<float> walk = levelWalk(16, kFrames);
  size_t frame = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i) {
      s.meters[i]->updateMeters(walk.data() + frame * 32 + 2 * i);
      renderPending(*s.meters[i], s.images[i]);
    }
    frame = (frame + 1) % kFrames;
  }
}
BENCHMARK(BM_Strips16_UpdateAndDraw);

// The same round with full draws, for comparison.
void BM_Strips16_UpdateAndFullDraw(benchmark::State& state)
{
  Strips s;
  const std::vector<float> walk = levelWalk(16, kFrames);
  size_t frame = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i) {
      s.meters[i]->updateMeters(walk.data() + frame * 32 + 2 * i);
      s.meters[i]->render(&s.images[i]);
    }
    frame = (frame + 1) % kFrames;
  }
}
BENCHMARK(BM_Strips16_UpdateAndFullDraw);

// The real path: 16 strips in a shown window; Qt's repaint of what the updates
// invalidated, into the window's backing store and out to the (offscreen) screen. Wall
// time includes waiting for Qt's update request; CPU time is the cost.
void BM_Strips16_UpdateAndWindowRepaint(benchmark::State& state)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setSpacing(14);
  std::vector<HorizontalMeteringView*> meters;
  for (int i = 0; i < 16; ++i) {
    auto* m = new HorizontalMeteringView;
    m->setFixedSize(200, 11);
    layout->addWidget(m);
    meters.push_back(m);
  }
  window.show();
  QCoreApplication::processEvents();
  for (auto* m : meters) {
    m->setHasClipIndicator(true);
    m->setNumChannels(1);
  }
  window.repaint();
  const std::vector<float> walk = levelWalk(16, kFrames);
  size_t frame = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i)
      meters[i]->updateMeters(walk.data() + frame * 32 + 2 * i);
    // Let Qt deliver its update request: one batched paint of every invalidated rect.
    const auto pending = [&] {
      for (auto* m : meters)
        if (!m->pendingUpdateRegion().isEmpty())
          return true;
      return false;
    };
    for (int spins = 0; pending() && spins < 1000; ++spins)
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    frame = (frame + 1) % kFrames;
  }
}
BENCHMARK(BM_Strips16_UpdateAndWindowRepaint);

} // namespace

int main(int argc, char** argv)
{
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  QApplication app(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
