// Adding tracks: the Add Video and Add Audio actions.
#include <QPushButton>
#include <QTableWidget>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "SGVideo.h"

// ---- Add Video ----

void KVController::addVideoTrack()
{
  if (!mGrabber)
    return;
  // One video track at most: a second request is quietly ignored.
  for (auto& chan : mGrabber->channels())
    if (chan->isVideoChannel())
      return;
  mGrabber->stop();
  if (auto video = SGChan::create<SGVideo>(mGrabber.get())) {
    video->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
    mGrabber->preview();
    reloadTable();
    selectLastRow();
    mTableView->setFocus();
    makePreviewWindowForSGVideo(video.get());
    video.reset(); // the grabber's list keeps it
    doChannelSettings();
  } else {
    appkit::runAlertPanel("Kestrova", "Couldn't create a video channel.  Check your video "
                                      "device connections and try again.");
    if (numberOfRowsInTableView() > 0)
      mGrabber->preview();
  }
  if (numberOfRowsInTableView() > 0)
    mRecordPauseButton->setEnabled(true);
}

// ---- end of Add Video ----

// ---- Add Audio ----

namespace {
constexpr float kDefaultPreviewGain = 0.05f;

// The preview device's uid of an audio track; empty when it cannot be read.
std::string previewDeviceUID(const SGAudio& track)
{
  std::string uid;
  readString(track, AUDP, fourcc("uid "), uid);
  return uid;
}
} // namespace

void KVController::addAudioTrack()
{
  if (!mGrabber)
    return;
  mGrabber->stop();
  auto track = SGChan::create<SGAudio>(mGrabber.get());
  float gain = kDefaultPreviewGain;
  if (track) {
    track->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
    const std::string uid = previewDeviceUID(*track);
    if (!uid.empty()) {
      for (auto& chan : mGrabber->channels()) {
        if (chan.get() == track.get() || !chan->isAudioChannel())
          continue;
        auto* other = static_cast<SGAudio*>(chan.get());
        if (previewDeviceUID(*other) == uid) {
          float g;
          if (other->getProperty(AUDP, fourcc("mgan"), 4, &g, nullptr) == 0)
            gain = g;
          break;
        }
      }
    }
    track->setProperty(AUDP, fourcc("mgan"), 4, &gain);
    track.reset(); // the grabber's list keeps it
    reloadTable();
    selectLastRow();
    mTableView->setFocus();
    doChannelSettings();
  } else {
    appkit::runAlertPanel("Kestrova", "Couldn't create an audio channel.  Check your audio "
                                      "device connections and try again.");
  }
  if (numberOfRowsInTableView() > 0) {
    mGrabber->preview();
    mRecordPauseButton->setEnabled(true);
  }
}
