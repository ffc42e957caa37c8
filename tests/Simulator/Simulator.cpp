/*
 * Plays lists of user and system actions against a complete controller and judges what comes of
 * them. Steps come from generate or parse; play gives them to a fresh Session, which performs one,
 * checks it with checkAfterStep and stops at the first failure. Actions that may cause an alert
 * leave a Token for checkAlerts to use up, and mTake models the running take until checkTake
 * compares it with the movie on disk. shrink replays ever shorter lists while the same kind of
 * failure returns. The servers and devices in env() outlive a Session, so its start and end put
 * them back.
 */
#include "Simulator.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

#include "AppKit/Alerts.h"
#include "AppKit/FloatSlider.h"
#include "AppKit/PopUpButton.h"
#include "AudioUnits/AUGenericView.h"
#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"
#include "Base/Clock.h"
#include "Base/FaultSwitch.h"
#include "CameraNode.h"
#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Devices/VideoDevice.h"
#include "KVController.h"
#include "LiveTakeSupport.h"
#include "Movies/Audio/AudioChannel.h"
#include "Movies/Video/VideoChannel.h"
#include "MovieProbe.h"
#include "NSOpaqueGrayRulerView.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"
#include "SGVideo.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace kvsim {

namespace {

// Property classes passed to SGAudio. Here AUDR goes with the record device, its channel map and
// gains, and AUDO with the output format and its gains.
constexpr OSType AUDO = fourcc("audo");
constexpr OSType AUDR = fourcc("audr");
// One picture at 30 a second, the unit in which checkTake allows for differences in length.
constexpr double kFrame = 1.0 / 30;
constexpr char kSynthUid[] = "synthetic:0";

const char* const kActNames[] = {"AddAudio",
                                 "AddVideo",
                                 "TrackSettings",
                                 "RemoveTrack",
                                 "RecordPause",
                                 "Stop",
                                 "Wait",
                                 "PreviewQualityPopUp",
                                 "FrameRateItem",
                                 "QualityItem",
                                 "SaveSetup",
                                 "RestoreSetup",
                                 "DeleteSetup",
                                 "ReplaceSetupFile",
                                 "InterfaceToggle",
                                 "CameraToggle",
                                 "PulseSinkAdd",
                                 "PulseSinkRemove",
                                 "PulseFreeze",
                                 "PulseRestart",
                                 "CameraNodeToggle",
                                 "CaptureFolderToggle",
                                 "CaptureDiskToggle"};
// Checks the number of names but not their order. The position of a name is the value of its Act,
// and both describe and parse rely on that.
static_assert(std::size(kActNames) == size_t(Act::Count));

// How often each kind is drawn: the user's own actions most, the system's now and then.
constexpr int kWeights[] = {6, 3, 7, 2, 12, 6, 10, 2, 2, 2, 3, 3, 1, 2, 2, 2, 2, 2, 1, 1, 2, 1, 1};
// The weights add up to 75, so RecordPause with 12 makes up 16 % of the steps and DeleteSetup with
// 1 a little over 1 %. A new Act needs its weight at the same position.
static_assert(std::size(kWeights) == size_t(Act::Count));

int64_t nowNs() { return steadyNowNs(); }
double secondsSince(int64_t t) { return double(nowNs() - t) / 1e9; }

// ---- the process-wide environment ----

struct Environment {
  // What is costly to start and shared by the plays of a process. pulseUp is kept apart from the
  // pointer because the server object exists even while its server is down.
  std::unique_ptr<kvtest::PrivatePulseServer> pulse;
  bool pulseUp = false;
  std::unique_ptr<kvtest::TestCameraNode> cameraNode;
  std::string cameraNodeName;
  std::vector<Component> plugins;
};
Environment& env()
{
  static Environment e;
  return e;
}

bool haveCameraServer() { return std::getenv("KV_TEST_PIPEWIRE") != nullptr; }

void startCameraNode()
{
  if (!haveCameraServer())
    return;
  // The display name given here is how the rest of the file finds the node among the video
  // devices. The node name must have been set by setUpEnvironment before.
  env().cameraNode =
      std::make_unique<kvtest::TestCameraNode>(env().cameraNodeName, kvtest::TestCameraNode::Yuy2,
                                               "KV-Sim-Camera");
}

// ---- what the user does with widgets ----

void sendKey(QWidget* w, int key)
{
  // The events are delivered straight to the widget and handled before the call returns, so
  // keyboard focus plays no part.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}

// The gate for the simulated input: what is hidden, disabled or absent could not be used by a
// person either. Null is accepted, so the result of a failed lookup can be passed on.
bool usable(const QWidget* w) { return w && w->isEnabled() && w->isVisible(); }

bool click(QAbstractButton* b)
{
  if (!usable(b))
    return false;
  // A button that opens a modal window runs that window's loop in here and returns when it has
  // closed. Handlers for the window must therefore be in place before the click.
  b->click();
  return true;
}

// Picks an enabled item of a menu as a click in its list does; false when none.
bool choose(QComboBox* menu, uint32_t pick)
{
  if (!usable(menu) || menu->count() == 0)
    return false;
  std::vector<int> enabled;
  for (int i = 0; i < menu->count(); ++i) {
    const QModelIndex index = menu->model()->index(i, 0);
    if ((menu->model()->flags(index) & Qt::ItemIsEnabled) &&
        !menu->itemData(i, Qt::AccessibleDescriptionRole).toString().contains("separator"))
      enabled.push_back(i);
  }
  if (enabled.empty())
    return false;
  // Any number picks a valid entry. With items 0, 2 and 3 enabled, a pick of 7 gives 7 % 3 = 1 and
  // so item 2.
  const int i = enabled[pick % enabled.size()];
  menu->setCurrentIndex(i);
  // Changing the index from code does not emit activated, which Qt keeps for a choice made by the
  // user, so it is emitted by hand.
  emit menu->activated(i);
  return true;
}

// Runs `handler` on the first modal window it accepts, polled from the event loop while a
// click runs the window's own loop; stopped when the scope ends.
class OnModal {
public:
  explicit OnModal(std::function<bool(QWidget*)> handler) : mHandler(std::move(handler))
  {
    mTimer.setInterval(10);
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || !w->isVisible() || mBusy)
        return;
      mBusy = true;
      // The handler may spin the event loop, and a running timer would call it again in the
      // middle. A window it refuses starts the timer again; once it has accepted one, the timer
      // stays off and the handler is done.
      mTimer.stop();
      if (!mHandler(w))
        mTimer.start();
      mBusy = false;
    });
    mTimer.start();
  }
  ~OnModal() { mTimer.stop(); }

private:
  std::function<bool(QWidget*)> mHandler;
  QTimer mTimer;
  bool mBusy = false;
};

// ---- reading the tracks (for the checks only) ----

std::string audioUid(const SGAudio& t, OSType cls = AUDR)
{
  std::string* s = nullptr;
  if (t.getProperty(cls, fourcc("uid "), kAudioObjectRefSize, &s, nullptr) != 0 || !s)
    return {};
  // The property hands out an object the caller has to release; adopting it ties that to the end
  // of this function.
  auto owned = adoptAudioObject(s);
  return owned ? *owned : std::string();
}
template <class T>
std::vector<T> arrayProp(const SGAudio& t, OSType cls, OSType id)
{
  ByteCount size = 0;
  if (t.getPropertyInfo(cls, id, nullptr, &size, nullptr) != 0 || size == 0)
    return {};
  std::vector<T> v(size / sizeof(T));
  ByteCount used = 0;
  if (t.getProperty(cls, id, size, v.data(), &used) != 0)
    return {};
  // The size is asked for first and the data read after, and fewer bytes may arrive than
  // announced. 8 bytes used for int32_t leave 2 entries.
  v.resize(used / sizeof(T));
  return v;
}
template <class T>
T prop(const SGAudio& t, OSType cls, OSType id, T fallback)
{
  T v = fallback;
  // Returns the fallback and not v, which a failed call might have written to in part.
  if (t.getProperty(cls, id, sizeof v, &v, nullptr) != 0)
    return fallback;
  return v;
}
VideoChannelSettings videoSettingsOf(const SGChan& v)
{
  VideoChannelSettings s;
  SGGetVideoChannelSettings(v.chanComponent(), &s);
  return s;
}
std::string audioDeviceName(const std::string& uid)
{
  // A device that is not listed has an empty name. Callers that are about to take a device away
  // must therefore ask for its name first.
  for (const auto& d : kvdev::AudioDeviceRegistry::instance().devices())
    if (d.uid == uid)
      return d.name;
  return {};
}

std::string shortText(std::string s, size_t n = 60)
{
  if (s.size() > n)
    s = s.substr(0, n) + "…(" + std::to_string(s.size()) + ")";
  return s;
}

// ---- the session: one play from a clean start ----

struct TrackAtTake {
  // What a track was recording when the take began. checkTake works from this copy, as the
  // controller's tracks may have changed by the time the take is judged.
  bool video = false;
  std::string uid, name;
  bool checkTones = false;  // synthetic tones, nothing between them and the file
  std::vector<int32_t> map; // recorded channel -> device channel
  bool checkFrames = false; // the synthetic camera's numbered frames
};

struct Take {
  // recordedSeconds holds the finished stretches and runStartNs the start of the current one.
  // While paused there is no current stretch, and runStartNs is stale until Resume sets it.
  int64_t runStartNs = 0;
  double recordedSeconds = 0; // pauses left out, as the simulator timed its clicks
  double clickSeconds = 0;    // time spent inside the clicks that started and paused
  bool paused = false;
  int pauses = 0;
  double pausedSeconds = 0; // the longest pause
  int64_t pausedAtNs = 0;
  std::vector<TrackAtTake> tracks;
  std::set<std::string> goneDuring; // uids the simulator took away during the take
  // When, in run seconds, each was away (to 1e9 while it still is).
  std::map<std::string, std::vector<std::pair<double, double>>> away;
  std::set<std::string> told; // names an alert after the take gave
  bool smallDisk = false;
};

