// The audio settings panel: creation and release, opening and closing, the refresh groups,
// the property-setting wrapper and the track's notifications.
#include "SGAudioSettings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "AppKit/Alerts.h"
#include "AppKit/FloatSlider.h"
#include "AppKit/PopUpButton.h"
#include "AppKit/RunLoop.h"
#include "AppKit/System.h"
#include "Base/ErrorLog.h"
#include "NSOpaqueGrayRulerView.h"
#include "SGAudio.h"
#include "SGAudioSettingsLayout.h"
#include "SeqGrab.h"
#include "Base/ThreadCheck.h"

namespace {
// While the panel is up the run loop is in one of these two modes, so work queued for the main
// thread must name them to be delivered before the panel closes.
constexpr appkit::RunLoopModes kPanelModes =
    appkit::kModalPanelRunLoopMode | appkit::kEventTrackingRunLoopMode;

// Vertical scroller when needed, none across: the boxes stack their views top to bottom.
void setUpScrollView(QScrollArea* scroll)
{
  if (!scroll)
    return;
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The container keeps the size the code gives it; if the scroll area resized it, the height
  // computed in updateRecordDeviceChannelsBox would be lost and the strips could not scroll.
  scroll->setWidgetResizable(false);
}

// The panel's own alerts.
void alert(const std::string& message) { appkit::runAlertPanel("kestrova", message); }
} // namespace

// ---- creation and release ----

SGAudioSettings::SGAudioSettings(SGAudio* chan)
    : mChan(chan), mSelf(std::make_shared<SGAudioSettings*>(this))
{
}

// Builds a panel that is wired but not yet filled: the controls get their values in showPanel.
// Returns null for a null track. The panel keeps a plain pointer to the track, which must
// therefore outlive it.
std::unique_ptr<SGAudioSettings> SGAudioSettings::initWithSGChan(SGAudio* chan)
{
  KV_ASSERT_MAIN_THREAD();
  if (!chan)
    return nullptr;
  std::unique_ptr<SGAudioSettings> s(new SGAudioSettings(chan));
  auto* l = new SGAudioSettingsLayout;
  // The layout has to be stored before connectActions, which reads its widgets from mLayout.
  s->mLayout.reset(l);
  s->connectActions();

  // The strips box: its container as big as the scroll view, as its document view.
  setUpScrollView(l->recDeviceChannelsScrollView);
  if (l->recDeviceChannelsContainerView) {
    const QSize size = l->recDeviceChannelsScrollView
                           ? l->recDeviceChannelsScrollView->viewport()->size()
                           : QSize(0, 0);
    l->recDeviceChannelsContainerView->resize(size);
    if (l->recDeviceChannelsScrollView)
      l->recDeviceChannelsScrollView->setWidget(l->recDeviceChannelsContainerView);
  }
  setUpScrollView(l->fxScrollView);

  // The effects sheet needs the system services of 10.4 and later.
  int32_t version = 0;
  // The version is binary-coded decimal, so 10.3.9 reads 0x1039 and is refused, while 10.4 reads
  // 0x1040 and passes. A failed query counts as too old.
  if (appkit::Gestalt(fourcc("sysv"), &version) != 0 || version <= 0x103F) {
    if (l->fxPanelButton)
      l->fxPanelButton->setEnabled(false);
  } else if (l->fxContainerView && l->fxScrollView) {
    l->fxContainerView->resize(l->fxScrollView->viewport()->size());
    l->fxScrollView->setWidget(l->fxContainerView);
  }
  return s;
}

