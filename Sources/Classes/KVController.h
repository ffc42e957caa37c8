#pragma once
// The application's single controller: checks the movie services, owns the one grabber
// and runs the main window (capture-to field, tracks table, Add buttons, Record/Pause and
// Stop, the video box and the preview options). It is the table's data source, the
// grabber's delegate and the observer of the grabber's channel notifications.
//
// Its operations are spread over files by concern:
//   KVController.cpp            launch, the table, menus, help
//   KVController+Recording.cpp  recording control and capture file naming
//   KVController+Settings.cpp   named settings and the last settings
//   KVController+Video.cpp      video preview placement and preview options
//   KVController+Tracks.cpp     adding tracks
//
// Main thread only.
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QSettings>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppKit/Layouts/MainWindowLayout.h"
#include "AppKit/NotificationCenter.h"
#include "AppKit/RunLoop.h"
#include "SeqGrab.h"
#include "SettingsPlaces.h"
#include "SettingsStore.h"

class QAction;
class QComboBox;
class QFileDialog;
class QSettings;
class QFrame;
class QLineEdit;
class QPushButton;
class QTableWidget;
class SGChan;
class SGVideo;

class KVController : public QObject, public SeqGrabDelegate {
  Q_OBJECT
  Q_PROPERTY(bool isRecording READ isRecording WRITE setIsRecording NOTIFY isRecordingChanged)
  Q_PROPERTY(bool isPaused READ isPaused WRITE setIsPaused NOTIFY isPausedChanged)

public:
  // init, then the interface's awakeFromNib. The window is built but not shown.
  KVController();
  ~KVController() override;

  // ---- launch and quit ----
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  // Asked before quitting (the Quit item, closing the window): during a take the user
  // chooses "Stop and Quit" or "Cancel". True when the application may quit.
  bool applicationShouldTerminate();
  void requestQuit();
  // False when init found the movie services too old and asked the application to quit.
  bool launchRefused() const { return mLaunchRefused; }

  // ---- the tracks table (data source) ----
  int numberOfRowsInTableView() const;
  // "Type" / "Summary" values; empty for any other column.
  std::string tableObjectValue(const std::string& columnIdentifier, int row) const;
  // tableView:shouldEditTableColumn:row: (KVController+Video.cpp): always false.
  bool tableShouldEditTableColumn(const std::string& columnIdentifier, int row);
  void reloadTable();
  void selectLastRow();

  // ---- table controls ----
  void doChannelSettings();
  void removeChannel();

  // ---- grabber channel notifications ----
  void seqGrabChannelAdded(const appkit::Notification& note);
  void seqGrabChannelRemoved(const appkit::Notification& note);

  // ---- menus ----
  bool validateMenuItem(QAction* item) const;
  void validateMenus();
  void displayHelp();
  void showAboutPanel();

  // ---- recording control and capture file naming (KVController+Recording.cpp) ----
  void sequenceGrabberStopped() override;
  void recordPause();
  void beginRecord();
  void stop();
  OSStatus setCapturePath(const std::string& path, int32_t flags);
  void setPathAddendum();
  void separateAddendum();
  void buildCaptureToFieldString();
  // The capture-file sheet; it ends in browseCaptureFilePanelDidEnd (1 = OK) with the path.
  void browseCaptureFile();
  void browseCaptureFilePanelDidEnd(int returnCode, const std::string& path);
  // The take name of a base path and take number.
  static std::string takeName(const std::string& basePath, int32_t number);
  // A path split into base path and take number (1 to 9999), as separateAddendum does.
  static std::pair<std::string, int32_t> splitAddendum(const std::string& path);
  bool hasRecordedFlag() const { return mHasRecorded; }

  // ---- takes a crash cut short (KVController+Recovery.cpp) ----
  // At launch: the takes of the capture name in its folder that have no end are finished
  // in place, and the user is told which.
  void finishCutShortTakes();
  static std::string recoveredTakesSentence(const std::vector<std::string>& names);