struct Token {
  // A permission for one alert, left by the action that may cause it. A required token that stays
  // unseen is a failure. It is judged after the step, or with checkAtStop when the take ends.
  std::string needle; // an alert that holds it is the one this token allows
  bool required = false;
  int seen = 0;
  std::string why;
  bool checkAtStop = false;
};

// One play, from start() through run and checkAfterStep for each step to the destructor, which
// stops a running take and restores the shared devices. Checks report through fail, and the caller
// looks at failed() between steps.
class Session {
public:
  explicit Session(bool quiet) : mQuiet(quiet) {}
  ~Session();

  bool start();
  void run(const Step& step, size_t index);
  void checkAfterStep(const Step& step);
  bool failed() const { return !mFailure.empty(); }
  void fail(const std::string& what)
  {
    // The first failure is kept. Later ones may merely follow from it, and shrink compares by this
    // text.
    if (mFailure.empty())
      mFailure = what;
  }
  const std::string& failure() const { return mFailure; }
  // The state after a step, for the progress lines.
  std::string state() const
  {
    std::string s = std::to_string(c->grabber()->channels().size()) + " tracks";
    if (c->grabber()->isRecording())
      s += c->isPaused() ? ", paused" : ", recording";
    if (mTake)
      s += ", take of " + std::to_string(mTake->tracks.size());
    s += ", " + std::to_string(appkit::alertHistory().size()) + " alerts";
    return s;
  }
  Outcome outcome;

private:
  // main window
  void addAudio(const Step& s);
  void addVideo(const Step& s);
  void trackSettings(const Step& s);
  void removeTrack(const Step& s);
  void recordPause();
  void stop();
  void setupSheet(const Step& s, QAction* action);
  void replaceSetupFile(const Step& s);
  void menuItem(const QList<QAction*>& items, uint32_t pick);
  // inside windows
  bool runPanel(QWidget* w, const std::vector<uint32_t>& script, uint32_t closeWay);
  void panelAction(SGAudioSettingsLayout& l, uint32_t v);
  void effectsSheet(SGAudioSettingsLayout& l, uint32_t p);
  void outputFormatDialog(QWidget* w, uint32_t p);
  bool runVideoDialog(QWidget* w, const std::vector<uint32_t>& script, uint32_t closeWay);
  // the system
  void deviceGone(const std::string& uid, const std::string& name, bool require);
  void deviceBack(const std::string& uid);
  // Seconds into the movie and not on the clock: 2 s recorded, a pause of 5 s and 1 s since Resume
  // give 3. Away windows are kept in this measure so that they can be laid over the samples of the
  // file.
  double runSeconds() const
  {
    return mTake ? mTake->recordedSeconds + (mTake->paused ? 0 : secondsSince(mTake->runStartNs))
                 : 0;
  }
  void pulseSinkAdd(const Step& s);
  void pulseSinkRemove(const Step& s);
  void pulseFreeze(const Step& s);
  void pulseRestart();
  void cameraNodeToggle();
  void captureFolderToggle();
  void captureDiskToggle();
  void setCapturePath(const fs::path& file);
  // checks
  double answerMs();
  void checkAlerts();
  void checkTake(const Take& t, bool endedByProgram);
  void reach(const std::string& what) { ++outcome.reached[what]; }
  std::vector<std::string> trackDevices() const;
  std::string pulseUidsInUse() const;

  bool mQuiet;
  std::string mFailure;
  std::unique_ptr<kvtest::TestHome> mHome;
  std::unique_ptr<KVController> c;
  fs::path mSetups, mCapture;
  std::optional<Take> mTake;
  std::vector<Token> mTokens;
  // Index of the first alert not yet judged. It starts at 0, which fits because start() empties
  // the history.
  size_t mAlertsSeen = 0;
  std::map<std::string, std::vector<uint8_t>> mSaved; // setup name -> bytes saved
  // 1 stands for a valid setup under the wrong name, 3 to 5 for random bytes, an empty file and
  // half a file. No entry means the file should hold what mSaved says.
  std::map<std::string, int> mReplaced;               // setup name -> how it was replaced
  // Counts devices coming and going. A saved setup is compared after its restore only if the count
  // is still the one noted at the save.
  int mDeviceEpoch = 0, mEpochAtSave = 0;
  std::map<std::string, int> mSavedEpoch;
  bool mInterfaceGone = false, mCameraGone = false, mFolderGone = false;
  std::unique_ptr<kvtest::SmallDisk> mSmallDisk;
  std::vector<std::pair<std::string, std::string>> mSinks; // module index, sink name
  int mSinkCounter = 0;
  std::string mLastDeviceNote;
};

Session::~Session()
{
  // The controller goes first, while its home folder, devices and disk still exist; what it used
  // is taken apart after it.
  if (c && c->grabber()->isRecording())
    c->stop();
  c.reset();
  if (mHome)
    mHome->leave();
  // The sound server lives on after this session, so sinks left loaded would show up in the next
  // play.
  for (auto& [index, name] : mSinks)
    env().pulse->pactl("unload-module " + index);
  kvdev::setSyntheticCameraPresent(true);
  if (auto d = kvdev::AudioDeviceRegistry::instance().open(kSynthUid))
    static_cast<kvdev::SyntheticAudioDevice*>(d.get())->setPresent(true);
  // Unmounted after the controller is gone, when it can no longer have a file open there.
  mSmallDisk.reset();
  appkit::clearAlertHistory();
}

bool Session::start()
{
  appkit::clearAlertHistory();
  kvfault::clear();
  kvdev::setSyntheticCameraPresent(true);
  kvdev::setSyntheticCameraDelivers(true);
  auto& reg = kvdev::AudioDeviceRegistry::instance();
  // The synthetic interface keeps its state between sessions. Presence, format, input and gains
  // are put back so that a replay starts from the same point as the first play.
  if (auto d = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(reg.open(kSynthUid))) {
    d->setPresent(true);
    d->setRecordFormat(canonicalFloatFormat(48000, 2));
    d->selectInput(kvdev::kSyntheticInputTones);
    d->setPlaythrough(false);
    for (uint32_t i = 0; i <= kvdev::kSyntheticMaxChannels; ++i) {
      d->setHardwareGain(kvdev::AudioSide::Record, i, 1.f);
      d->setHardwareGain(kvdev::AudioSide::Preview, i, 1.f);
    }
  }
  // An earlier play may have ended with the server down or the camera node stopped; both are
  // brought back here.
  if (env().pulse && !env().pulseUp)
    env().pulseUp = env().pulse->start();
  if (haveCameraServer() && !env().cameraNode)
    startCameraNode();
  setAudioChannelDefaultDevices(kSynthUid, "synthetic:1");
  mHome = std::make_unique<kvtest::TestHome>();
  mHome->enter();
  mCapture = mHome->path() / "Desktop";
  fs::create_directories(mCapture);
  mSetups = mHome->path() / "Setups";
  c = std::make_unique<KVController>();
  // Preferences and the settings folder are pointed into the temporary home before launching is
  // finished, so a play neither reads nor changes the user's own.
  c->setPreferences(
      std::make_unique<QSettings>(QString::fromStdString((mHome->path() / "prefs.ini").string()),
                                  QSettings::IniFormat));
  c->setSettingsStore(std::make_unique<SettingsStore>(mSetups));
  c->applicationDidFinishLaunching();
  c->mainWindow()->show();
  kvtest::spinFor(50);
  // Nothing has been done yet, so no token exists and any alert here is a failure.
  if (!appkit::alertHistory().empty()) {
    fail("an alert at launch: " + appkit::alertHistory()[0].message);
    return false;
  }
  return true;
}

std::vector<std::string> Session::trackDevices() const
{
  std::vector<std::string> out;
  // Gives one entry per video or audio track in the grabber's order. trackSettings and removeTrack
  // use it by table row, and check the row against its size because a track of neither kind adds
  // no entry.
  for (auto& chan : c->grabber()->channels()) {
    if (chan->isVideoChannel())
      out.push_back(videoSettingsOf(*chan).deviceUID);
    else if (chan->isAudioChannel())
      out.push_back(audioUid(static_cast<const SGAudio&>(*chan)));
  }
  return out;
}

// ---- main window actions ----

void Session::addAudio(const Step& s)
{
  // Must exist before the click, which does not return until the panel is closed. The script holds
  // the actions inside the panel and s.b the way it is closed.
  OnModal handler([&](QWidget* w) { return runPanel(w, s.script, s.b); });
  if (click(c->addAudioButton()))
    reach("AddAudio on " + (trackDevices().empty() ? "" : trackDevices().back()));
}

void Session::addVideo(const Step& s)
{
  OnModal handler([&](QWidget* w) { return runVideoDialog(w, s.script, s.b); });
  // With no camera at all the user is told so.
  bool any = false;
  for (const auto& d : kvdev::VideoDeviceRegistry::instance().devices())
    any = any || d.alive;
  const bool had = std::any_of(c->grabber()->channels().begin(), c->grabber()->channels().end(),
                               [](auto& ch) { return ch->isVideoChannel(); });
  // The alert is owed when no camera is alive, no video track exists and the button can be
  // pressed. The token is left before the click, since the alert may come while the click runs.
  if (!any && !had && usable(c->addVideoButton()))
    mTokens.push_back(
        {"Couldn't create a video channel", true, 0, "Add Video with no camera", false});
  if (click(c->addVideoButton()))
    reach(any ? "AddVideo" : "AddVideo with no camera");
}

