/*
 * Builds the main window and the grabber, connects them, and keeps the tracks table in step with
 * the grabber's channel list. The constructor creates and wires everything;
 * applicationDidFinishLaunching must follow to restore the capture path and last settings, fill
 * the table and start the preview. The table keeps no track data of its own: a row number is an
 * index into the grabber's channels, looked up through channelAtRow. Changes to a track stop the
 * grabber, make the change, start the preview again and save the last settings. The recording and
 * paused flags reach the menus through their change signals.
 */
#include "KVController.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>

#include "AppKit/Alerts.h"
#include "AppKit/Places.h"
#include "AppKit/RunLoop.h"
#include "AppKit/System.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"
#include "SGChan.h"
#include "SGVideo.h"

KVController::KVController()
{
  // Movie services 7.0 or later.
  int32_t version = 0;
  // A failed query counts as too old. The limit is the last value below 0x07008000: 0x07007FFF is
  // refused, 0x07008000 passes.
  if (appkit::Gestalt(fourcc("qtim"), &version) != 0 || uint32_t(version) <= 0x07007FFFu) {
    appkit::runAlertPanel("Kestrova", "Please upgrade to QuickTime 7 to run Kestrova");
    mLaunchRefused = true;
    // QCoreApplication::exit does nothing before the event loop runs, so the call is queued for
    // its first turn. Construction carries on meanwhile, and launchRefused() tells the caller what
    // happened.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
  }

  // Tracks found in a settings snapshot get their objects through these.
  SGAudio::registerTrackMaker();
  // Wraps an existing video channel in an SGVideo; the result is passed on as the base type that
  // the grabber's list holds.
  SeqGrab::registerTrackMaker(VideoMediaType, [](SeqGrab* g, SGChannel c) {
    return std::shared_ptr<SGChan>(SGChan::create<SGVideo>(g, c));
  });
  mGrabber = SeqGrab::create();
  if (mGrabber) {
    mGrabber->setDelegate(this);
    mGrabber->setIdleFrequency(50);
    auto& center = appkit::NotificationCenter::defaultCenter();
    // This callback and the next capture a bare this, so their tokens must be reset before the
    // controller's members go; the destructor does that first.
    mAddedObserver =
        appkit::ObserverToken(center,
                              center.addObserver(SeqGrabChannelAddedNotification, mGrabber.get(),
                                                 [this](const appkit::Notification& n) {
                                                   seqGrabChannelAdded(n);
                                                 }));
    mRemovedObserver =
        appkit::ObserverToken(center,
                              center.addObserver(SeqGrabChannelRemovedNotification, mGrabber.get(),
                                                 [this](const appkit::Notification& n) {
                                                   seqGrabChannelRemoved(n);
                                                 }));
    // A handle for callbacks that may run late. They hold a weak_ptr to it, and once the
    // destructor has reset mSelf, lock() returns null and they do nothing. The pointer inside does
    // not own the controller.
    mSelf = std::make_shared<KVController*>(this);
    mDeviceObserver =
        appkit::ObserverToken(center,
                              center.addObserver(SGAudioRecordDeviceDiedNotification, nullptr,
                                                 [self = std::weak_ptr<KVController*>(mSelf)](
                                                     const appkit::Notification&) {
                                                   // The notification may arrive on another thread,
                                                   // while the table may be touched on the main thread
                                                   // only. The lock is taken there too, where the
                                                   // controller is also destroyed, so it cannot go away
                                                   // between the lock and the refresh.
                                                   appkit::performOnMainThread(
                                                       [self] {
                                                         if (auto c = self.lock())
                                                           (*c)->refreshTrackSummaries();
                                                       },
                                                       appkit::kCommonRunLoopModes);
                                                 }));
    // A camera that goes or comes back: its row says so.
    mVideoDeviceObserver =
        SGAddVideoDeviceObserver([self = std::weak_ptr<KVController*>(mSelf)](const std::string&) {
          appkit::performOnMainThread(
              [self] {
                if (auto c = self.lock())
                  (*c)->refreshTrackSummaries();
              },
              appkit::kCommonRunLoopModes);
        });
  }
  mVideoPreviewFrameRate = 0;
  setIsRecording(false);
  setIsPaused(false);

  // The main interface.
  mMainWindow = new appkit::MainWindowLayout;
  // These pointers are shortcuts to widgets that belong to the window; they are valid only as long
  // as mMainWindow is.
  mCaptureToField = mMainWindow->captureToField;
  mBrowseButton = mMainWindow->browseButton;
  mTableView = mMainWindow->tableView;
  mAddVideoButton = mMainWindow->addVideoButton;
  mAddAudioButton = mMainWindow->addAudioButton;
  mRecordPauseButton = mMainWindow->recordPauseButton;
  mStopButton = mMainWindow->stopButton;
  mVideoBox = mMainWindow->videoBox;
  mPreviewQualityPopUp = mMainWindow->previewQualityPopUp;
  mAboutPanel = mMainWindow->aboutPanel;
  // Needs the window and mAboutPanel, so it comes after the pointers are set; the connect methods
  // likewise use the buttons and the table.
  awakeFromNib();
  connectActions();
  connectVideoActions();
}