// Ties each control to its action. The signals used for menus and buttons, activated and clicked,
// are sent for user input and not when code changes the selection or check state, so the refresh
// methods can fill the controls without setting off the actions.
void SGAudioSettings::connectActions()
{
  auto* l = mLayout.get();
  auto menu = [this](QComboBox* popUp, void (SGAudioSettings::*action)(QComboBox*)) {
    QObject::connect(popUp, &QComboBox::activated, popUp,
                     [this, popUp, action](int) { (this->*action)(popUp); });
  };
  auto button = [this](QAbstractButton* b, void (SGAudioSettings::*action)(QObject*)) {
    QObject::connect(b, &QAbstractButton::clicked, b, [this, b, action] { (this->*action)(b); });
  };
  QObject::connect(l->okButton, &QPushButton::clicked, l, [this, l] { closePanel(l->okButton); });
  QObject::connect(l->cancelButton, &QPushButton::clicked, l,
                   [this, l] { closePanel(l->cancelButton); });
  // A cancel request from the window is passed on with the Cancel button as sender, because
  // closePanel tells the two ways of closing apart by the sender.
  QObject::connect(l, &SGAudioSettingsLayout::cancelRequested, l,
                   [this, l] { closePanel(l->cancelButton); });
  menu(l->recDevicesPopUp, &SGAudioSettings::selectRecordDevice);
  menu(l->recDeviceInputsPopUp, &SGAudioSettings::selectRecordInput);
  menu(l->recDeviceFormatPopUp, &SGAudioSettings::selectRecordDeviceFormat);
  menu(l->prevDevicesPopUp, &SGAudioSettings::selectPreviewDevice);
  menu(l->prevDeviceOutputsPopUp, &SGAudioSettings::selectPreviewOutput);
  menu(l->prevDeviceFormatPopUp, &SGAudioSettings::selectPreviewDeviceFormat);
  QObject::connect(l->previewFlagsPopUp, &QComboBox::activated, l,
                   [this, l](int) { setPreviewFlags(l->previewFlagsPopUp); });
  QObject::connect(l->recMasterGainSlider, &appkit::FloatSlider::valueChangedByUser, l,
                   [this, l](float) { setRecordMasterGain(l->recMasterGainSlider); });
  QObject::connect(l->prevMasterGainSlider, &appkit::FloatSlider::valueChangedByUser, l,
                   [this, l](float) { setPreviewMasterGain(l->prevMasterGainSlider); });
  button(l->useHardwareGainButton, &SGAudioSettings::toggleUseHardwareGainControls);
  button(l->hardPlaythruEnabledButton, &SGAudioSettings::toggleHardwarePlaythru);
  button(l->previewWhileRecordingButton, &SGAudioSettings::togglePlayWhileRecording);
  button(l->outputFormatButton, &SGAudioSettings::selectOutputFormat);
  button(l->fxPanelButton, &SGAudioSettings::showFXPanel);
  button(l->removeFXButton, &SGAudioSettings::removeFXUnit);
  button(l->fxCloseButton, &SGAudioSettings::closeFXPanel);
  menu(l->addFXButton, &SGAudioSettings::addFXUnit);
  QObject::connect(l->fxPanel, &QDialog::finished, l,
                   [this](int code) { fxSheetDidEnd(code, nullptr); });
}

// Notifications end first, so that no new refresh is queued while the rest is taken down. The
// preview and the strips both use the track and are stopped while this object is still whole.
SGAudioSettings::~SGAudioSettings()
{
  registerForNotifications(false);
  mSelf.reset(); // refreshes still queued for the main thread now do nothing
  stopChannelPreview();
  releaseChannelStrips();
  DisposeHandle(mSavedSettings);
  mSavedSettings = nullptr;
}

// Each run creates a panel for one showing: showPanel blocks until the panel is closed, and the
// panel is destroyed when the runner returns.
void SGAudioSettings::installAsSettingsPanel()
{
  SGAudio::setSettingsPanelRunner([](SGAudio& track) {
    if (auto panel = initWithSGChan(&track))
      panel->showPanel(nullptr);
  });
}

// ---- opening and closing ----