void Session::trackSettings(const Step& s)
{
  const int rows = c->tableView()->rowCount();
  if (rows == 0)
    return;
  // Maps any number to a row that exists: 7 with 3 rows gives row 1.
  const int row = int(s.a % uint32_t(rows));
  auto* button = qobject_cast<QPushButton*>(c->tableView()->cellWidget(row, 2));
  // Read before the click, as the dialog may move the track to another device and the step is
  // counted under the one it started from.
  const auto devices = trackDevices();
  OnModal handler([&](QWidget* w) {
    if (qobject_cast<SGAudioSettingsLayout*>(w))
      return runPanel(w, s.script, s.b);
    return runVideoDialog(w, s.script, s.b);
  });
  if (click(button) && size_t(row) < devices.size())
    reach("TrackSettings on " + devices[size_t(row)]);
}

void Session::removeTrack(const Step& s)
{
  const int rows = c->tableView()->rowCount();
  if (rows == 0)
    return;
  const int row = int(s.a % uint32_t(rows));
  // Read while the track is still there; after the click its row is gone or belongs to another
  // one.
  const auto devices = trackDevices();
  if (click(qobject_cast<QPushButton*>(c->tableView()->cellWidget(row, 3))) &&
      size_t(row) < devices.size())
    reach("RemoveTrack on " + devices[size_t(row)]);
}

void Session::recordPause()
{
  // The controller's isRecording is false while paused; the grabber's holds for the take.
  const bool wasRecording = c->grabber()->isRecording();
  const int64_t before = nowNs();
  if (!click(c->recordPauseButton()))
    return;
  // The true moment lies somewhere within the click. The take is counted from before it, and the
  // time inside it goes to clickSeconds as tolerance.
  const int64_t after = nowNs();
  if (!wasRecording) {
    // A Record into the missing folder must be answered with an alert that names the folder. The
    // token comes after the click, in time for checkAlerts at the end of the step.
    if (mFolderGone)
      mTokens.push_back(
          {mCapture.filename().string(), true, 0, "a Record into a folder that went away", false});
    if (!c->grabber()->isRecording()) {
      // refused: the alert says why (checked with the alerts)
      reach("RecordPause refused");
      return;
    }
    Take t;
    t.runStartNs = before;
    t.clickSeconds = double(after - before) / 1e9;
    t.smallDisk = mSmallDisk != nullptr;
    for (auto& chan : c->grabber()->channels()) {
      TrackAtTake k;
      if (chan->isVideoChannel()) {
        const auto vs = videoSettingsOf(*chan);
        k.video = true;
        k.uid = vs.deviceUID;
        k.name = vs.deviceName;
        k.checkFrames = vs.deviceUID == kvdev::kSyntheticCameraUid && !mCameraGone;
      } else if (chan->isAudioChannel()) {
        const auto& a = static_cast<const SGAudio&>(*chan);
        k.uid = audioUid(a);
        k.name = audioDeviceName(k.uid);
        k.map = arrayProp<int32_t>(a, AUDR, fourcc("cmap"));
        AudioStreamBasicDescription out{};
        a.getProperty(AUDO, fourcc("frmt"), sizeof out, &out, nullptr);
        const auto gains = arrayProp<float>(a, AUDR, fourcc("cgan"));
        const auto outGains = arrayProp<float>(a, AUDO, fourcc("cgan"));
        // Record and output gains both act on the level in the file, so their product counts. A
        // gain of 0.2 is about -14 dB; with less than that the tones are not checked for silence.
        const float master =
            prop<float>(a, AUDR, fourcc("mgan"), 1.f) * prop<float>(a, AUDO, fourcc("mgan"), 1.f);
        bool loud = master > 0.2f;
        for (float g : gains)
          loud = loud && g > 0.2f;
        for (float g : outGains)
          loud = loud && g > 0.2f;
        // The tones can be expected in the file just when the synthetic interface is present and
        // set to them, no effect changes them and the format is lossless. Any other setup would
        // make checkTake report faults that are none.
        k.checkTones = k.uid == kSynthUid && !mInterfaceGone && loud &&
                       prop<uint32_t>(a, AUDR, fourcc("inpt"), 0) == kvdev::kSyntheticInputTones &&
                       a.fxUnitsCount() == 0 &&
                       (out.mFormatID == kAudioFormatLinearPCM ||
                        out.mFormatID == kAudioFormatAppleLossless) &&
                       !k.map.empty();
        // A tone above 40 % of the file's rate cannot be told apart.
        for (int32_t m : k.map)
          if (kvdev::syntheticToneHz(uint32_t(std::max(0, m))) > 0.4 * out.mSampleRate)
            k.checkTones = false;
      }
      // The device was already away when the take began. The window starts at 0, which keeps it
      // out of the half-second rules in stop and deviceBack, as those ask for a start above 0.
      if ((k.uid == kSynthUid && mInterfaceGone) ||
          (k.uid == kvdev::kSyntheticCameraUid && mCameraGone)) {
        t.away[k.uid].push_back({0, 1e9});
        t.goneDuring.insert(k.uid);
      }
      t.tracks.push_back(k);
      reach("Record on " + k.uid);
    }
    mTake = t;
    return;
  }
  if (!mTake)
    return;
  // Asks the controller whether the click took effect before moving the model. With a run from
  // 10.0 and a Pause click from 12.5 to 12.6, recordedSeconds grows by 2.5 and clickSeconds by
  // 0.1.
  if (c->isPaused() && !mTake->paused) {
    mTake->recordedSeconds += double(before - mTake->runStartNs) / 1e9;
    mTake->clickSeconds += double(after - before) / 1e9;
    mTake->paused = true;
    mTake->pausedAtNs = before;
    ++mTake->pauses;
    reach("Pause");
  } else if (!c->isPaused() && mTake->paused) {
    mTake->runStartNs = before;
    mTake->clickSeconds += double(after - before) / 1e9;
    mTake->paused = false;
    // Measured from the start of the Pause click to the end of the Resume click, so it is rather
    // too long than too short. The longest pause bounds the picture gap that checkTake accepts.
    mTake->pausedSeconds = std::max(mTake->pausedSeconds, double(after - mTake->pausedAtNs) / 1e9);
    reach("Resume");
  }
}

void Session::stop()
{
  const int64_t before = nowNs();
  if (!click(c->stopButton()))
    return;
  const double stopSeconds = secondsSince(before);
  if (!mTake)
    return;
  reach("Stop");
  if (!mQuiet)
    std::fprintf(stderr, "    Stop took %.0f ms\n", stopSeconds * 1000);
  Take t = *mTake;
  // The model is cleared before the waiting and checking, so the test at the end of run() does not
  // take this for a take the program ended.
  mTake.reset();
  // The take ends as Stop begins: its figures are read then.
  if (!t.paused)
    t.recordedSeconds += double(before - t.runStartNs) / 1e9;
  t.clickSeconds += stopSeconds;
  ++outcome.takes;
  // A device taken away just before Stop may be noticed only after it: no alert is owed
  // for less than half a second away (the tones then show what it lost).
  for (auto& [uid, windows] : t.away)
    if (!windows.empty() && windows.back().second >= 1e9 && windows.back().first > 0 &&
        t.recordedSeconds - windows.back().first < 0.5)
      for (auto& k : mTokens)
        if (k.checkAtStop && k.why.find(uid) != std::string::npos)
          k.required = false;
  // The alerts that follow a stop come within a moment (posted from the grabber's stop).
  kvtest::spinTimerTicks(3, 10);
  checkAlerts();
  // Waits up to 4 seconds, but just when a required alert is still missing, so an ordinary Stop
  // costs no extra time.
  bool need = false;
  for (auto& k : mTokens)
    need = need || (k.required && k.checkAtStop && k.seen == 0);
  if (need)
    kvtest::spinUntil(
        [&] {
          checkAlerts();
          for (auto& k : mTokens)
            if (k.required && k.checkAtStop && k.seen == 0)
              return false;
          return true;
        },
        4000);
  for (auto& k : mTokens) {
    if (k.required && k.checkAtStop && k.seen == 0)
      fail("no alert named " + shortText(k.needle) + " (" + k.why + ")");
    // The needle is the device's name in quotes, the same text checkTake looks up to learn whether
    // a loss was told.
    if (k.checkAtStop && k.seen)
      t.told.insert(k.needle);
  }
  // These tokens belong to the take. One kept longer would allow an alert that a later take must
  // not cause.
  mTokens.erase(std::remove_if(mTokens.begin(), mTokens.end(),
                               [](const Token& k) { return k.checkAtStop; }),
                mTokens.end());
  checkTake(t, false);
}