// The order matters: first the timer and the observers, so that nothing calls back into a
// controller being taken apart, then the grabber with its tracks, and the window last.
KVController::~KVController()
{
  if (mStatusTimer)
    mStatusTimer->invalidate();
  mAddedObserver.reset();
  mRemovedObserver.reset();
  mDeviceObserver.reset();
  if (mVideoDeviceObserver)
    SGRemoveVideoDeviceObserver(mVideoDeviceObserver);
  mSelf.reset();
  // Tracks own views that live in the window: the grabber goes first.
  mGrabber.reset();
  // The QPointer is null if the window has already been destroyed, and deleting null does nothing.
  delete mMainWindow.data();
}

// Gives the main window and the About panel the application's own window colour, leaving the other
// roles of their palettes as they are.
void KVController::awakeFromNib()
{
  const QColor frame = QApplication::palette().color(QPalette::Window);
  for (QWidget* w :
       {static_cast<QWidget*>(mMainWindow.data()), static_cast<QWidget*>(mAboutPanel)}) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, frame);
    w->setPalette(p);
  }
}

void KVController::connectActions()
{
  auto* w = mMainWindow.data();
  QAction* quit = w->fileMenu->addAction("Quit");
  quit->setShortcut(QKeySequence::Quit);
  // validateMenus skips items with this property. Without it Quit would be disabled during a take,
  // like the rest of the File menu, and the question about stopping could not be reached from
  // there.
  quit->setProperty("kvNotValidated", true);
  w->quitItem = quit;
  connect(quit, &QAction::triggered, this, [this] { requestQuit(); });
  // Closing the window quits too, after the same question during a take.
  w->shouldClose = [this] { return applicationShouldTerminate(); };
  connect(w, &appkit::MainWindowLayout::closeRequested, qApp, &QCoreApplication::quit);

  connect(w->helpItem, &QAction::triggered, this, [this] { displayHelp(); });
  connect(w->aboutItem, &QAction::triggered, this, [this] { showAboutPanel(); });
  connect(mAddAudioButton, &QPushButton::clicked, this, [this] { addAudioTrack(); });

  // Checked when a menu opens and also on each change of state: a shortcut works without its menu
  // being opened, so the enabled state has to be right beforehand.
  for (QMenu* menu : {w->fileMenu, w->editMenu, w->videoMenu, w->helpMenu})
    connect(menu, &QMenu::aboutToShow, this, [this] { validateMenus(); });
  connect(this, &KVController::isRecordingChanged, this, [this] { validateMenus(); });
  connect(this, &KVController::isPausedChanged, this, [this] { validateMenus(); });
  connectRecordingActions();

  connectSettingsActions();

  if (!mGrabber) {
    // Without a grabber nothing can be captured; the window stays up to say so.
    mAddVideoButton->setEnabled(false);
    mAddAudioButton->setEnabled(false);
  }
}