void SGAudioSettings::showPanel(QObject*)
{
  // Runs the whole life of the panel: halts the grabber, saves the track's settings, shows the
  // window modally, then puts the meters and the grabber back. The clean-up after runModal relies
  // on closePanel having already stopped the preview and dealt with the saved settings.
  KV_ASSERT_MAIN_THREAD();
  SeqGrab* grabber = mChan->grabber();
  if (grabber) {
    // The three states are read before stop(), which would otherwise wipe out what has to be
    // resumed at the end.
    mGrabberWasRecording = grabber->isRecording();
    mGrabberWasPreviewing = grabber->isPreviewing();
    mGrabberWasPaused = grabber->isPaused();
    grabber->stop();
  }

  // The snapshot that Cancel writes back. On success mSavedSettings owns the handle until
  // closePanel or the destructor disposes of it.
  Handle saved = nullptr;
  if (mChan->getProperty(AUDO, fourcc("setu"), kAudioObjectRefSize, &saved, nullptr) == 0)
    mSavedSettings = saved;
  else
    DisposeHandle(saved);

  // Meters on while the panel is open; a flag whose read failed is left as it is.
  const uint8_t on = 1;
  // These hold the flags as they were before opening. A value of 1 also stands for a failed read,
  // so that the restoring code below leaves that flag alone.
  uint8_t recMeter = 1, chanMeter = 1;
  if (mChan->getProperty(AUDR, fourcc("lmet"), 1, &recMeter, nullptr) != 0)
    recMeter = 1;
  else if (recMeter != 1)
    setSGAudioProperty(AUDR, fourcc("lmet"), 1, &on);
  if (mChan->getProperty(AUDO, fourcc("lmet"), 1, &chanMeter, nullptr) != 0)
    chanMeter = 1;
  else if (chanMeter != 1)
    setSGAudioProperty(AUDO, fourcc("lmet"), 1, &on);

  // Channels are numbered from 1 in the title; 0 remains when there is no grabber or the track is
  // not in its list.
  int number = 0;
  if (grabber) {
    auto& chans = grabber->channels();
    for (size_t i = 0; i < chans.size(); ++i)
      if (chans[i].get() == mChan)
        number = int(i + 1);
  }
  char title[64];
  std::snprintf(title, sizeof title, "Audio Settings (Channel %d)", number);
  mLayout->setWindowTitle(QString::fromUtf8(title));

  // The controls are filled before the observer is registered, so notifications sent during the
  // filling queue no second refresh.
  updateAllControls(nullptr);
  startChannelPreview();
  registerForNotifications(true);

  // Blocks here until closePanel calls done().
  appkit::runModal(*mLayout);

  mLayout->hide();
  registerForNotifications(false);

  // Comes after any restore made by Cancel, so the meter flags end at their earlier values
  // whichever button closed the panel.
  if (recMeter != 1)
    setSGAudioProperty(AUDR, fourcc("lmet"), 1, &recMeter);
  if (chanMeter != 1)
    setSGAudioProperty(AUDO, fourcc("lmet"), 1, &chanMeter);

  // Recording wins if both flags were set, and the pause is applied last because it needs a
  // running grabber to act on.
  if (grabber) {
    if (mGrabberWasRecording)
      grabber->record();
    else if (mGrabberWasPreviewing)
      grabber->preview();
    if (mGrabberWasPaused)
      grabber->pause();
  }
}

// Closes the panel for OK and Cancel alike; only Cancel writes the saved settings back. The
// preview stops first, since the track can refuse changes while previewing.
void SGAudioSettings::closePanel(const QAbstractButton* sender)
{
  KV_ASSERT_MAIN_THREAD();
  stopChannelPreview();
  // Cancel is recognised by the button's visible text, so renaming or translating that label would
  // turn Cancel into OK. A null sender also keeps the changes.
  if (sender && sender->text() == QStringLiteral("Cancel") && mSavedSettings) {
    Handle slot = mSavedSettings;
    if (OSStatus err = setSGAudioProperty(AUDO, fourcc("setu"), kAudioObjectRefSize, &slot)) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "Trouble restoring settings after cancel (%ld)", long(err));
      alert(msg);
    }
  }
  // Disposed of on both paths, and cleared so that the destructor does not dispose of the same
  // handle again.
  DisposeHandle(mSavedSettings);
  mSavedSettings = nullptr;
  // Ends the modal loop in showPanel. The code is 0 for both buttons, so it does not tell them
  // apart.
  mLayout->done(0);
}

// ---- refresh groups ----

void SGAudioSettings::updateAllControls(QObject* sender)
{
  KV_ASSERT_MAIN_THREAD();
  updateRecordDeviceControls(sender);
  updatePreviewDeviceControls(sender);
  updateOutputControls(sender);
}

// Goes from the device down to its channels. The strips box comes last and may itself call
// updateOutputFormat if the channel count has changed.
void SGAudioSettings::updateRecordDeviceControls(QObject*)
{
  updateRecordDevicesPopUp(nullptr);
  updateRecordDeviceInputPopUp(nullptr);
  updateRecordDeviceFormatPopUp(nullptr);
  updateUseHardwareGainControls(nullptr);
  updateRecordDeviceMasterGainSlider(nullptr);
  updateRecordDeviceChannelsBox(nullptr);
}