void Session::checkTake(const Take& t, bool endedByProgram)
{
  // The controller's own account of the finished take: path, length, size and dropped pictures.
  // The checks hold it against the clicks and against the file.
  const auto& saved = c->savedTake();
  // A take a full disk stopped before any of it reached the file leaves none.
  if (!saved && endedByProgram && !c->mainWindow()->statusLine->text().isEmpty())
    return;
  if (!saved) {
    fail("the take's status line has no saved take after it ended");
    return;
  }
  // Every track, as long as the status line says, which is as long as the clicks timed.
  const double said = double(saved->durationNs) / 1e9;
  // A take of 3.0 s with 0.2 s spent in clicks may be reported as 2.933 to 3.267 s, two pictures
  // of 1/30 s being allowed on either side. A take the program ended was not timed to its end and
  // is left out.
  if (!endedByProgram && (said < t.recordedSeconds - 2 * kFrame ||
                          said > t.recordedSeconds + t.clickSeconds + 2 * kFrame))
    fail("the status line says the take lasted " + std::to_string(said) + " s; its clicks " +
         std::to_string(t.recordedSeconds) + " s (+" + std::to_string(t.clickSeconds) + ")");
  if (!fs::exists(saved->path)) {
    fail("the saved take " + saved->path + " is not on disk");
    return;
  }
  std::error_code ec;
  const auto bytes = int64_t(fs::file_size(saved->path, ec));
  if (bytes != saved->fileBytes)
    fail("the status line gives " + std::to_string(saved->fileBytes) + " bytes, the file has " +
         std::to_string(bytes));
  // On the small disk, or when the program ended the take, the movie may be incomplete. It is
  // opened with the reader for cut files, and the checks of length and content are left out.
  const bool cut = t.smallDisk || endedByProgram;
  const kvtest::ProbedMovie m =
      cut ? kvtest::probeCutMovie(saved->path, true) : kvtest::probeMovie(saved->path, true);
  if (!m.opened) {
    fail("the take does not open: " + m.error);
    return;
  }
  size_t videos = 0, audios = 0;
  for (auto& k : t.tracks)
    (k.video ? videos : audios)++;
  // Even a cut movie must hold as many video and sound tracks as were recorded, because the loop
  // below pairs them up by position.
  if (size_t(m.count(AVMEDIA_TYPE_VIDEO)) != videos || m.audio().size() != audios) {
    fail("the take holds " + std::to_string(m.count(AVMEDIA_TYPE_VIDEO)) + " video and " +
         std::to_string(m.audio().size()) + " sound tracks; recorded " + std::to_string(videos) +
         " and " + std::to_string(audios));
    return;
  }
  // A take a full disk cut short holds what was written: its length is not the status line's.
  for (const auto& track : m.tracks) {
    // A track that got nothing in a take shorter than a frame is as long as nothing.
    const double len = track.packets == 0 && track.decoded.empty() ? 0 : track.duration();
    // Allows one picture and 10 ms, about 43 ms, between a track and the length the status line
    // gives.
    if (!cut && std::fabs(len - said) > kFrame + 0.01)
      fail(std::string(track.type == AVMEDIA_TYPE_VIDEO ? "video" : "sound") + " track of " +
           std::to_string(len) + " s in a take of " + std::to_string(said) + " s");
  }
  // Position among the movie's sound tracks, which come in the order they had in the grabber.
  size_t a = 0;
  for (const auto& k : t.tracks) {
    if (k.video) {
      if (!k.checkFrames || t.goneDuring.count(k.uid) || cut)
        continue;
      const auto frames = kvtest::readVideoFrames(saved->path);
      int64_t last = -1, worst = 0;
      for (const auto& f : frames) {
        if (f.number < 0)
          continue;
        if (last >= 0) {
          if (f.number <= last) {
            fail("picture " + std::to_string(f.number) + " after " + std::to_string(last));
            break;
          }
          // Pictures missing between two neighbours: 14 after 10 makes 14 - 10 - 1 = 3. The
          // largest such gap is judged below.
          worst = std::max(worst, f.number - last - 1);
        }
        last = f.number;
      }
      // A pause leaves out the pictures of its time.
      const int64_t pausedFrames = int64_t(t.pausedSeconds * 30 * 1.2) + 3;
      // A pause of 2 s may hide 2 * 30 * 1.2 + 3 = 75 pictures, plus those reported as dropped. A
      // gap within that is put down to the pause.
      if (t.pauses > 0 && worst <= pausedFrames + int64_t(saved->droppedVideoFrames))
        worst = 0;
      if (uint64_t(worst) > saved->droppedVideoFrames)
        fail("a gap of " + std::to_string(worst) + " pictures; the status line reported " +
             std::to_string(saved->droppedVideoFrames) + " dropped");
      continue;
    }
    // Advances for each sound track before any of them is skipped. Otherwise the next one would be
    // compared with the wrong track of the file.
    const kvtest::ProbedTrack* track = m.audio()[a++];
    // A loss told holds silence from then on; one not told must have lost nothing but the
    // moment the device was away.
    const bool toldLoss = t.told.count("\"" + k.name + "\"") > 0;
    if (!k.checkTones || toldLoss || cut)
      continue;
    // Whether silence at this second is excused by the device being away. The margins cover the
    // time to notice and to recover: away from 2.0 to 3.0 excuses what lies between 1.7 and 3.5.
    auto awayAt = [&](double sec) {
      const auto it = t.away.find(k.uid);
      if (it == t.away.end())
        return false;
      for (auto& [from, to] : it->second)
        if (sec > from - 0.3 && sec < to + 0.5)
          return true;
      return false;
    };
    reach("ToneCheck on " + k.uid);
    const double rate = track->sampleRate;
    // At 48000 Hz a window is 4800 samples, a tenth of a second, and an edge 7200. The edges keep
    // the start and the end of the take out of the judgement.
    const size_t window = size_t(rate / 10), edge = size_t(rate * 0.15);
    for (size_t ch = 0; ch < track->decoded.size() && ch < k.map.size(); ++ch) {
      const auto& x = track->decoded[ch];
      const double want = kvdev::syntheticToneHz(uint32_t(k.map[ch]));
      // Less than two edges and a window, 19200 samples or 0.4 s at 48000 Hz, leaves nothing to
      // judge.
      if (x.size() < 2 * edge + window)
        break;
      const auto whole = kvtest::analyseChannel(x, rate, edge, x.size() - 2 * edge);
      // Each device channel has its own tone, so a wrong frequency means the channel map sent
      // another channel here. For 1000 Hz, 970 to 1030 passes.
      if (std::fabs(whole.toneHz - want) > want * 0.03) {
        fail("sound track " + std::to_string(a) + " channel " + std::to_string(ch + 1) +
             " carries " + std::to_string(whole.toneHz) + " Hz, its device channel " +
             std::to_string(want) + " Hz");
        break;
      }
      for (size_t from = edge; from + window + edge <= x.size(); from += window) {
        const auto w = kvtest::analyseChannel(x, rate, from, window);
        // The whole-track figure would hide a short dropout, so the level is looked at again in
        // steps of a tenth of a second.
        if (w.levelDb < -40 && !awayAt(double(from) / rate)) {
          fail("sound track " + std::to_string(a) + " channel " + std::to_string(ch + 1) +
               " is silent at " + std::to_string(double(from) / rate) + " s (" +
               std::to_string(w.levelDb) + " dB) while its source sounded");
          break;
        }
      }
    }
  }
}

void Session::menuItem(const QList<QAction*>& items, uint32_t pick)
{
  if (items.isEmpty())
    return;
  // Enabled states are refreshed first, as they would be when a person opens the menu, so the test
  // below sees what that person would see.
  c->validateMenus();
  QAction* a = items[int(pick % uint32_t(items.size()))];
  if (!a->isEnabled())
    return;
  a->trigger();
  reach(std::string("Menu ") + a->text().toStdString());
}

QAction* fileMenuAction(KVController& c, const QString& title)
{
  // The title must match to the letter, ellipsis included. No match gives null, which setupSheet
  // accepts.
  c.validateMenus();
  for (QAction* a : c.mainWindow()->fileMenu->actions())
    if (a->text() == title)
      return a;
  return nullptr;
}

// Just three names, so that saves, restores, deletions and replaced files meet on the same file
// often.
std::string setupName(uint32_t a) { return "Setup " + std::to_string(a % 3); }

void Session::setupSheet(const Step& s, QAction* action)
{
  if (!action || !action->isEnabled())
    return;
  const std::string name = setupName(s.a);
  // Cancels one time in five, when s.b is a multiple of 5.
  const bool ok = s.b % 5 != 0;
  const fs::path file = mSetups / (name + ".Kestrova");
  const bool exists = fs::exists(file);
  const std::string title = action->text().toStdString();
  // The open sheets list the setups there are: a user picks one of them.
  if (!exists && title.rfind("Save", 0) != 0)
    return;
  // Taken before the sheet opens: after a Save the file must hold exactly these bytes.
  const auto before = c->grabber()->settings();
  action->trigger();
  QFileDialog* panel = c->settingsPanel();
  if (!panel) {
    fail("no sheet after " + action->text().toStdString());
    return;
  }
  panel->setDirectory(QString::fromStdString(mSetups.string()));
  panel->selectFile(QString::fromStdString(name + ".Kestrova"));
  // done is protected in QFileDialog and public in QDialog, hence the cast. The call is virtual
  // and still runs the file dialog's version.
  static_cast<QDialog*>(panel)->done(ok ? QDialog::Accepted : QDialog::Rejected);
  kvtest::spinFor(10);
  reach(title + (ok ? " OK" : " Cancel"));
  if (!ok)
    return;
  if (title.rfind("Save", 0) == 0) {
    if (before)
      mSaved[name] = *before;
    // A new save makes the file valid again, so its device count is noted and an earlier
    // replacement forgotten.
    mSavedEpoch[name] = mDeviceEpoch;
    mReplaced.erase(name);
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (before && bytes != *before)
      fail("the saved file " + name + " is not the setup in force");
  } else if (title.rfind("Restore", 0) == 0) {
    const auto r = mReplaced.find(name);
    if (r != mReplaced.end() && r->second != 1) {
      // What the file holds is no longer a readable setup, so the restore must say so in an alert.
      mTokens.push_back({"restoring settings", true, 0, "a replaced setup file", false});
      return;
    }
    // Byte equality can be asked for when the file is the saved one and the devices are as they
    // were. With a device changed or away, the setup in force may rightly differ.
    if (r == mReplaced.end() && mSaved.count(name) && mSavedEpoch[name] == mDeviceEpoch &&
        !mInterfaceGone && !mCameraGone) {
      c->grabber()->stop();
      const auto now = c->grabber()->settings();
      c->grabber()->preview();
      if (!now || *now != mSaved[name])
        fail("the setup restored from " + name + " is not the one saved");
    }
  } else if (title.rfind("Delete", 0) == 0) {
    if (fs::exists(file))
      fail("the deleted setup " + name + " is still there");
    mSaved.erase(name);
    mReplaced.erase(name);
  }
}