// Emits only on a real change, so setting the same value again does not validate the menus another
// time. The flag is stored before the signal, as the slots read it.
void KVController::setIsRecording(bool v)
{
  if (mIsRecording == v)
    return;
  mIsRecording = v;
  emit isRecordingChanged(v);
}

void KVController::setIsPaused(bool v)
{
  if (mIsPaused == v)
    return;
  mIsPaused = v;
  emit isPausedChanged(v);
}

// The second half of the start, to be called once after construction. The path comes first, then
// the font, the last settings and the table, and only then the preview, so that it starts with the
// restored tracks.
void KVController::applicationDidFinishLaunching()
{
  // Centre the window and bring it to the front.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = mMainWindow->frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    mMainWindow->move(r.topLeft());
  }
  mMainWindow->show();
  mMainWindow->raise();
  mMainWindow->activateWindow();

  restoreSavePathAndAddendum();
  if (mOriginalSavePath.empty()) {
    // "~/Desktop/KV capture.mov" where there is a desktop folder; else in the videos or
    // the home folder.
    const QString path = QString::fromStdString(appkit::defaultCaptureFolder()) + "/KV capture.mov";
    // The field and mOriginalSavePath are set together, with take number 0, so that
    // setPathAddendum below starts from a consistent state.
    mCaptureToField->setText(path);
    mOriginalSavePath = path.toStdString();
    mFileAddendumNumber = 0;
  }
  mHasRecorded = true;
  setPathAddendum();

  QFont small = QApplication::font();
  // Two points smaller, but never below 6: 13 becomes 11, and 7 becomes 6. A font sized in pixels
  // reports -1 points and also ends at 6.
  small.setPointSizeF(std::max(6.0, small.pointSizeF() - 2.0));
  // reloadTable reads the font back from this property for its row buttons. It has to be set
  // before the last settings are loaded, since an added track rebuilds the table at once.
  mTableView->setProperty("kvControlFont", small);

  // Recording needs at least one track; the button is enabled below if the restored settings
  // brought any.
  mRecordPauseButton->setEnabled(false);

  loadLastSettings();

  reloadTable();
  if (numberOfRowsInTableView() > 0)
    selectLastRow();
  mTableView->setFocus();

  if (mGrabber)
    mGrabber->preview();
  if (numberOfRowsInTableView() > 0)
    mRecordPauseButton->setEnabled(true);
  startStatusLine();
  finishCutShortTakes();
}

// The path and take number are stored before a running take is stopped.
void KVController::applicationWillTerminate()
{
  storeSavePathAndAddendum();
  // A take still running ends properly; with none there is nothing to stop (and no beep).
  if (mGrabber && mGrabber->isRecording())
    stop();
}

// Without a take there is no question and the answer is yes. During one, the result is the user's
// choice; the take itself is ended later, in applicationWillTerminate.
bool KVController::applicationShouldTerminate()
{
  if (!mGrabber || !mGrabber->isRecording())
    return true;
  return appkit::runQuestionPanel("Kestrova", "Stop recording and quit?", "Stop and Quit",
                                  "Cancel");
}

void KVController::requestQuit()
{
  // The one way out is the window's closing: it asks during a take and then quits. Asking
  // here as well asked twice, as quitting closes the windows, this one included.
  if (mMainWindow)
    mMainWindow->close();
  else
    QCoreApplication::quit();
}

// ---- table ----

int KVController::numberOfRowsInTableView() const
{
  // Without a grabber the table is simply empty, which lets callers use the count without a check
  // of their own.
  return mGrabber ? int(mGrabber->channels().size()) : 0;
}