void SGAudioSettings::updatePreviewDeviceControls(QObject*)
{
  updatePlayWhileRecordingButton(nullptr);
  // Runs the button's own action straight after its state was refreshed, so the action works from
  // the value just loaded; in the other order it would see the old one.
  togglePlayWhileRecording(mLayout->previewWhileRecordingButton);
  updatePreviewDevicesPopUp(nullptr);
  updatePreviewDeviceOutputPopUp(nullptr);
  updatePreviewDeviceFormatPopUp(nullptr);
  updatePreviewDeviceMasterGainSlider(nullptr);
  updateHardwarePlaythruButton(nullptr);
  updatePreviewFlagsPopUp(nullptr);
}

void SGAudioSettings::updateOutputControls(QObject*) { updateOutputFormatText(nullptr); }

// ---- the property-setting wrapper ----

OSStatus SGAudioSettings::setSGAudioProperty(OSType cls, OSType id, ByteCount size,
                                             const void* address)
{
  KV_ASSERT_MAIN_THREAD();
  OSStatus err = mChan->setProperty(cls, id, size, address);
  // Some properties are refused while the preview runs. The preview is then stopped, the write
  // tried once more and the preview restarted whether or not that worked; the caller gets the
  // result of the second attempt.
  if (err == cantChangeWhilePreviewing) {
    stopChannelPreview();
    err = mChan->setProperty(cls, id, size, address);
    startChannelPreview();
  }
  if (err == noErr && cls == AUDR)
    mRecordLevels.invalidate(); // a new map or format gives other arrays
  return err;
}

// ---- the track's notifications ----

void SGAudioSettings::registerForNotifications(bool on)
{
  KV_ASSERT_MAIN_THREAD();
  if (!on) {
    mObservation.reset();
    return;
  }
  auto& center = appkit::NotificationCenter::defaultCenter();
  // The empty name subscribes to every notification of this track, and sgAudioPropListener picks
  // out the ones it knows. Dropping the token ends the subscription.
  mObservation =
      appkit::ObserverToken(center,
                            center.addObserver({}, mChan, [this](const appkit::Notification& n) {
                              sgAudioPropListener(n);
                            }));
}

// Queues a refresh that may run after the panel has gone. The panel is not owned by a shared
// pointer, so the block holds a weak reference to mSelf, which the destructor resets; the lock
// then fails and the refresh is skipped.
void SGAudioSettings::refreshOnMainThread(void (SGAudioSettings::*refresh)(QObject*))
{
  std::weak_ptr<SGAudioSettings*> self = mSelf;
  appkit::performOnMainThread(
      [self, refresh] {
        if (auto s = self.lock())
          ((*s)->*refresh)(nullptr);
      },
      kPanelModes);
}

