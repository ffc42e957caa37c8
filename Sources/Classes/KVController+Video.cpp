// Video preview placement and the preview options of the Video menu.
#include <QAction>
#include <QActionGroup>
#include <QFrame>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "KVController.h"
#include "SGVideo.h"
#include "SampleCIView.h"

namespace {
// Frame-rate item titles begin with the rate; quality items carry the quality as tag.
const char* const kFrameRateTitles[] = {"Device Native", "30 fps", "25 fps", "15 fps",
                                        "10 fps",        "5 fps",  "1 fps"};
// The tag is stored on the menu item and later handed unchanged to setPreviewQuality; the 512
// entry is the one checked at launch.
struct QualityItem {
  const char* title;
  uint32_t tag;
};
constexpr QualityItem kQualityItems[] = {{"Low Preview Quality", 256},
                                         {"Normal Preview Quality", 512},
                                         {"High Preview Quality", 768}};

// Both groups share the Video menu, so each item carries "rate" or "quality" under this property,
// and the two item lists are filtered by it.
constexpr const char* kGroupProperty = "kvVideoMenuGroup";
constexpr const char* kTagProperty = "kvTag";

// Keeps one group exclusive by hand. A click toggles a checkable item before triggered is emitted,
// so clicking the item that is already checked would clear it; setting every item again puts the
// mark back.
void checkOnly(QAction* chosen, const QList<QAction*>& items)
{
  for (QAction* a : items)
    a->setChecked(a == chosen);
}
} // namespace

void KVController::connectVideoActions()
{
  QMenu* menu = mMainWindow->videoMenu;
  menu->addSection("Preview Frame Rate");
  for (const char* title : kFrameRateTitles) {
    QAction* a = menu->addAction(title);
    a->setCheckable(true);
    // Matches the rate of 0 that the constructor puts in mVideoPreviewFrameRate.
    a->setChecked(QString(title) == "Device Native");
    a->setProperty(kGroupProperty, "rate");
    connect(a, &QAction::triggered, this, [this, a] { setVideoPreviewFrameRate(a); });
  }
  menu->addSection("Preview Quality");
  for (const auto& q : kQualityItems) {
    QAction* a = menu->addAction(q.title);
    a->setCheckable(true);
    a->setChecked(q.tag == 512);
    a->setProperty(kGroupProperty, "quality");
    a->setProperty(kTagProperty, q.tag);
    // Changing the quality stops the grabber, so validateMenuItem disables these items while
    // recording or paused. The frame-rate items lack the mark and stay usable.
    a->setProperty(kStopsGrabberProperty, true);
    connect(a, &QAction::triggered, this, [this, a] { setVideoPreviewQuality(a); });
  }
  connect(mAddVideoButton, &QPushButton::clicked, this, [this] { addVideoTrack(); });
  // Columns 0 and 1 have names in kTrackColumns; columns 2 and 3 hold the row's buttons and pass
  // an empty name.
  connect(mTableView, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
    tableShouldEditTableColumn(column >= 0 && column < 2 ? appkit::kTrackColumns[column] : "", row);
  });
}

QList<QAction*> KVController::frameRateItems() const
{
  QList<QAction*> out;
  for (QAction* a : mMainWindow->videoMenu->actions())
    if (a->property(kGroupProperty).toString() == "rate")
      out.push_back(a);
  return out;
}

QList<QAction*> KVController::previewQualityItems() const
{
  QList<QAction*> out;
  for (QAction* a : mMainWindow->videoMenu->actions())
    if (a->property(kGroupProperty).toString() == "quality")
      out.push_back(a);
  return out;
}

// May be called repeatedly for one track: the box gets its layout once, and a view already inside
// the box is only shown again.
void KVController::makePreviewWindowForSGVideo(SGVideo* video)
{
  if (!video || !video->previewView() || !mVideoBox)
    return;
  SampleCIView* view = video->previewView();
  if (!mVideoBox->layout()) {
    auto* layout = new QVBoxLayout(mVideoBox);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  if (view->parentWidget() != mVideoBox)
    mVideoBox->layout()->addWidget(view);
  view->show();
}

// Uses the double click as a command instead of an edit: on a video row it brings the preview's
// window forward, or places the view in the video box if it has no window yet. The column is not
// looked at.
bool KVController::tableShouldEditTableColumn(const std::string&, int row)
{
  auto chan = channelAtRow(row);
  if (!chan || !chan->isVideoChannel())
    return false;
  auto video = std::dynamic_pointer_cast<SGVideo>(chan);
  if (!video || !video->previewView())
    return false;
  if (QWidget* window = video->previewView()->hostWindow()) {
    window->raise();
    window->activateWindow();
  } else {
    makePreviewWindowForSGVideo(video.get());
  }
  return false;
}

// The rate comes from the item's title, with 0 standing for "Device Native". It is remembered even
// without a grabber, and applied to the present video tracks without stopping the preview.
void KVController::setVideoPreviewFrameRate(QAction* item)
{
  if (!item)
    return;
  const QString title = item->text();
  float rate = 0;
  if (title != "Device Native") {
    // The title's leading number.
    QString number;
    // Reads up to the first character that is neither digit nor dot: "15 fps" ends at the space,
    // leaves "15" and gives 15.0. A new title must therefore start with its number.
    for (QChar c : title.trimmed()) {
      if (!(c.isDigit() || c == '.'))
        break;
      number += c;
    }
    rate = number.toFloat();
  }
  mVideoPreviewFrameRate = rate;
  if (mGrabber)
    for (auto& chan : mGrabber->channels())
      if (chan->isVideoChannel())
        if (auto video = std::dynamic_pointer_cast<SGVideo>(chan))
          video->setDesiredPreviewFrameRate(rate);
  checkOnly(item, frameRateItems());
}

void KVController::setVideoPreviewQuality(QAction* item)
{
  if (!item || !mGrabber)
    return;
  // Stopping the grabber now would end the take (the item is disabled then, too).
  if (mGrabber->isRecording())
    return;
  const uint32_t quality = item->property(kTagProperty).toUInt();
  // The quality is changed only while the grabber is stopped; the preview starts again below, but
  // only if there are tracks to show.
  mGrabber->stop();
  for (auto& chan : mGrabber->channels())
    if (chan->isVideoChannel())
      if (auto video = std::dynamic_pointer_cast<SGVideo>(chan))
        video->setPreviewQuality(quality);
  checkOnly(item, previewQualityItems());
  if (!mGrabber->channels().empty())
    mGrabber->preview();
}

int32_t KVController::numVideoChannels() const
{
  int32_t n = 0;
  if (mGrabber)
    for (auto& chan : mGrabber->channels())
      n += chan->isVideoChannel() ? 1 : 0;
  return n;
}
