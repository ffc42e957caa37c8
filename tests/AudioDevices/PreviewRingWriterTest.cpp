// The preview side of a device: sources mixed, and each kept at the latency target when
// a late wake-up or a starved output leaves audio piled up. The window is 0 here, so every
// look at the output is a window's end; a "turn" is one block written by each source and
// one block taken by the output.
#include <gtest/gtest.h>

#include <vector>

#include "Devices/Common/PreviewRingWriter.h"

using kvdev::PreviewRingWriter;

namespace {

constexpr uint32_t kBlock = 64;

PreviewRingWriter::Shape shape(bool makeUp = false)
{
  PreviewRingWriter::Shape s;
  s.channels = 2;
  s.capacityFrames = 4096;
  s.targetFrames = 32;
  s.hysteresisFrames = 8;
  s.burstFrames = 1024;
  s.windowNs = 0;
  s.makeUpMargin = makeUp;
  return s;
}

std::vector<float> block(float first, uint32_t frames = kBlock)
{
  std::vector<float> b(size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; ++f)
    b[f * 2] = b[f * 2 + 1] = first + float(f);
  return b;
}

} // namespace

TEST(PreviewRingWriter, SourcesAreMixedNotPlayedOneAfterAnother)
{
  PreviewRingWriter w;
  w.start(shape());
  w.write(0, block(1).data(), kBlock);
  w.write(3, block(1000).data(), kBlock);
  EXPECT_EQ(w.readyFrames(), kBlock);
  std::vector<float> out(kBlock * 2);
  EXPECT_EQ(w.mix(out.data(), kBlock, 0), kBlock);
  for (uint32_t f = 0; f < kBlock; ++f)
    ASSERT_EQ(out[f * 2], 1001.f + 2 * float(f)) << f;
  EXPECT_EQ(w.readyFrames(), 0u);

  // A source that is behind does not hold the others up: its block goes out next time.
  w.write(0, block(1).data(), kBlock);
  EXPECT_EQ(w.mix(out.data(), kBlock, 0), kBlock);
  EXPECT_EQ(out[0], 1.f);
  w.write(3, block(1000).data(), kBlock);
  EXPECT_EQ(w.mix(out.data(), kBlock, 0), kBlock);
  EXPECT_EQ(out[0], 1000.f);

  // Out of range, or stopped: dropped.
  w.write(kvdev::kAudioOutputSources, block(1).data(), kBlock);
  EXPECT_EQ(w.readyFrames(), 0u);
  w.stop();
  w.write(0, block(1).data(), kBlock);
  EXPECT_EQ(w.readyFrames(), 0u);
}