// A setup file replaced between its save and its restore: by another setup (which the
// restore then brings), by bytes that are no setup, by nothing, by half of itself.
void Session::replaceSetupFile(const Step& s)
{
  const std::string name = setupName(s.a);
  const fs::path file = mSetups / (name + ".Kestrova");
  if (!fs::exists(file))
    return;
  const int how = int(s.b % 4);
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Takes the first saved setup under another name. With none, the file gets its own bytes back.
  if (how == 0) {
    for (auto& [other, saved] : mSaved)
      if (other != name) {
        bytes = saved;
        break;
      }
  } else if (how == 1) {
    // Seeded from the step, so a replay writes the same bytes.
    std::mt19937 rng(s.b);
    for (auto& b : bytes)
      b = uint8_t(rng());
  } else if (how == 2) {
    bytes.clear();
  } else {
    bytes.resize(bytes.size() / 2);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A file holding another setup is a setup: what it holds comes back.
  mReplaced[name] = how == 0 ? 1 : 2 + how;
  // The name now stands for the other setup, so its bytes and device count are taken over and a
  // later restore is compared in full. If no other setup matches, the entry stays 1, and a restore
  // is neither compared nor expected to complain.
  if (how == 0) {
    for (auto& [other, saved] : mSaved)
      if (other != name && saved == bytes) {
        mSaved[name] = saved;
        mSavedEpoch[name] = mSavedEpoch[other];
        mReplaced.erase(name);
      }
  }
  reach("ReplaceSetupFile how " + std::to_string(how));
}

// ---- inside the settings panel ----

std::vector<QWidget*> strips(SGAudioSettingsLayout& l)
{
  std::vector<QWidget*> out;
  for (QWidget* w : l.recDeviceChannelsContainerView->findChildren<QWidget*>("DeviceChannelStrip"))
    if (w->isVisible())
      out.push_back(w);
  return out;
}

bool Session::runPanel(QWidget* w, const std::vector<uint32_t>& script, uint32_t closeWay)
{
  auto* l = qobject_cast<SGAudioSettingsLayout*>(w);
  // Refusing the window lets OnModal keep looking.
  if (!l)
    return false;
  // The panel answers a change of channels the chosen output format cannot take with a
  // sentence: the user's own doing, told as often as it happens.
  for (size_t i = 0; i < script.size(); ++i)
    mTokens.push_back(
        {"The output format chosen for this track cannot record", false, 0, "panel", false});
  for (uint32_t v : script) {
    // An action may have closed the panel, and the rest of the script then has nothing to act on.
    if (!l->isVisible())
      break;
    panelAction(*l, v);
  }
  // The effects sheet lies on top of the panel, so it is closed before the panel itself.
  if (l->fxPanel && l->fxPanel->isVisible())
    click(l->fxCloseButton);
  // Closed each way: OK, Cancel, Escape, the window's close button.
  // OK twice as often as each other way.
  const uint32_t way = closeWay % 5 == 4 ? 0 : closeWay % 5;
  switch (way) {
  case 0: click(l->okButton); break;
  case 1: click(l->cancelButton); break;
  case 2: sendKey(l, Qt::Key_Escape); break;
  default: l->close(); break;
  }
  reach(std::string("Panel closed by ") + (const char*[]){"OK", "Cancel", "Escape", "close"}[way]);
  // OK can be refused and leave the panel open. The click that opened it would then not return, so
  // Cancel ends it.
  if (l->isVisible())
    click(l->cancelButton);
  return true;
}

void Session::panelAction(SGAudioSettingsLayout& l, uint32_t v)
{
  // Kinds 14 to 17 are the effects sheet: reached as often as a user reaches for it.
  const uint32_t r = v % 19, p = v / 19;
  // The remainder by 19 picks the control and the quotient is the choice within it: 100 gives r =
  // 5 and p = 5, mute on strip 5 % count. 14 to 17 all become 14, the effects sheet, and 18
  // becomes 15, a wait.
  const uint32_t kind = r >= 14 && r < 18 ? 14 : (r == 18 ? 15 : r);
  const auto ss = strips(l);
  // Looks up a control on the strip that p selects. With no strip in view it gives null, which the
  // later casts and usable pass on as nothing to do.
  auto stripChild = [&](const char* name) -> QWidget* {
    if (ss.empty())
      return nullptr;
    return ss[p % ss.size()]->findChild<QWidget*>(name);
  };
  switch (kind) {
  case 0:
    if (choose(l.recDevicesPopUp, p))
      reach("Panel device " + l.recDevicesPopUp->currentText().left(40).toStdString());
    break;
  case 1: choose(l.recDeviceInputsPopUp, p) && (reach("Panel input"), true); break;
  case 2: choose(l.recDeviceFormatPopUp, p) && (reach("Panel format"), true); break;
  case 3:
    if (usable(l.recMasterGainSlider)) {
      sendKey(l.recMasterGainSlider, p % 2 ? Qt::Key_PageUp : Qt::Key_PageDown);
      reach("Panel record gain");
    }
    break;
  case 4:
    click(qobject_cast<QAbstractButton*>(stripChild("enable"))) && (reach("Strip enable"), true);
    break;
  case 5:
    click(qobject_cast<QAbstractButton*>(stripChild("mute"))) && (reach("Strip mute"), true);
    break;
  case 6:
    click(qobject_cast<QAbstractButton*>(stripChild("solo"))) && (reach("Strip solo"), true);
    break;
  case 7:
    // p already chose the strip by its remainder. Dividing it first lets the menu item vary apart
    // from the strip.
    choose(qobject_cast<QComboBox*>(stripChild("label")), p / 17) && (reach("Strip label"), true);
    break;
  case 8:
    if (QWidget* g = stripChild("gain"); usable(g)) {
      sendKey(g, (p / 17) % 2 ? Qt::Key_PageUp : Qt::Key_PageDown);
      reach("Strip gain");
    }
    break;
  case 9: choose(l.prevDevicesPopUp, p) && (reach("Panel preview device"), true); break;
  case 10:
    if (usable(l.prevMasterGainSlider)) {
      sendKey(l.prevMasterGainSlider, p % 2 ? Qt::Key_PageUp : Qt::Key_PageDown);
      reach("Panel preview gain");
    }
    break;
  case 11: {
    QAbstractButton* boxes[] = {l.useHardwareGainButton, l.hardPlaythruEnabledButton,
                                l.previewWhileRecordingButton};
    click(boxes[p % 3]) && (reach("Panel check box " + std::to_string(p % 3)), true);
    break;
  }
  case 12: choose(l.previewFlagsPopUp, p) && (reach("Panel preview flags"), true); break;
  case 13: {
    if (!usable(l.outputFormatButton))
      break;
    // Polls while the button's click is in the dialog's own loop, and accepts that dialog by its
    // object name; the panel below it is modal too.
    OnModal handler([&](QWidget* w) {
      if (w->objectName() != "StdAudioDialog")
        return false;
      outputFormatDialog(w, p);
      return true;
    });
    l.outputFormatButton->click();
    break;
  }
  case 14: effectsSheet(l, p); break;
  // Waits 50 to 249 ms so that the panel's timers and meters run with the panel open.
  default: kvtest::spinFor(int(50 + p % 200)); break;
  }
}

void Session::outputFormatDialog(QWidget* w, uint32_t p)
{
  auto combo = [&](const char* name) { return w->findChild<QComboBox*>(name); };
  // The format first (each is reached), then what it offers.
  choose(combo("format"), p % 7);
  reach("OutputFormat " + (combo("format") ? combo("format")->currentText().toStdString() : ""));
  const char* others[] = {"rate", "depth", "sampleType", "byteOrder", "bitRate", "layout"};
  uint32_t q = p / 7;
  for (const char* name : others) {
    if (q % 3 == 0)
      choose(combo(name), q / 3);
    // Takes the next number from this one, so each menu has its own chance of being changed. With
    // p = 70, q is 10 and rate stays; then q is 3, depth gets pick 1, and q goes on as 1 + 0x9e37.
    q = q / 3 + 0x9e37u * (q & 1);
  }
  auto* box = w->findChild<QDialogButtonBox*>();
  // Uses high bits of p, away from the low ones that chose the format. OK is pressed about two
  // times in three.
  const bool ok = (p >> 20) % 3 != 0;
  if (box)
    click(box->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel));
  reach(std::string("OutputFormat ") + (ok ? "OK" : "Cancel"));
  // OK with a choice the encoder refuses leaves the dialog open and says why.
  if (w->isVisible() && box)
    click(box->button(QDialogButtonBox::Cancel));
}

std::vector<AUGenericView*> editors(SGAudioSettingsLayout& l)
{
  std::vector<AUGenericView*> out;
  for (QObject* child : l.fxContainerView->children())
    if (auto* e = qobject_cast<AUGenericView*>(child))
      out.push_back(e);
  return out;
}

