// Adding tracks: the Add Video and Add Audio actions.
#include <QPushButton>
#include <QTableWidget>

#include "AppKit/Alerts.h"
#include "KVController.h"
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