  // ---- named settings and last settings (KVController+Settings.cpp) ----
  // The sheets are window-modal file dialogs on the main window; each one's end calls its
  // …PanelDidEnd with return code 1 for OK, anything else for cancel.
  void saveSettings();
  void saveSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void* contextInfo);
  void restoreSettings();
  void restoreSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void* contextInfo);
  void deleteSettings();
  void deleteSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void* contextInfo);
  // "lastSettings": written after every change of tracks made from the window, applied at
  // launch.
  void saveLastSettings();
  void loadLastSettings();
  // "lastOriginalPath", "lastOriginalPathAddendum": written at quit, read at launch.
  void storeSavePathAndAddendum();
  void restoreSavePathAndAddendum();
  // The sheet that is open, if any.
  QFileDialog* settingsPanel() const { return mSettingsPanel; }
  // The preferences (the application's own QSettings unless replaced) and the settings
  // folder. Tests give their own before launch.
  QSettings& preferences();
  void setPreferences(std::unique_ptr<QSettings> preferences);
  SettingsStore& settingsStore();
  // A store of one folder (tests), instead of the places.
  void setSettingsStore(std::unique_ptr<SettingsStore> store);
  // The places the sheets use (tests give their own; else the standard ones).
  void setSettingsPlaces(const SettingsPlaces& places);
  // The folders the sheets list, as last chosen.
  const std::vector<std::filesystem::path>& settingsFolders() const { return mSettingsFolders; }
  // "Setup in the shared folder, alice’s", for a setup file.
  std::string setupPlaceText(const std::filesystem::path& file) const;
  // The name the save sheet proposes (another user's setup of that name is not replaced).
  std::string proposedSettingsName();
  // The sentence for a status with which a restore was refused.
  static std::string restoreSentence(OSStatus status);

  // ---- video preview placement and preview options (KVController+Video.cpp) ----
  void makePreviewWindowForSGVideo(SGVideo* video);
  // Senders: items of the Video menu's frame-rate and preview-quality groups.
  void setVideoPreviewFrameRate(QAction* item);
  void setVideoPreviewQuality(QAction* item);
  int32_t numVideoChannels() const;
  float videoPreviewFrameRate() const { return mVideoPreviewFrameRate; }
  // The Video menu's items, the Add Video button and the table's edit hook.
  void connectVideoActions();
  QList<QAction*> frameRateItems() const;
  QList<QAction*> previewQualityItems() const;

  // ---- adding tracks (KVController+Tracks.cpp) ----
  void addVideoTrack();
  // Add Audio: a new audio track with usage 7, the preview gain of an earlier track on the
  // same preview device (else 0.05), and its settings opened at once.
  void addAudioTrack();

  // ---- the status line (KVController+Status.cpp) ----
  // The figures of the running take, as last shown.
  struct StatusFigures {
    bool recording = false;
    bool paused = false;
    int64_t elapsedNs = 0;
    int64_t fileBytes = 0;
    int64_t freeBytes = -1;    // of the take's disk; -1 when unknown
    double bytesPerSecond = 0; // of the last seconds; 0 until known
    uint64_t droppedVideoFrames = 0;
    uint64_t audioGaps = 0;
    uint64_t previewUnderruns = 0;                   // the tracks' monitor outputs ran dry
    std::vector<std::string> camerasWithoutPictures; // present, but sending nothing
  };
  struct StatusLine {
    std::string text;
    bool warning = false; // below 1 GiB free, or 5 minutes left at this rate
  };
  static StatusLine statusLineFor(const StatusFigures& figures);
  static std::string byteCountText(int64_t bytes);
  // The take that ended last, shown from its stop until the next take starts: its file
  // (the name as on disk), its length (run time, pauses left out), its size and losses.
  struct SavedTake {
    std::string path;
    int64_t durationNs = 0;
    int64_t fileBytes = 0;
    uint64_t droppedVideoFrames = 0;
    uint64_t audioGaps = 0;
    uint64_t previewUnderruns = 0;
  };
  // "Saved “KV capture 3.mov” · 1:23 · 12.4 MB", then the losses where there were any.
  static std::string savedTakeText(const SavedTake& take);
  // A take's length as players give it: "1:23", "1:02:03" from an hour.
  static std::string takeLengthText(int64_t ns);
  const std::optional<SavedTake>& savedTake() const { return mSavedTake; }
  // The status line's two buttons: the take in the user's player, in the file manager.
  void openSavedTake();
  void showSavedTakeInFolder();
  const StatusFigures& statusFigures() const { return mStatusFigures; }
  void updateStatusLine();
  // The plain sentence for what ended or refused a take.
  static std::string causeSentence(OSStatus status, const std::string& path);

  // ---- observable state ----
  bool isRecording() const { return mIsRecording; }
  bool isPaused() const { return mIsPaused; }
  void setIsRecording(bool v);
  void setIsPaused(bool v);

  // ---- outlets and owned objects ----
  SeqGrab* grabber() const { return mGrabber.get(); }
  appkit::MainWindowLayout* mainWindow() const { return mMainWindow; }
  QLineEdit* captureToField() const { return mCaptureToField; }
  QTableWidget* tableView() const { return mTableView; }
  QPushButton* recordPauseButton() const { return mRecordPauseButton; }
  QPushButton* stopButton() const { return mStopButton; }
  QPushButton* addVideoButton() const { return mAddVideoButton; }
  QPushButton* addAudioButton() const { return mAddAudioButton; }
  QFrame* videoBox() const { return mVideoBox; }
  QComboBox* previewQualityPopUp() const { return mPreviewQualityPopUp; }
  const std::string& originalSavePath() const { return mOriginalSavePath; }
  int32_t fileAddendumNumber() const { return mFileAddendumNumber; }

  // Marks a menu item whose action stops the grabber: disabled during a take.
  static constexpr const char* kStopsGrabberProperty = "kvStopsGrabber";