void Session::effectsSheet(SGAudioSettingsLayout& l, uint32_t p)
{
  if (!click(l.fxPanelButton))
    return;
  // The sheet may not be in view yet when the click returns, so it gets up to three seconds.
  if (!kvtest::spinUntil([&] { return l.fxPanel->isVisible(); }, 3000)) {
    fail("the effects sheet did not open");
    return;
  }
  reach("Effects sheet");
  const uint32_t ops = 1 + p % 3;
  for (uint32_t i = 0; i < ops && l.fxPanel->isVisible(); ++i) {
    // Five fresh bits for each action, starting at bit 2, 7 and 12; the way of closing uses bit 18
    // and up. 0 to 13 add an effect, 14 to 19 remove one, 20 to 31 move a slider.
    const uint32_t op = (p >> (2 + 5 * i)) & 31;
    if (op < 14) {
      // The first item is the menu's title, "Select an effect"; the menu shows it again
      // once an effect is added.
      const int count = l.addFXButton->count();
      // Skips the title at index 0: with 5 entries, op 9 gives 1 + 9 % 4 = 2. A menu holding just
      // its title gives 0, which adds nothing.
      int pick = count > 1 ? 1 + int(op % uint32_t(count - 1)) : 0;
      // One time in three a test fixture's plugin, hostile ones among them.
      std::vector<int> fixtures;
      for (int k = 1; k < count; ++k)
        if (l.addFXButton->itemText(k).startsWith("Test "))
          fixtures.push_back(k);
      if (op % 3 == 0 && !fixtures.empty())
        pick = fixtures[(op / 3) % fixtures.size()];
      const std::string name = pick ? l.addFXButton->itemText(pick).toStdString() : "";
      if (pick && usable(l.addFXButton) &&
          (l.addFXButton->model()->flags(l.addFXButton->model()->index(pick, 0)) &
           Qt::ItemIsEnabled)) {
        l.addFXButton->setCurrentIndex(pick);
        emit l.addFXButton->activated(pick);
        reach("Effect add " + name);
        // A plugin that goes wrong while running is stopped and the user told, naming it.
        if (name.find("Test") != std::string::npos)
          mTokens.push_back({name, false, 0, "a hostile plugin added", false});
      }
    } else if (op < 20) {
      click(l.removeFXButton) && (reach("Effect remove"), true);
    } else {
      const auto es = editors(l);
      // Without an effect in the chain there is no editor, and an editor need not have a slider;
      // usable covers both a null and a disabled one.
      if (!es.empty())
        if (QSlider* s = es[op % es.size()]->sliderFor(0); usable(s)) {
          sendKey(s, op % 2 ? Qt::Key_PageUp : Qt::Key_PageDown);
          reach("Effect change");
        }
    }
  }
  if (!l.fxPanel->isVisible())
    return;
  switch ((p >> 18) % 3) {
  case 0:
    click(l.fxCloseButton);
    reach("Effects closed by button");
    break;
  case 1:
    sendKey(l.addFXButton, Qt::Key_Escape);
    reach("Effects closed by Escape");
    break;
  default:
    l.fxPanel->close();
    reach("Effects closed by close");
    break;
  }
  if (!kvtest::spinUntil([&] { return !l.fxPanel->isVisible(); }, 3000))
    fail("the effects sheet did not close");
}

bool Session::runVideoDialog(QWidget* w, const std::vector<uint32_t>& script, uint32_t closeWay)
{
  if (w->objectName() != "VideoSettingsDialog")
    return false;
  auto* d = static_cast<QDialog*>(w);
  const char* names[] = {"device", "input", "size", "rate", "compressor"};
  for (uint32_t v : script) {
    QComboBox* combo = w->findChild<QComboBox*>(names[v % 5]);
    // The remainder picks the menu and the quotient the item: 17 is "size" with pick 3. A menu
    // that is missing gives null, and choose then does nothing.
    if (choose(combo, v / 5))
      reach(std::string("Video ") + names[v % 5] + " " +
            (v % 5 == 0 ? combo->currentText().left(30).toStdString() : ""));
  }
  auto* box = w->findChild<QDialogButtonBox*>();
  const uint32_t way = closeWay % 5 == 4 ? 0 : closeWay % 5;
  switch (way) {
  case 0: box ? click(box->button(QDialogButtonBox::Ok)) : (d->accept(), true); break;
  case 1: box ? click(box->button(QDialogButtonBox::Cancel)) : (d->reject(), true); break;
  case 2: sendKey(d, Qt::Key_Escape); break;
  default: d->close(); break;
  }
  reach(std::string("Video dialog closed by ") +
        (const char*[]){"OK", "Cancel", "Escape", "close"}[way]);
  // If the chosen way left the dialog open, it is rejected here so that the click that opened it
  // can return.
  if (d->isVisible())
    d->reject();
  return true;
}

// ---- the system ----

void Session::deviceGone(const std::string& uid, const std::string& name, bool require)
{
  // Counted even for a device without a name, because a setup saved before may no longer come back
  // the same.
  ++mDeviceEpoch;
  // A device that was not listed cannot be named in an alert, so no token is left for it.
  if (name.empty())
    return;
  bool used = false;
  for (auto& d : trackDevices())
    used = used || d == uid;
  if (mTake) {
    for (auto& k : mTake->tracks)
      if (k.uid == uid)
        mTake->goneDuring.insert(uid);
  }
  // A loss is told once, naming the track's device: required for a take that records it.
  const bool recordedNow = mTake && mTake->goneDuring.count(uid);
  // The window stays open, with 1e9 as its end, until deviceBack closes it.
  if (recordedNow)
    mTake->away[uid].push_back({runSeconds(), 1e9});
  // A device lost twice in one take is told once: its track holds silence from the first.
  for (auto& k : mTokens)
    if (recordedNow && k.checkAtStop && k.needle == "\"" + name + "\"") {
      // The earlier token already allows the one alert this take may give. A second loss can make
      // it required but adds no second permission.
      k.required = k.required || require;
      return;
    }
  // The needle is the name in quotes. The reason text must contain the uid, since stop and
  // deviceBack find a device's tokens by searching for it there. Outside a take that records the
  // device the alert is allowed but not owed.
  mTokens.push_back({"\"" + name + "\"", require && recordedNow, 0,
                     "the simulator took " + uid + " away" + (recordedNow ? " mid-take" : ""),
                     recordedNow});
  (void)used;
}

void Session::deviceBack(const std::string& uid)
{
  ++mDeviceEpoch;
  if (!mTake || !mTake->away.count(uid) || mTake->away[uid].empty())
    return;
  auto& last = mTake->away[uid].back();
  // Closes the open window at the present position in the movie. A loss at 4.0 that ends at 4.3
  // lasted less than half a second, so its alert stops being required but stays allowed.
  if (last.second >= 1e9)
    last.second = runSeconds();
  // Away for a moment, a device may lose nothing, and then nothing is told: the tones say
  // whether it did.
  if (last.first > 0 && last.second - last.first < 0.5)
    for (auto& k : mTokens)
      if (k.checkAtStop && k.why.find(uid) != std::string::npos)
        k.required = false;
}

void Session::pulseSinkAdd(const Step& s)
{
  // At most three sinks at a time, so that a long play does not fill the device menus.
  if (!env().pulseUp || mSinks.size() >= 3)
    return;
  // The counter goes up even if loading fails, so no name is used twice in a session and an old
  // uid does not come back as another device.
  const std::string sink = "kv_sim_" + std::to_string(++mSinkCounter);
  std::string description;
  switch (s.a % 3) {
  case 0: description = "Sim Sink " + std::to_string(mSinkCounter); break;
  case 1:
    description = "<b>Sim</b> &amp; <i>" + std::to_string(mSinkCounter) + "</i> <img src=x>";
    break;
  // 4 + 996 makes a name of 1000 characters. The case before it holds markup, which must be shown
  // as plain text.
  default: description = "Long" + std::string(996, char('a' + mSinkCounter % 26)); break;
  }
  std::string index;
  // The description passes through several layers of quotes, as it contains spaces and markup. The
  // module index that pactl prints is kept, because unloading asks for it.
  if (env().pulse->pactl("load-module module-null-sink sink_name=" + sink +
                             " \"sink_properties='device.description=\\\"" + description +
                             "\\\"'\"",
                         &index) == 0 &&
      !index.empty()) {
    mSinks.push_back({index, sink});
    reach(std::string("PulseSinkAdd ") + (const char*[]){"plain", "markup", "1000 chars"}[s.a % 3]);
  }
}

void Session::pulseSinkRemove(const Step& s)
{
  if (mSinks.empty())
    return;
  const size_t i = s.a % mSinks.size();
  // Copies the pair, since the entry is erased before the names are last used.
  const auto [index, sink] = mSinks[i];
  // Its monitor is the record device a track may use.
  const std::string uid = "pulse:" + sink + ".monitor";
  // Asked while the monitor is still listed; after the unload the name could come back empty and
  // no token would be left.
  const std::string name = audioDeviceName(uid);
  env().pulse->pactl("unload-module " + index);
  mSinks.erase(mSinks.begin() + long(i));
  deviceGone(uid, name, true);
  deviceGone("pulse:" + sink, audioDeviceName("pulse:" + sink), false);
  reach("PulseSinkRemove");
}

std::string Session::pulseUidsInUse() const
{
  std::string out;
  for (auto& d : trackDevices())
    if (d.rfind("pulse:", 0) == 0)
      out += d + " ";
  return out;
}

void Session::pulseFreeze(const Step& s)
{
  if (!env().pulseUp)
    return;
  // Between 300 and 2999 ms.
  const int ms = int(300 + s.a % 2700);
  // A stalled server may be taken for a lost device, so an alert is allowed for each track on it
  // but not demanded.
  for (auto& d : trackDevices())
    if (d.rfind("pulse:", 0) == 0)
      deviceGone(d, audioDeviceName(d), false);
  env().pulse->freeze();
  // The window answers while the server does not.
  const int64_t t0 = nowNs();
  double worst = 0;
  while (secondsSince(t0) * 1000 < ms) {
    kvtest::spinFor(50);
    worst = std::max(worst, answerMs());
  }
  // Thawed before the result is judged, so that a failure does not leave the server frozen for the
  // next play.
  env().pulse->thaw();
  // Looser than the 100 ms of checkAfterStep, because a call to the server may have to run into
  // its time limit first.
  if (worst > 1000)
    fail("the window took " + std::to_string(worst) +
         " ms to answer while the sound server was frozen");
  reach("PulseFreeze " + pulseUidsInUse());
}

