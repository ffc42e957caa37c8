// The channel preview: the track previewed by itself while the panel is open, idled by the
// panel's own timer, which fires only in the modal-panel and event-tracking modes.
#include "AppKit/RunLoop.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"

namespace {
constexpr double kChannelPreviewIdleSeconds = 0.05;
}

void SGAudioSettings::startChannelPreview()
{
  if (!mPreviewTimer) {
    // Coalesced with the strips' level timers (the same interval): one wake-up a tick
    // for the whole panel.
    mPreviewTimer = appkit::Timer::scheduled(
        kChannelPreviewIdleSeconds, kChannelPreviewIdleSeconds, true,
        appkit::kModalPanelRunLoopMode | appkit::kEventTrackingRunLoopMode,
        [this](appkit::Timer& t) { idleTimer(t); }, appkit::Timer::Precision::Coalesced);
  }
  SGChannel c = mChan->chanComponent();
  SGPrepare(c, true, false);
  SGStartPreview(c);
}

void SGAudioSettings::idleTimer(appkit::Timer&) { SGIdle(mChan->chanComponent()); }

void SGAudioSettings::stopChannelPreview()
{
  if (mPreviewTimer) {
    mPreviewTimer->invalidate();
    mPreviewTimer.reset();
  }
  SGChannel c = mChan->chanComponent();
  SGStop(c);
  SGRelease(c);
}