signals:
  void isRecordingChanged(bool);
  void isPausedChanged(bool);
  // Help found no way to show the guide (after its alert).
  void helpFailed();

private:
  void awakeFromNib();
  void connectActions();
  void connectRecordingActions();
  void resetRecordingControls();
  // Desired preview frame rate, then preview quality, of every video track.
  void setVideoPreview(float frameRate, uint32_t quality);
  void reportIdleFailure(OSStatus status, const std::string& path);
  struct LostTrack {
    std::string device;
    bool video = false;
    int64_t fromNs = -1; // run time its silence or last picture starts at; -1 unknown
  };
  static void reportLostDevices(const std::vector<LostTrack>& lost, const std::string& path);
  // Devices told lost after a take, and those already lost as the running take began.
  std::set<std::string> mToldLost;
  std::set<std::string> mGoneAtStart;
  // Video tracks whose camera stayed but sent no pictures (fromNs 0: none at all).
  static void reportCamerasWithoutPictures(const std::vector<LostTrack>& silent,
                                           const std::string& path);
  // The take time `ns` as the alert gives it: minutes, seconds and tenths ("0:05.2").
  static std::string takeTimeText(int64_t ns);
  std::shared_ptr<SGChan> channelAtRow(int row) const;
  // The Summary column again from the tracks (a device lost or found), rows kept.
  void refreshTrackSummaries();

  // main thread; fields in the controller's declaration order
  int32_t mFileAddendumNumber = 0;
  std::unique_ptr<SeqGrab> mGrabber;
  QPointer<appkit::MainWindowLayout> mMainWindow;
  QLineEdit* mCaptureToField = nullptr;
  QPushButton* mBrowseButton = nullptr;
  QTableWidget* mTableView = nullptr;
  QPushButton* mAddVideoButton = nullptr;
  QPushButton* mAddAudioButton = nullptr;
  QPushButton* mRecordPauseButton = nullptr;
  QPushButton* mStopButton = nullptr;
  float mVideoPreviewFrameRate = 0;
  QFrame* mVideoBox = nullptr;
  bool mIsRecording = false;
  bool mIsPaused = false;
  std::string mOriginalSavePath;
  QComboBox* mPreviewQualityPopUp = nullptr;
  bool mHasRecorded = false;
  QDialog* mAboutPanel = nullptr;

  // named settings and preferences (KVController+Settings.cpp)
  void connectSettingsActions();
  QFileDialog* makeSettingsPanel(const QString& title);
  void alertStoreFailure(const std::string& what, const SettingsStore::Result& r);
  std::unique_ptr<QSettings> mPreferences;
  void refreshSettingsPlaces();
  std::unique_ptr<SettingsStore> mSettingsStore;
  bool mStoreGiven = false;
  std::optional<SettingsPlaces> mPlaces;
  std::vector<std::filesystem::path> mSettingsFolders;
  std::string mShownPlacesRefusal;
  QPointer<QFileDialog> mSettingsPanel;

  // the status line
  void startStatusLine();
  void setTakeEndedByFault(OSStatus status, const std::string& path);
  void showStatusLine(const StatusLine& line);
  std::shared_ptr<appkit::Timer> mStatusTimer;
  std::deque<std::pair<int64_t, int64_t>> mRateSamples; // (elapsed, bytes) of the take
  StatusFigures mStatusFigures;
  std::string mFaultLine;     // how the last take ended, when a fault ended it
  std::string mRecordingPath; // the file of the running take
  std::string mLastTakePath;
  std::optional<SavedTake> mSavedTake;
  void keepSavedTake(const std::string& path);
  void clearSavedTake();
  // The line between takes: how the last one ended and where it went.
  StatusLine betweenTakesLine() const;

  bool mLaunchRefused = false;
  bool mStopByUser = false; // a stop that the controller itself asked for
  int mClickedRow = -1;
  appkit::ObserverToken mAddedObserver;
  appkit::ObserverToken mRemovedObserver;
  // A track's record device lost or found (posted on a backend thread): its row follows,
  // on the main thread, through a token that outlives nothing of ours.
  appkit::ObserverToken mDeviceObserver;
  int mVideoDeviceObserver = 0; // the grabber's id for our camera observer
  std::shared_ptr<KVController*> mSelf;
};