void Session::pulseRestart()
{
  if (!env().pulse)
    return;
  // Names are collected before the server goes, as its devices leave the list with it.
  for (auto& d : trackDevices())
    if (d.rfind("pulse:", 0) == 0)
      deviceGone(d, audioDeviceName(d), false);
  env().pulse->kill();
  mSinks.clear(); // they went with it
  env().pulseUp = env().pulse->start();
  if (!env().pulseUp)
    fail("the private PulseAudio server did not start again");
  reach("PulseRestart " + pulseUidsInUse());
}

void Session::cameraNodeToggle()
{
  if (!haveCameraServer())
    return;
  if (env().cameraNode) {
    // Looked up before the node is stopped. If it was not listed, both stay empty and deviceGone
    // merely counts the change.
    std::string uid, name;
    for (const auto& d : kvdev::VideoDeviceRegistry::instance().devices())
      if (d.name == "KV-Sim-Camera") {
        uid = d.uid;
        name = d.name;
      }
    env().cameraNode.reset();
    deviceGone(uid, name, true);
    reach("CameraNode stop");
  } else {
    startCameraNode();
    reach("CameraNode start");
  }
}

void Session::setCapturePath(const fs::path& file)
{
  if (!click(c->mainWindow()->browseButton))
    return;
  QFileDialog* sheet = nullptr;
  // The window may own several file dialogs, so the sheet is told by being visible and by its
  // title.
  for (auto* d : c->mainWindow()->findChildren<QFileDialog*>())
    if (d->isVisible() && d->windowTitle() == "Capture To")
      sheet = d;
  if (!sheet) {
    fail("Browse opened no sheet");
    return;
  }
  sheet->setDirectory(QString::fromStdString(file.parent_path().string()));
  sheet->selectFile(QString::fromStdString(file.string()));
  // Through the base class again, as QFileDialog keeps done protected.
  static_cast<QDialog*>(sheet)->done(QDialog::Accepted);
  kvtest::spinFor(10);
}

// The capture folder removed between takes (a Record then says why) and made again.
void Session::captureFolderToggle()
{
  // Left alone during a take, whose file lies in that folder, and while the small disk is the
  // capture place.
  if (mTake || mSmallDisk)
    return;
  std::error_code ec;
  if (!mFolderGone) {
    fs::remove_all(mCapture, ec);
    mFolderGone = true;
    reach("CaptureFolder gone");
  } else {
    fs::create_directories(mCapture, ec);
    mFolderGone = false;
    reach("CaptureFolder back");
  }
}

void Session::captureDiskToggle()
{
  if (mTake || mFolderGone || !usable(c->mainWindow()->browseButton))
    return;
  if (!mSmallDisk) {
    // 6 MiB, small enough for a take to fill. Where no disk can be mounted the step does nothing.
    auto disk = std::make_unique<kvtest::SmallDisk>(6u << 20);
    if (!disk->mounted())
      return;
    mSmallDisk = std::move(disk);
    setCapturePath(mSmallDisk->path() / "Full.mov");
    // A take that fills the disk ends with a sentence naming where.
    mTokens.push_back({mSmallDisk->path().string(), false, 0, "a take into a small disk", false});
    // A second permission, as the sentence about a full disk need not contain the path. Neither
    // token is required, since a short take may fit.
    mTokens.push_back({"disk", false, 0, "a take into a small disk", false});
    reach("CaptureDisk small");
  } else {
    // The capture path is moved off the disk before the disk goes away.
    setCapturePath(mCapture / "KV capture.mov");
    mSmallDisk.reset();
    reach("CaptureDisk back");
  }
}

// ---- the checks after every step ----

// Posts an event to the main window and times its delivery.
double Session::answerMs()
{
  bool delivered = false;
  const int64_t t0 = nowNs();
  // The timer takes its place behind the events already waiting, so the time until it fires is how
  // long a user's event would wait. After 5 seconds without an answer the time spent is returned,
  // which is over any limit used here.
  QTimer::singleShot(0, c->mainWindow(), [&] { delivered = true; });
  kvtest::spinUntil([&] { return delivered; }, 5000);
  return double(nowNs() - t0) / 1e6;
}

void Session::checkAlerts()
{
  const auto& history = appkit::alertHistory();
  // Goes on where the last call ended, so each alert is judged once although this is called
  // several times per step and during the wait in stop.
  for (; mAlertsSeen < history.size(); ++mAlertsSeen) {
    const std::string& m = history[mAlertsSeen].message;
    // One alert may tell several losses: it takes one token of each device it names.
    bool allowed = false;
    std::set<std::string> taken;
    // A token is used once. A second token with the same needle is taken by this alert only if the
    // text holds the needle a second time, as when two devices share a name.
    for (auto& k : mTokens)
      if (k.seen == 0 && m.find(k.needle) != std::string::npos &&
          (!taken.count(k.needle) || m.find(k.needle, m.find(k.needle) + 1) != std::string::npos)) {
        k.seen = 1;
        allowed = true;
        taken.insert(k.needle);
        if (k.needle.empty())
          break;
      }
    if (!allowed) {
      // Used tokens of a running take stay in the list until Stop. An alert that matches one of
      // them but finds no free token is reported as a repeat and not as unexplained.
      bool twice = false;
      for (auto& k : mTokens)
        twice = twice || (!k.needle.empty() && m.find(k.needle) != std::string::npos);
      fail(std::string(twice ? "an alert told twice: " : "an alert the simulator did not cause: ") +
           shortText(m, 300));
    }
  }
}

void Session::checkAfterStep(const Step&)
{
  // Alive, and the window answers within 100 ms; a busy machine may take one probe late,
  // a window that stalls takes every one.
  double best = 1e9;
  // Stops at the first probe within 100 ms, so a healthy window costs one. The probes also run the
  // event loop, which lets late alerts arrive before they are checked.
  for (int i = 0; i < 3 && best > 100; ++i)
    best = std::min(best, answerMs());
  outcome.answerMs.push_back(best);
  if (best > 100)
    fail("the window took " + std::to_string(int(best)) + " ms to answer");
  checkAlerts();
  // Tokens tied to a take are skipped, as their alert may come as late as the Stop.
  for (auto& k : mTokens)
    if (k.required && !k.checkAtStop && k.seen == 0)
      fail("no alert for " + k.why);
  // An allowed alert that has not come stays allowed for later steps. Those of the panel end with
  // the step, because their cause is gone once the panel is closed.
  mTokens.erase(std::remove_if(mTokens.begin(), mTokens.end(),
                               [](const Token& k) {
                                 return (!k.checkAtStop && k.seen) || k.why == "panel";
                               }),
                mTokens.end());
}

void Session::run(const Step& s, size_t)
{
  switch (s.act) {
  case Act::AddAudio: addAudio(s); break;
  case Act::AddVideo: addVideo(s); break;
  case Act::TrackSettings: trackSettings(s); break;
  case Act::RemoveTrack: removeTrack(s); break;
  case Act::RecordPause: recordPause(); break;
  case Act::Stop: stop(); break;
  case Act::Wait: kvtest::spinFor(int(100 + s.a % 1900)); break;
  case Act::PreviewQualityPopUp:
    choose(c->previewQualityPopUp(), s.a) && (reach("PreviewQualityPopUp"), true);
    break;
  case Act::FrameRateItem: menuItem(c->frameRateItems(), s.a); break;
  case Act::QualityItem: menuItem(c->previewQualityItems(), s.a); break;
  case Act::SaveSetup: setupSheet(s, fileMenuAction(*c, "Save Settings…")); break;
  case Act::RestoreSetup: setupSheet(s, fileMenuAction(*c, "Restore Settings…")); break;
  case Act::DeleteSetup: setupSheet(s, fileMenuAction(*c, "Delete Settings…")); break;
  case Act::ReplaceSetupFile: replaceSetupFile(s); break;
  case Act::InterfaceToggle: {
    auto d = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open(kSynthUid));
    mInterfaceGone = !mInterfaceGone;
    // Gone is recorded before the device disappears, while its name can still be read. Back is
    // recorded after it has returned, so the time away is not counted too short.
    if (mInterfaceGone)
      deviceGone(kSynthUid, audioDeviceName(kSynthUid), true);
    d->setPresent(!mInterfaceGone);
    reach(mInterfaceGone ? "Interface gone" : "Interface back");
    if (!mInterfaceGone)
      deviceBack(kSynthUid);
    break;
  }
  case Act::CameraToggle:
    mCameraGone = !mCameraGone;
    if (mCameraGone)
      deviceGone(kvdev::kSyntheticCameraUid, kvdev::kSyntheticCameraName, true);
    // The same order as for the interface: tokens first, then the device goes, and deviceBack once
    // it is there again.
    kvdev::setSyntheticCameraPresent(!mCameraGone);
    reach(mCameraGone ? "Camera gone" : "Camera back");
    if (!mCameraGone)
      deviceBack(kvdev::kSyntheticCameraUid);
    break;
  case Act::PulseSinkAdd: pulseSinkAdd(s); break;
  case Act::PulseSinkRemove: pulseSinkRemove(s); break;
  case Act::PulseFreeze: pulseFreeze(s); break;
  case Act::PulseRestart: pulseRestart(); break;
  case Act::CameraNodeToggle: cameraNodeToggle(); break;
  case Act::CaptureFolderToggle: captureFolderToggle(); break;
  case Act::CaptureDiskToggle: captureDiskToggle(); break;
  case Act::Count: break;
  }
  // A take a fault ended (a full disk) is over without a Stop: its checks follow as at one.
  if (mTake && !c->grabber()->isRecording()) {
    Take t = *mTake;
    mTake.reset();
    ++outcome.takes;
    // No Stop will follow to judge these tokens, so they are handed to the check after this step.
    for (auto& k : mTokens)
      k.checkAtStop = false;
    reach("Take ended by the program");
    // Its alert comes a moment later.
    kvtest::spinTimerTicks(5);
    // The timing of the clicks is not compared here, so recordedSeconds is left without its last
    // stretch.
    checkTake(t, true);
  }
}

} // namespace