// Turns a notification of the track into work on the main thread and touches no control itself.
// Names not in the table are ignored.
void SGAudioSettings::sgAudioPropListener(const appkit::Notification& n)
{
  using Refresh = void (SGAudioSettings::*)(QObject*);
  struct Row {
    const char* name;
    Refresh first;
    Refresh second;
  };
  // A row names one or two refreshes, queued in that order. A changed record stream format, for
  // example, refreshes the format menu and then the strips box, which rebuilds its strips if the
  // channel count differs.
  static const Row kRows[] = {
      {SGAudioDeviceListChangedNotification, &SGAudioSettings::updateRecordDevicesPopUp,
       &SGAudioSettings::updatePreviewDevicesPopUp},
      {SGAudioRecordDeviceHoggedChangedNotification, &SGAudioSettings::updateRecordDevicesPopUp,
       nullptr},
      {SGAudioRecordDeviceStreamFormatChangedNotification,
       &SGAudioSettings::updateRecordDeviceFormatPopUp,
       &SGAudioSettings::updateRecordDeviceChannelsBox},
      {SGAudioRecordDeviceStreamFormatListChangedNotification,
       &SGAudioSettings::updateRecordDeviceFormatPopUp, nullptr},
      {SGAudioRecordDeviceInputSelectionNotification,
       &SGAudioSettings::updateRecordDeviceInputPopUp, nullptr},
      {SGAudioRecordDeviceInputListChangedNotification,
       &SGAudioSettings::updateRecordDeviceInputPopUp, nullptr},
      {SGAudioPreviewDeviceHoggedChangedNotification, &SGAudioSettings::updatePreviewDevicesPopUp,
       nullptr},
      {SGAudioPreviewDeviceStreamFormatChangedNotification,
       &SGAudioSettings::updatePreviewDeviceFormatPopUp, nullptr},
      {SGAudioPreviewDeviceStreamFormatListChangedNotification,
       &SGAudioSettings::updatePreviewDeviceFormatPopUp, nullptr},
      {SGAudioPreviewDeviceOutputSelectionChangedNotification,
       &SGAudioSettings::updatePreviewDeviceOutputPopUp, nullptr},
      {SGAudioPreviewDeviceOutputListChangedNotification,
       &SGAudioSettings::updatePreviewDeviceOutputPopUp, nullptr},
      {SGAudioOutputStreamFormatChangedNotification, &SGAudioSettings::updateOutputFormatText,
       nullptr},
      {SGAudioRecordDeviceMasterGainChangedNotification, &SGAudioSettings::recordDeviceGainChanged,
       nullptr},
      {SGAudioPreviewDeviceMasterGainChangedNotification,
       &SGAudioSettings::previewDeviceGainChanged, nullptr},
  };
  // Handled apart from the table because deviceDied needs to know which device is meant, and the
  // table's refreshes take no such argument.
  if (n.name == SGAudioRecordDeviceDiedNotification ||
      n.name == SGAudioPreviewDeviceDiedNotification) {
    const bool record = n.name == SGAudioRecordDeviceDiedNotification;
    std::weak_ptr<SGAudioSettings*> self = mSelf;
    appkit::performOnMainThread(
        [self, record] {
          if (auto s = self.lock())
            (*s)->deviceDied(record);
        },
        kPanelModes);
    return;
  }
  for (auto& row : kRows) {
    if (n.name != row.name)
      continue;
    refreshOnMainThread(row.first);
    if (row.second)
      refreshOnMainThread(row.second);
    return;
  }
}

// Asks the track whether the device is still there and alerts once per loss. A device found alive
// clears its flag, so a later loss is reported again; a failed query counts as gone. Record and
// preview devices have separate flags.
void SGAudioSettings::deviceDied(bool record)
{
  KV_ASSERT_MAIN_THREAD();
  // The channel reports every change of a device's presence, a change of device and a
  // device that comes back included: only one that is really gone is reported.
  bool& reported = record ? mRecordDeviceGoneReported : mPreviewDeviceGoneReported;
  uint32_t alive = 0;
  if (mChan->getProperty(record ? AUDR : AUDP, fourcc("aliv"), 4, &alive, nullptr) == 0 && alive) {
    reported = false;
    return;
  }
  if (reported)
    return;
  // Set before the alert, because further notifications can be delivered while it is up and would
  // otherwise open a second one.
  reported = true;
  QComboBox* popUp = record ? mLayout->recDevicesPopUp : mLayout->prevDevicesPopUp;
  // Negative when nothing is selected; otherwise the lost device's entry is disabled so that it
  // cannot be picked again.
  const int selected = appkit::popUpIndexOfSelectedItem(popUp);
  if (selected >= 0)
    appkit::popUpSetItemEnabled(popUp, selected, false);
  alert("\"" + appkit::popUpSelectedTitle(popUp) + "\" disappeared.  Please select a new " +
        (record ? "record" : "preview") + " device.");
}

// Follows a gain change on the device only while the slider stands for the hardware gain, and not
// during a drag, when the refresh would pull the knob away from the user's hand.
void SGAudioSettings::recordDeviceGainChanged(QObject*)
{
  if (usingHardwareGainControls() && !mLayout->recMasterGainSlider->isSliderDown())
    updateRecordDeviceMasterGainSlider(nullptr);
}

// The same guard against a drag, but without the hardware-gain condition, which concerns the
// record side only.
void SGAudioSettings::previewDeviceGainChanged(QObject*)
{
  if (!mLayout->prevMasterGainSlider->isSliderDown())
    updatePreviewDeviceMasterGainSlider(nullptr);
}
