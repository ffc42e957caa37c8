// The record channels box: one strip per record-device channel, stacked 25 points apart in
// a grey container that scrolls; rebuilt only when the channel count changes.
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

#include "AppKit/Alerts.h"
#include "Base/ErrorLog.h"
#include "DeviceChannelStrip.h"
#include "NSOpaqueGrayRulerView.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

namespace {
constexpr float kStripPitch = kDeviceChannelStripPitch;
constexpr float kStripsTopMargin = kDeviceChannelsTopMargin;
constexpr float kStripsVisibleHeight = float(kDeviceChannelsVisibleHeight);
} // namespace

// Brings the strips in line with the record format's channel count. When the count already
// matches, the existing strips are kept and only refreshed, so repeated format notifications cost
// no rebuild.
void SGAudioSettings::updateRecordDeviceChannelsBox(QObject*)
{
  AudioStreamBasicDescription f;
  OSStatus st = mChan->getProperty(AUDR, fourcc("frmt"), sizeof f, &f, nullptr);
  if (st) {
    KV_LOG_ERR("-[SGAudioSettings updateRecordDeviceChannelsBox:]", st);
    appkit::runAlertPanel("kestrova",
                          "Trouble creating channel UI (Error " + std::to_string(long(st)) + ")");
    return;
  }
  const uint32_t n = f.mChannelsPerFrame;
  // Strips there before and a count that differs: the recorded channels changed (another
  // device, another format), not merely the panel opening.
  bool recordedChannelsChanged = false;
  if (mRecDeviceChannelStrips.size() != n && mLayout->recDeviceChannelsScrollView &&
      mLayout->recDeviceChannelsContainerView) {
    // Has to be read before releaseChannelStrips empties the list.
    recordedChannelsChanged = !mRecDeviceChannelStrips.empty();
    const int W = mLayout->recDeviceChannelsScrollView->width();
    const float H = float(n) * kStripPitch + kStripsTopMargin;

    std::vector<int32_t> map;
    // Stays false if the map is empty or unreadable, and then no strip is switched off below.
    bool haveMap = false;
    ByteCount size = 0;
    if (mChan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &size, nullptr) == noErr &&
        size != 0) {
      map.resize(size / 4);
      ByteCount used = 0;
      if (mChan->getProperty(AUDR, fourcc("cmap"), size, map.data(), &used) == noErr) {
        map.resize(used / 4);
        haveMap = true;
      }
    }

    releaseChannelStrips();

    // The container is never shorter than the visible area. With few channels the stack is shorter
    // than that, and the offset C - H below lifts it to the top; with many, C equals H and the
    // stack starts at 0.
    const float C = std::max(H, kStripsVisibleHeight);
    mLayout->recDeviceChannelsContainerView->resize(W, int(C));
    // The top of the container shows (in its y-up terms, the clip origin (0, C - 204)).
    mLayout->recDeviceChannelsScrollView->verticalScrollBar()->setValue(0);

    float y = C - H;
    // Coordinates run upwards, so the last channel is placed first, at the bottom. Inserting at
    // the front then leaves the vector in channel order, strip k at index k. Testing before the
    // decrement lets the unsigned counter stop at 0.
    for (uint32_t k = n; k-- > 0;) {
      auto strip = std::make_shared<DeviceChannelStrip>(this, k);
      QWidget* view = strip->deviceChannelStripView();
      view->setParent(mLayout->recDeviceChannelsContainerView);
      mLayout->recDeviceChannelsContainerView->setFrameOrigin(view, QPoint(0, int(y)));
      view->show();
      // A channel that the map does not name is not recorded, so its strip starts out disabled.
      if (haveMap && std::find(map.begin(), map.end(), int32_t(k)) == map.end())
        strip->setEnabled(false);
      mRecDeviceChannelStrips.insert(mRecDeviceChannelStrips.begin(), std::move(strip));
      y += kStripPitch;
    }
    // Kept so that releaseChannelStrips can disconnect it; otherwise each rebuild would add one
    // more connection.
    mScrollObservation =
        QObject::connect(mLayout->recDeviceChannelsScrollView->verticalScrollBar(),
                         &QScrollBar::valueChanged, mLayout->recDeviceChannelsContainerView,
                         [this] { recDeviceChannelsBoxWasScrolled(nullptr); });
  }
  for (auto& s : mRecDeviceChannelStrips)
    s->updateAllUI();
  // Left to the end, when the new strips stand. Merely opening the panel must not derive the
  // output format again or raise its alert.
  if (recordedChannelsChanged)
    updateOutputFormat();
}

// Used both before a rebuild and by the destructor. Metering is stopped explicitly because the
// strips are shared pointers, and clearing the list need not destroy them.
void SGAudioSettings::releaseChannelStrips()
{
  QObject::disconnect(mScrollObservation);
  for (auto& s : mRecDeviceChannelStrips)
    s->stopMetering();
  mRecDeviceChannelStrips.clear();
  mRecordLevels.invalidate();
}

unsigned SGAudioSettings::enabledChannelsCount() const
{
  unsigned n = 0;
  for (const auto& s : mRecDeviceChannelStrips)
    n += s->isEnabled() ? 1 : 0;
  return n;
}

void SGAudioSettings::recDeviceChannelsBoxWasScrolled(QObject*)
{
  for (auto& s : mRecDeviceChannelStrips)
    s->updateAllUI();
}