// ---- steps ----

const char* actName(Act act) { return kActNames[size_t(act)]; }

std::string describe(const Step& s)
{
  // Writes what parse reads: a and b, then the script in brackets if there is one, as in
  // AddAudio(1,2,[3 4]).
  std::ostringstream o;
  o << actName(s.act) << "(" << s.a << "," << s.b;
  if (!s.script.empty()) {
    o << ",[";
    for (size_t i = 0; i < s.script.size(); ++i)
      o << (i ? " " : "") << s.script[i];
    o << "]";
  }
  o << ")";
  return o.str();
}

std::string describe(const std::vector<Step>& steps)
{
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i)
    out += "  " + std::to_string(i + 1) + ". " + describe(steps[i]) + "\n";
  return out;
}

std::vector<Step> parse(const std::string& text)
{
  std::vector<Step> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('(', at);
    const size_t close = text.find(')', open);
    // Text after the last complete pair of parentheses is ignored.
    if (open == std::string::npos || close == std::string::npos)
      break;
    std::string name = text.substr(at, open - at);
    // Drops the numbering and separators in front of a name, so a step copied from a printed list
    // works: "  3. Wait" becomes "Wait".
    name.erase(0, name.find_first_not_of(" ;\n\t0123456789."));
    Step s;
    bool known = false;
    for (size_t k = 0; k < size_t(Act::Count); ++k)
      if (name == kActNames[k]) {
        s.act = Act(k);
        known = true;
      }
    std::string args = text.substr(open + 1, close - open - 1);
    // Commas and brackets become spaces, and the numbers are then read in order: a, b, and the
    // rest as the script. Missing numbers end the reading, so "Stop()" is a valid step.
    for (char& ch : args)
      if (ch == ',' || ch == '[' || ch == ']')
        ch = ' ';
    std::istringstream in(args);
    in >> s.a >> s.b;
    for (uint32_t v; in >> v;)
      s.script.push_back(v);
    // A step whose name is unknown is left out and parsing goes on behind it.
    if (known)
      out.push_back(s);
    at = close + 1;
  }
  return out;
}

std::vector<Step> generate(uint64_t seed, size_t count)
{
  std::mt19937_64 rng(seed);
  // The same seed gives the same steps with one standard library. Another may draw differently
  // from a distribution, so the printed list is the dependable record of a failure.
  std::discrete_distribution<int> kind(std::begin(kWeights), std::end(kWeights));
  std::vector<Step> out;
  for (size_t i = 0; i < count; ++i) {
    Step s;
    s.act = Act(kind(rng));
    s.a = uint32_t(rng());
    s.b = uint32_t(rng());
    // These three open a window, and the script holds 0 to 6 actions to perform in it. Other kinds
    // take their choices from a and b alone.
    if (s.act == Act::AddAudio || s.act == Act::AddVideo || s.act == Act::TrackSettings) {
      const size_t n = rng() % 7;
      for (size_t j = 0; j < n; ++j)
        s.script.push_back(uint32_t(rng()));
    }
    out.push_back(std::move(s));
  }
  return out;
}

void setUpEnvironment()
{
  // The servers, plugins and track kinds are set up once per process, however many plays follow.
  static bool done = false;
  if (done)
    return;
  done = true;
  // A PulseAudio of this process's own: the simulator freezes and restarts it, which the
  // server the other tests share must not see.
  if (std::getenv("KV_TEST_PULSE")) {
    env().pulse = std::make_unique<kvtest::PrivatePulseServer>(7200);
    env().pulseUp = env().pulse->start();
    // Sound clients of this process find their server through this variable, so it is set before
    // the device lists are first used below.
    if (env().pulseUp)
      setenv("PULSE_SERVER", env().pulse->server().c_str(), 1);
  }
  // The process id keeps test processes that share one camera server from using the same node
  // name.
  env().cameraNodeName = "kv_sim_camera_" + std::to_string(::getpid());
  startCameraNode();
  SGAudio::registerTrackMaker();
  SGAudioSettings::installAsSettingsPanel();
  for (auto& p : ladspa::scan({KV_LADSPA_FIXTURES, KV_LADSPA_RUNTIME}, ladspa::probeHelperPath()))
    env().plugins.push_back(registerAudioComponent(p.description, p.name, p.factory));
  // The servers' devices and the camera node listed before the first play.
  kvtest::spinUntil(
      [] {
        // A server that is not in use counts as ready. The wait ends after 10 seconds either way,
        // and the plays then run with the devices listed so far.
        bool camera = !env().cameraNode;
        for (const auto& d : kvdev::VideoDeviceRegistry::instance().devices())
          camera = camera || d.name == "KV-Sim-Camera";
        bool pulse = !env().pulseUp;
        for (const auto& d : kvdev::AudioDeviceRegistry::instance().devices())
          pulse = pulse || d.uid == "pulse:kv_sine";
        return camera && pulse;
      },
      10000);
}

Outcome play(const std::vector<Step>& steps, bool quiet)
{
  setUpEnvironment();
  const int64_t t0 = nowNs();
  testing::TestPartResultArray results;
  Outcome out;
  {
    // Failures reported on this thread by the helpers are collected instead of failing the running
    // test. shrink needs that, as it replays failures on purpose.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    Session session(quiet);
    kvtest::Watchdog watchdog("the simulator", std::chrono::minutes(3));
    if (session.start()) {
      for (size_t i = 0; i < steps.size(); ++i) {
        watchdog.step(std::to_string(i + 1) + ". " + describe(steps[i]));
        if (!quiet)
          std::fprintf(stderr, "  step %zu: %s\n", i + 1, describe(steps[i]).c_str());
        // Marks where this step's results begin, so that a failure collected during it is charged
        // to it.
        const int before = results.size();
        session.run(steps[i], i);
        if (!quiet)
          std::fprintf(stderr, "    -> %s\n", session.state().c_str());
        // Skipped after a failure, since a broken state would just add further complaints.
        if (!session.failed())
          session.checkAfterStep(steps[i]);
        ++session.outcome.stepsRun;
        for (int r = before; r < results.size(); ++r)
          if (results.GetTestPartResult(r).failed())
            session.fail(results.GetTestPartResult(r).summary());
        if (session.failed()) {
          session.outcome.failed = true;
          session.outcome.failedAt = i;
          break;
        }
      }
    }
    // A failure without a failing step comes from start(); it is put at step 0.
    if (session.failed() && !session.outcome.failed) {
      session.outcome.failed = true;
      session.outcome.failedAt = 0;
    }
    session.outcome.failure = session.failure();
    // Copied before the session ends, as the outcome is a member of it. The session is torn down
    // inside this block, still under the reporter.
    out = session.outcome;
  }
  out.seconds = secondsSince(t0);
  return out;
}

namespace {
// Whether two failures are the same fault: the same promise, the figures aside.
std::string failureKind(const std::string& f)
{
  // Drops digits and dots and keeps the first 40 characters, so "took 150 ms" and "took 230 ms"
  // count as the same failure.
  std::string k;
  for (char ch : f) {
    if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.')
      continue;
    k += ch;
    if (k.size() >= 40)
      break;
  }
  return k;
}
} // namespace

std::vector<Step> shrink(const std::vector<Step>& failing, const Outcome& first,
                         double budgetSeconds, int* replays)
{
  const int64_t t0 = nowNs();
  const std::string kind = failureKind(first.failure);
  // What followed the failing step plays no part.
  std::vector<Step> best(failing.begin(), failing.begin() + long(first.failedAt + 1));
  auto stillFails = [&](const std::vector<Step>& candidate) {
    // A candidate counts just when it fails in the same way. Otherwise the list could drift to a
    // different failure while it gets shorter.
    ++*replays;
    const Outcome o = play(candidate, true);
    return o.failed && failureKind(o.failure) == kind;
  };
  size_t chunks = 2;
  while (best.size() > 1 && secondsSince(t0) < budgetSeconds) {
    // Rounded up so that the chunks cover the list: 10 steps in 4 chunks give a size of 3, and the
    // last chunk holds 1.
    const size_t size = (best.size() + chunks - 1) / chunks;
    bool reduced = false;
    for (size_t start = 0; start < best.size() && secondsSince(t0) < budgetSeconds; start += size) {
      // The candidate is the list without the steps from start up to start + size.
      std::vector<Step> candidate(best.begin(), best.begin() + long(start));
      candidate.insert(candidate.end(), best.begin() + long(std::min(best.size(), start + size)),
                       best.end());
      if (!candidate.empty() && stillFails(candidate)) {
        best = std::move(candidate);
        // The rest was cut into one chunk fewer, so the chunk size stays about the same while the
        // search starts over on the shorter list.
        chunks = std::max<size_t>(chunks - 1, 2);
        reduced = true;
        break;
      }
    }
    if (!reduced) {
      // With single steps tried and none to spare, the list cannot lose another step. Until then
      // the chunks are halved and tried again.
      if (size == 1)
        break;
      chunks = std::min(best.size(), chunks * 2);
    }
  }
  // Then the actions inside the windows a step opens.
  for (size_t i = 0; i < best.size() && secondsSince(t0) < budgetSeconds; ++i)
    for (size_t j = 0; j < best[i].script.size() && secondsSince(t0) < budgetSeconds;) {
      // One script entry is taken out at a time. On success the next entry moves to position j, so
      // j advances only when the entry had to stay.
      auto candidate = best;
      candidate[i].script.erase(candidate[i].script.begin() + long(j));
      if (stillFails(candidate))
        best = std::move(candidate);
      else
        ++j;
    }
  return best;
}

} // namespace kvsim