// Any row outside the list gives null, including the -1 that mClickedRow holds between clicks. The
// returned pointer shares ownership, so the track stays alive while a caller works on it, even if
// it leaves the list.
std::shared_ptr<SGChan> KVController::channelAtRow(int row) const
{
  if (!mGrabber || row < 0 || row >= numberOfRowsInTableView())
    return nullptr;
  return mGrabber->channels()[size_t(row)];
}

std::string KVController::tableObjectValue(const std::string& column, int row) const
{
  auto chan = channelAtRow(row);
  if (!chan)
    return {};
  if (column == "Type")
    return chan->isAudioChannel() ? "Audio" : "Video";
  if (column == "Summary")
    return chan->summaryString();
  return {};
}

// Rebuilds all rows, buttons included. It must run after every change to the channel list, because
// each button remembers its row number: with three tracks, removing row 0 moves the others to rows
// 0 and 1, and old buttons would act on the wrong track.
void KVController::reloadTable()
{
  const int rows = numberOfRowsInTableView();
  const QFont small = mTableView->property("kvControlFont").value<QFont>();
  mTableView->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < 2; ++col) {
      auto* item = new QTableWidgetItem(
          QString::fromStdString(tableObjectValue(appkit::kTrackColumns[col], row)));
      // With the flag cleared, a double click opens no text editor in the cell and serves only to
      // bring up the preview.
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      mTableView->setItem(row, col, item);
    }
    auto* settings = new QPushButton("Settings…");
    auto* remove = new QPushButton("Remove");
    settings->setFont(small);
    remove->setFont(small);
    connect(settings, &QPushButton::clicked, this, [this, row] {
      // doChannelSettings works on the selected row, so the button's row is selected first.
      mTableView->selectRow(row);
      doChannelSettings();
    });
    connect(remove, &QPushButton::clicked, this, [this, row] {
      // removeChannel takes its row from this member, which is set only for the length of the
      // call; afterwards -1 again means no row.
      mClickedRow = row;
      removeChannel();
      mClickedRow = -1;
    });
    mTableView->setCellWidget(row, 2, settings);
    mTableView->setCellWidget(row, 3, remove);
  }
}

// Touches only the text of the Summary column, so the selection and the row buttons survive,
// unlike in reloadTable. The smaller of the two counts is used because the channel list may have
// changed before the table was rebuilt.
void KVController::refreshTrackSummaries()
{
  const int rows = std::min(numberOfRowsInTableView(), mTableView->rowCount());
  for (int row = 0; row < rows; ++row)
    if (QTableWidgetItem* item = mTableView->item(row, 1)) {
      const QString text = QString::fromStdString(tableObjectValue("Summary", row));
      if (item->text() != text)
        item->setText(text);
    }
}

// New tracks are added at the end of the list, so this selects the track just added. An empty
// table is left alone.
void KVController::selectLastRow()
{
  const int rows = numberOfRowsInTableView();
  if (rows > 0) {
    mTableView->clearSelection();
    mTableView->selectRow(rows - 1);
  }
}

void KVController::doChannelSettings()
{
  const auto selected = mTableView->selectionModel()->selectedRows();
  if (selected.isEmpty() || !mGrabber)
    return;
  auto chan = channelAtRow(selected.first().row());
  if (!chan)
    return;
  // The dialog runs with the grabber stopped. The preview restarts and the settings are saved
  // whatever the user did in the dialog, as no result is asked for.
  mGrabber->stop();
  chan->showSettingsDialog();
  // The dialog may have chosen another device: the row says so, its controls kept (the
  // clicked button is still on the stack).
  refreshTrackSummaries();
  mGrabber->preview();
  saveLastSettings();
}

// Acts on mClickedRow, not on the selection, so it does nothing unless a Remove button has set the
// row.
void KVController::removeChannel()
{
  auto chan = channelAtRow(mClickedRow);
  if (!chan)
    return;
  mGrabber->stop();
  // The local reference keeps the track alive through the removal, so the grabber can still work
  // with it.
  mGrabber->removeChannel(chan.get());
  chan.reset(); // the list held the other reference: the track goes now
  if (numberOfRowsInTableView() > 0) {
    mRecordPauseButton->setEnabled(true);
    mGrabber->preview();
  } else {
    // With the last track gone there is nothing to record or preview, and the grabber stays
    // stopped.
    mRecordPauseButton->setEnabled(false);
  }
  reloadTable();
  saveLastSettings();
}