// After a late wake-up the producer delivers what it owed at once, and from then on writes
// exactly as fast as the output plays: without the skip the excess would stay queued.
TEST(PreviewRingWriter, AnExcessAfterALateWakeUpIsSkippedBackToTheTarget)
{
  struct Case {
    const char* what;
    size_t outputQueued; // what the output itself holds
    uint32_t lateBlocks;
  } cases[] = {
      {"a driver kept full (tells nothing)", 0, 4},
      {"a server holding a little", 16, 4},
      {"a server holding a little more", 24, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewRingWriter w;
    w.start(shape());
    std::vector<float> out(kBlock * 2);
    auto turn = [&] {
      w.write(0, block(0).data(), kBlock);
      w.mix(out.data(), kBlock, c.outputQueued);
    };
    for (int i = 0; i < 4; ++i)
      turn();
    EXPECT_EQ(w.skippedFrames(), 0u) << "steady: nothing skipped";
    for (uint32_t i = 0; i < c.lateBlocks; ++i)
      w.write(0, block(0).data(), kBlock);
    for (int i = 0; i < 6; ++i)
      turn();
    // What is left after the output's turn plus what it holds is back near the target.
    const size_t queued = w.readyFrames() + c.outputQueued;
    EXPECT_LE(queued, shape().targetFrames + shape().hysteresisFrames);
    EXPECT_GE(w.skippedFrames(), c.lateBlocks * kBlock - shape().targetFrames - c.outputQueued);
    const uint64_t skipped = w.skippedFrames();
    for (int i = 0; i < 4; ++i)
      turn();
    EXPECT_EQ(w.skippedFrames(), skipped) << "back at the target, nothing more is skipped";
  }
}

// A stall far beyond the burst limit: only the newest audio plays, at once.
TEST(PreviewRingWriter, AStallBeyondTheBurstLimitPlaysOnlyTheNewest)
{
  PreviewRingWriter w;
  w.start(shape());
  const uint32_t stalled = 2048;
  w.write(0, block(0, stalled).data(), stalled);
  std::vector<float> out(kBlock * 2);
  w.mix(out.data(), kBlock, 0);
  EXPECT_EQ(out[0], float(stalled - shape().targetFrames));
  EXPECT_EQ(w.skippedFrames(), stalled - shape().targetFrames);
}

// An output that tells its queue and runs short of margin (after an underrun) is given
// silence once, so that the next ones do not follow; one that does not tell is left alone.
TEST(PreviewRingWriter, AShortMarginIsMadeUpWithSilenceWhereTheOutputTellsItsQueue)
{
  for (bool makeUp : {true, false}) {
    SCOPED_TRACE(makeUp);
    PreviewRingWriter w;
    w.start(shape(makeUp));
    std::vector<float> out(kBlock * 2);
    w.write(0, block(5).data(), kBlock);
    w.mix(out.data(), kBlock, 2); // nearly dry
    EXPECT_EQ(w.readyFrames(), makeUp ? shape().targetFrames - 2 : 0u);
    w.write(0, block(5).data(), kBlock);
    EXPECT_EQ(w.mix(out.data(), kBlock, kBlock), kBlock);
    const size_t pad = makeUp ? shape().targetFrames - 2 : 0;
    EXPECT_EQ(out[0], makeUp ? 0.f : 5.f);
    EXPECT_EQ(out[pad * 2], 5.f);
  }
}

// start() empties what an earlier run left.
TEST(PreviewRingWriter, StartForgetsTheLastRun)
{
  PreviewRingWriter w;
  w.start(shape());
  w.write(1, block(1).data(), kBlock);
  w.start(shape());
  EXPECT_EQ(w.readyFrames(), 0u);
  EXPECT_EQ(w.skippedFrames(), 0u);
}

// With a quiet level, an excess is skipped only where the sound is that quiet: a click in
// the piled-up audio is heard (the skip stops at it), the quiet rest is skipped back to the
// target as before. Without one, the same excess is cut from the oldest, click and all.
TEST(PreviewRingWriter, AnExcessIsSkippedOnlyWhereItIsQuiet)
{
  for (const float level : {0.01f, 0.f}) {
    SCOPED_TRACE(level);
    auto s = shape();
    s.quietLevel = level;
    PreviewRingWriter w;
    w.start(s);
    std::vector<float> out(kBlock * 2);
    const std::vector<float> quiet(kBlock * 2, 0.001f);
    std::vector<float> click = quiet;
    click[20 * 2] = click[20 * 2 + 1] = 0.9f; // frame 20 of its block
    bool heard = false;
    auto turn = [&](const std::vector<float>& b) {
      w.write(0, b.data(), kBlock);
      w.mix(out.data(), kBlock, 0);
      for (float x : out)
        heard = heard || x > 0.5f;
    };
    for (int i = 0; i < 4; ++i)
      turn(quiet);
    // A late wake-up: three blocks at once, then the click's block in its turn; the excess
    // owed reaches into the click's block.
    for (int i = 0; i < 3; ++i)
      w.write(0, quiet.data(), kBlock);
    turn(click);
    for (int i = 0; i < 8; ++i)
      turn(quiet);
    EXPECT_GT(w.skippedFrames(), 0u) << "the quiet excess stayed queued";
    EXPECT_LE(w.readyFrames(), s.targetFrames + s.hysteresisFrames);
    EXPECT_EQ(heard, level > 0) << "the click and the skip";
  }
}
