// A track object that someone still holds when a snapshot replaces the setup lets go of its
// platform channel: it answers with statuses and its destruction touches nothing.
#include "RealTracks.h"

using namespace kvtest;

namespace {

class HeldTrack : public RealTracksFixture {};

TEST_F(HeldTrack, OutlivesTheSnapshotThatReplacedIt)
{
  std::shared_ptr<SGAudio> audio = addAudio(*grabber);
  std::shared_ptr<SGVideo> video = addVideo(*grabber);
  ASSERT_TRUE(audio && video);
  const auto snapshot = grabber->settings();
  ASSERT_TRUE(snapshot);

  ASSERT_EQ(grabber->setSettings(*snapshot), 0);
  ASSERT_EQ(grabber->channels().size(), 2u);
  for (auto& c : grabber->channels()) {
    EXPECT_NE(c.get(), audio.get());
    EXPECT_NE(c.get(), video.get());
  }
  // The old objects have no platform channel now.
  EXPECT_EQ(audio->chanComponent(), nullptr);
  EXPECT_EQ(video->chanComponent(), nullptr);
  float gain = 0;
  EXPECT_NE(audio->getProperty(fourcc("audo"), fourcc("mgan"), 4, &gain, nullptr), 0);
  EXPECT_NE(audio->setUsage(3), 0);

  // The new setup is whole and runs; dropping the old objects disposes nothing of it.
  audio.reset();
  video.reset();
  ASSERT_EQ(grabber->channels().size(), 2u);
  SGChannel c = nullptr;
  EXPECT_EQ(SGGetIndChannel(grabber->seqGrabComponent(), 2, &c, nullptr), 0);
  ASSERT_EQ(grabber->preview(), 0);
  EXPECT_EQ(grabber->stop(), 0);
}

} // namespace