// ---- channel notifications ----

void KVController::seqGrabChannelAdded(const appkit::Notification& note)
{
  // Only the controller's own grabber counts; a notification from another sender is ignored.
  if (!mGrabber || note.object != mGrabber.get())
    return;
  auto* chan = note.info<std::shared_ptr<SGChan>>(SeqGrabChannelKey);
  if (!chan || !*chan)
    return;
  // The cast gives null for an audio track, which has no picture to place. Tracks that come from
  // restored settings get their place in the video box here as well.
  if (auto video = std::dynamic_pointer_cast<SGVideo>(*chan))
    makePreviewWindowForSGVideo(video.get());
  reloadTable();
  selectLastRow();
}

void KVController::seqGrabChannelRemoved(const appkit::Notification& note)
{
  if (!mGrabber || note.object != mGrabber.get())
    return;
  auto* chan = note.info<std::shared_ptr<SGChan>>(SeqGrabChannelKey);
  if (!chan || !*chan)
    return;
  reloadTable();
  // The rebuilt table may have fewer rows than before, so the selection moves to the last one that
  // is left.
  if (numberOfRowsInTableView() > 0)
    selectLastRow();
}

// ---- menus ----

bool KVController::validateMenuItem(QAction* item) const
{
  // Paused counts as a running take here. During one, items that stop the grabber are refused
  // first, then everything in Edit, File and Help; what is left, such as "30 fps" in the Video
  // menu, stays enabled.
  if (!mIsRecording && !mIsPaused)
    return true;
  const QString menu = item->property("kvMenuTitle").toString();
  // An item that would stop the grabber would end the take.
  if (item->property(kStopsGrabberProperty).toBool())
    return false;
  return !(menu == "Edit" || menu == "File" || menu == "Help");
}

void KVController::validateMenus()
{
  auto* w = mMainWindow.data();
  for (QMenu* menu : {w->fileMenu, w->editMenu, w->videoMenu, w->helpMenu}) {
    for (QAction* item : menu->actions()) {
      if (item->isSeparator() || item->property("kvNotValidated").toBool())
        continue;
      // validateMenuItem decides by this title, so it must be written before the call in the next
      // line.
      item->setProperty("kvMenuTitle", menu->title());
      item->setEnabled(validateMenuItem(item));
    }
  }
}

void KVController::displayHelp()
{
  sysLog("display Guide");
  const std::string path = appkit::bundleResourcePath("Kestrova Users Guide", "pdf");
  // A missing guide ends here with the folder it belongs in; helpFailed is emitted only below,
  // when the file exists but could not be opened.
  if (path.empty()) {
    KV_LOG_ERR("-[KVController displayHelp:]", fnfErr);
    appkit::runAlertPanel("Kestrova", "The users guide is not installed. It belongs in “" +
                                          appkit::bundleResourceFolder() +
                                          "”, named “Kestrova Users Guide.pdf”.");
    return;
  }
  // The callback has its own copy of the path, so its message does not depend on this method still
  // running.
  appkit::openWithDefaultApplication(path, [this, path](bool opened) {
    if (opened)
      return;
    KV_LOG_ERR("-[KVController displayHelp:]", couldntGetRequiredComponent);
    appkit::runAlertPanel("Kestrova", "The users guide could not be opened: no program to show "
                                      "PDF files was found. The guide is “" +
                                          path + "”.");
    emit helpFailed();
  });
}

void KVController::showAboutPanel()
{
  mAboutPanel->show();
  // Showing a panel that is already visible changes nothing, so it is also raised in case another
  // window covers it.
  mAboutPanel->raise();
}
