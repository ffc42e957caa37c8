// The controller's named settings and the state it keeps in preferences across launches.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <sys/stat.h>

#include <fstream>

#include "AppKit/NotificationCenter.h"

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "SettingsPlaces.h"
#include "Base/ByteStream.h"
#include "Base/FaultSwitch.h"
#include "Movies/UserData.h"
#include "SGChan.h"
#include "TestKinds.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// A file that cannot be opened reads as an empty vector, not as a failure, so a caller that means
// to compare contents first asserts that the file exists.
std::vector<uint8_t> fileBytes(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream is a temporary, so the bytes are flushed and the
// file closed when the statement ends. The folder must already exist: a stream that fails to open
// writes nothing and says nothing. An empty vector makes an empty file.
void writeFile(const fs::path& p, const std::vector<uint8_t>& b)
{
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

// The preferences file and the settings folder both lie in the test's own temporary directory, so
// two launches in one test see the same stored state, as two runs of the program would, while
// tests do not see each other's.
class ControllerSettings : public ::testing::Test {
protected:
  void SetUp() override
  {
    registerTestKinds();
    // The history is global to the process. Tests compare its exact size, so an alert left by an
    // earlier test would break them.
    appkit::clearAlertHistory();
    prefsFile = tmp.file("prefs.ini");
  }
  void TearDown() override { appkit::clearAlertHistory(); }

  // A controller with its own preferences file and settings folder, launched.
  std::unique_ptr<KVController> launch()
  {
    auto c = std::make_unique<KVController>();
    // The controller registers the real tracks' makers; a restore here must make the
    // stand-ins, so theirs go back in.
    registerTestKinds();
    // Preferences and store have to be in place before the launch call below: launching already
    // reads the capture path, the take number and the last setup from them.
    c->setPreferences(
        std::make_unique<QSettings>(QString::fromStdString(prefsFile), QSettings::IniFormat));
    c->setSettingsStore(std::make_unique<SettingsStore>(folder));
    c->applicationDidFinishLaunching();
    return c;
  }

  // Opens a second QSettings on the controller's file; objects on one file in one process see each
  // other's changes. QSettings cannot be copied, so it has to be returned as a fresh temporary,
  // built directly in the caller.
  QSettings prefs() const
  {
    return QSettings(QString::fromStdString(prefsFile), QSettings::IniFormat);
  }

  // Ends the open sheet as the user would: with the chosen files and OK, or cancel.
  static void endSheet(KVController& c, const QStringList& files, bool ok)
  {
    QFileDialog* panel = c.settingsPanel();
    // ASSERT leaves this helper, not the test that called it, so after a missing panel the test
    // still runs on to its own checks.
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->parentWidget(), c.mainWindow());
    // Several names are quoted and joined into the form the dialog splits again: A.Kestrova and
    // B.Kestrova become "A.Kestrova" "B.Kestrova". A single name goes in bare, and an empty list
    // leaves the selection as it is.
    if (files.size() == 1)
      panel->selectFile(files.first());
    else if (!files.isEmpty())
      panel->selectFile("\"" + files.join("\" \"") + "\"");
    // QFileDialog makes done() protected, but it is public in QDialog. Calling through the base
    // reaches it, and being virtual it still runs the file dialog's own version.
    static_cast<QDialog*>(panel)->done(ok ? QDialog::Accepted : QDialog::Rejected);
    spinFor(10);
  }

  // As the Add buttons do: stop, add, (the caller previews again if it wants).
  template <class T>
  static std::shared_ptr<SGChan> addTrack(KVController& c, const std::string& settings = "")
  {
    c.grabber()->stop();
    std::shared_ptr<SGChan> t = SGChan::create<T>(c.grabber());
    // EXPECT, because ASSERT needs a function returning void. The null test below then keeps a
    // failed create from being dereferenced.
    EXPECT_TRUE(t);
    if (t && !settings.empty())
      setKeptSettings(*t, settings);
    // The caller becomes an owner of the track. A test that checks that the track is destroyed
    // must therefore keep no more than a weak_ptr.
    return t;
  }

  // The grabber's own order is kept, so comparing with a list checks the order of the tracks as
  // well as their kinds.
  static std::vector<OSType> kinds(KVController& c)
  {
    std::vector<OSType> k;
    for (auto& ch : c.grabber()->channels())
      k.push_back(ch->channelType());
    return k;
  }

  // Made on a grabber of its own, so no controller is involved and the bytes can be planted before
  // launch. The pointers from create are dropped at the end of their statements; the grabber is
  // what keeps the tracks until settings() is taken.
  std::vector<uint8_t> twoTrackSnapshot()
  {
    auto g = SeqGrab::create();
    setKeptSettings(*SGChan::create<TestVideoTrack>(g.get()), "cam");
    setKeptSettings(*SGChan::create<TestAudioTrack>(g.get()), "mic");
    return *g->settings();
  }

  // Must stay above folder, whose initialiser calls tmp.path(): members are initialised in the
  // order they are declared.
  TempDir tmp;
  std::string prefsFile;
  // A path only. None of its three levels is made here, so tests that plant files call
  // ensureFolder first, and others can check that the controller makes it.
  fs::path folder = tmp.path() / "Users" / "Shared" / "Kestrova Settings";
};

TEST_F(ControllerSettings, FirstLaunchWithEmptyPreferences)
{
  // No last setup is nothing to restore: not an error line either.
  testing::internal::CaptureStderr();
  // Launch has to run between the start and the end of the capture, since the log is checked for a
  // line written during it.
  auto c = launch();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("setSettings"), std::string::npos) << log;
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);
  // The folder is below the home path, whose contents this test does not set, so a name that goes
  // on after "KV capture " is accepted too.
  EXPECT_TRUE(c->captureToField()->text().endsWith("/KV capture.mov") ||
              c->captureToField()->text().contains("/KV capture "));
  EXPECT_TRUE(c->captureToField()->text().startsWith(QDir::homePath()));
  EXPECT_TRUE(appkit::alertHistory().empty());
  EXPECT_FALSE(c->recordPauseButton()->isEnabled());
}

TEST_F(ControllerSettings, SaveWritesTheSnapshotIntoANewSharedFolder)
{
  auto c = launch();
  addTrack<TestVideoTrack>(*c, "cam");
  addTrack<TestAudioTrack>(*c, "mic");
  // Launching and adding tracks must not make the folder; it appears with the save.
  EXPECT_FALSE(fs::exists(folder));
  c->saveSettings();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. 01777 is read, write and search
  // for all plus the sticky bit, which lets everybody add setups but not remove or rename those of
  // others. A plain mkdir under a umask of 022 would end without the write bits for group and
  // others.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_TRUE(c->settingsPanel());
  EXPECT_EQ(fs::path(c->settingsPanel()->directory().absolutePath().toStdString()), folder);
  EXPECT_EQ(c->settingsPanel()->selectedFiles().value(0).toStdString(),
            (folder / "Kestrova Settings.Kestrova").string());
  // The name is given without an extension; the file looked for below shows that .Kestrova is
  // added.
  endSheet(*c, {"Studio"}, true);

  const fs::path saved = folder / "Studio.Kestrova";
  ASSERT_TRUE(fs::exists(saved));
  // The file is the bare snapshot with nothing around it. The snapshot is taken anew here, so
  // unchanged tracks must give the same bytes twice.
  EXPECT_EQ(fileBytes(saved), *c->grabber()->settings());
  EXPECT_EQ(prefs().value("settingsPath").toString().toStdString(), saved.string());
  EXPECT_TRUE(appkit::alertHistory().empty());
}

TEST_F(ControllerSettings, SaveCancelledWritesNothing)
{
  auto c = launch();
  c->saveSettings();
  endSheet(*c, {"Nothing"}, false);
  // is_empty throws for a missing path, so this also shows that the folder was made when the sheet
  // opened, before the cancel.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(prefs().contains("settingsPath"));
}

TEST_F(ControllerSettings, FolderThatCannotBeMadeIsReportedByName)
{
  writeFile(tmp.path() / "Users", {'x'}); // a file where a folder should be
  auto c = launch();
  c->saveSettings();
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const auto& alert = appkit::alertHistory()[0];
  EXPECT_EQ(alert.title, "Kestrova");
  EXPECT_NE(alert.message.find(folder.string()), std::string::npos) << alert.message;
  // Making a folder below a plain file fails with ENOTDIR. The expected text comes from strerror
  // because its wording depends on the system.
  EXPECT_NE(alert.message.find(std::strerror(ENOTDIR)), std::string::npos) << alert.message;
  // The sheet may or may not have opened after the alert; if it did, it is cancelled so that it is
  // not left open.
  if (c->settingsPanel())
    endSheet(*c, {}, false);
}

TEST_F(ControllerSettings, RestoreReplacesTheTracksAndRemembersThem)
{
  ASSERT_TRUE(SettingsStore(folder).ensureFolder());
  const auto snapshot = twoTrackSnapshot();
  writeFile(folder / "Two.Kestrova", snapshot);

  auto c = launch();
  // The shared_ptr that addTrack returns is gone after this line, so the expired() check below
  // holds only if the restore really let go of the old track.
  std::weak_ptr<SGChan> old = addTrack<TestAudioTrack>(*c);
  c->reloadTable();
  // addTrack left the grabber stopped. Without this the check for a stop during the sheet would
  // pass for nothing.
  c->grabber()->preview();
  c->restoreSettings();
  EXPECT_TRUE(c->grabber()->isStopped()) << "stopped while the sheet is up";
  endSheet(*c, {"Two.Kestrova"}, true);

  EXPECT_TRUE(old.expired());
  EXPECT_EQ(kinds(*c), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  EXPECT_EQ(c->tableView()->rowCount(), 2);
  EXPECT_EQ(c->tableObjectValue("Type", 0), "Video");
  EXPECT_EQ(c->tableObjectValue("Type", 1), "Audio");
  // One row is selected, the last: row 1 of rows 0 and 1.
  ASSERT_EQ(c->tableView()->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(c->tableView()->selectionModel()->selectedRows()[0].row(), 1);
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(c->recordPauseButton()->isEnabled());
  EXPECT_TRUE(appkit::alertHistory().empty());
  const QByteArray last = prefs().value("lastSettings").toByteArray();
  EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.end()), snapshot);
  EXPECT_EQ(prefs().value("settingsPath").toString().toStdString(),
            (folder / "Two.Kestrova").string());
}

TEST_F(ControllerSettings, RestoreCancelledKeepsTheTracksAndPreviews)
{
  auto c = launch();
  auto track = addTrack<TestAudioTrack>(*c);
  c->restoreSettings();
  endSheet(*c, {}, false);
  ASSERT_EQ(c->grabber()->channels().size(), 1u);
  // Compares pointers: the same track object must still be there, not a rebuilt equal one.
  EXPECT_EQ(c->grabber()->channels()[0], track);
  // Nothing here started a preview before, so it is the cancel itself that starts it.
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(c->recordPauseButton()->isEnabled());
  EXPECT_FALSE(prefs().contains("settingsPath"));
}

TEST_F(ControllerSettings, BadFilesAlertWithAStatusAndKeepTheTracks)
{
  ASSERT_TRUE(SettingsStore(folder).ensureFolder());
  const auto good = twoTrackSnapshot();
  // A well-formed header that announces 0x7FFFFFFF entries and then ends. The count must be
  // refused against the bytes present, not used to size or loop over anything first.
  ByteWriter hugeCount;
  hugeCount.u32(kUserDataMagic);
  hugeCount.u16(1);
  hugeCount.u16(0);
  hugeCount.u32(0x7FFFFFFF);
  auto newer = good;
  // Bytes 0 to 3 are the magic and 4 to 5 the version, high byte first, so 00 01 becomes 00 09.
  // The rest stays valid, which is why this case expects a status of its own.
  newer[5] = 9; // list version 9
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    OSStatus status;
  } cases[] = {
      {"Truncated", std::vector<uint8_t>(good.begin(), good.end() - 3), badSettingsData},
      {"Newer", newer, settingsVersionTooNew},
      {"Hostile", hugeCount.take(), badSettingsData},
      {"Text", {'h', 'e', 'l', 'l', 'o'}, badSettingsData},
      {"Empty", {}, badSettingsData},
  };
  auto c = launch();
  auto track = addTrack<TestAudioTrack>(*c);
  setKeptSettings(*track, "mine");
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cleared in each round, so the size of 1 below counts this case's alert alone.
    appkit::clearAlertHistory();
    const std::string name = std::string(k.name) + ".Kestrova";
    writeFile(folder / name, k.bytes);
    c->restoreSettings();
    endSheet(*c, {QString::fromStdString(name)}, true);
    ASSERT_EQ(appkit::alertHistory().size(), 1u);
    EXPECT_EQ(appkit::alertHistory()[0].title, "Kestrova");
    const std::string& m = appkit::alertHistory()[0].message;
    // rfind with position 0 can match at the very start only, so this tests that the message
    // begins with the text.
    EXPECT_EQ(m.rfind("Trouble restoring settings (Error " + std::to_string(k.status) + ")", 0), 0u)
        << m;
    EXPECT_NE(m.find("nothing was changed"), std::string::npos) << m;
    ASSERT_EQ(c->grabber()->channels().size(), 1u);
    EXPECT_EQ(c->grabber()->channels()[0], track);
    EXPECT_TRUE(c->grabber()->isPreviewing());
  }
}

TEST_F(ControllerSettings, DeleteSeveralRemovesEachAndLeavesTheGrabberStopped)
{
  ASSERT_TRUE(SettingsStore(folder).ensureFolder());
  // The contents are no valid setup: deleting must not depend on being able to read one.
  for (const char* n : {"A.Kestrova", "B.Kestrova", "C.Kestrova"})
    writeFile(folder / n, {'x'});
  auto c = launch();
  addTrack<TestAudioTrack>(*c);
  c->grabber()->preview();

  c->deleteSettings();
  EXPECT_EQ(c->settingsPanel()->windowTitle(), "Delete");
  EXPECT_EQ(c->settingsPanel()->labelText(QFileDialog::Accept), "Delete");
  // The files are selected before the cancel, so a selection alone must not delete.
  endSheet(*c, {"A.Kestrova", "B.Kestrova"}, false);
  EXPECT_EQ(SettingsStore(folder).list().size(), 3u) << "cancel deletes nothing";
  // Unlike a cancelled restore, a cancelled delete does not start the preview again, though it was
  // running before.
  EXPECT_TRUE(c->grabber()->isStopped());

  c->deleteSettings();
  endSheet(*c, {"A.Kestrova", "B.Kestrova"}, true);
  EXPECT_EQ(SettingsStore(folder).list(), std::vector<fs::path>{folder / "C.Kestrova"});
  EXPECT_TRUE(c->grabber()->isStopped());
}

TEST_F(ControllerSettings, BasePathTakeNumberAndSetupComeBackAtTheNextLaunch)
{
  const fs::path movies = tmp.path() / "Movies";
  fs::create_directory(movies);
  {
    // The block ends this object before the controller opens the same file, and sync() writes the
    // values out at once.
    QSettings p = prefs();
    // The base path is stored without number or extension and the number apart: "Take" and 4 give
    // "Take 4.mov".
    p.setValue("lastOriginalPath", QString::fromStdString((movies / "Take").string()));
    p.setValue("lastOriginalPathAddendum", 4);
    p.sync();
  }
  {
    auto c = launch();
    EXPECT_EQ(c->captureToField()->text().toStdString(), (movies / "Take 4.mov").string());
    EXPECT_EQ(c->fileAddendumNumber(), 4);
    EXPECT_EQ(c->originalSavePath(), (movies / "Take").string());
    addTrack<TestVideoTrack>(*c, "cam");
    addTrack<TestAudioTrack>(*c, "mic");
    c->saveLastSettings();
    // No take was recorded, so the number must be stored as 4 again, not moved on.
    c->applicationWillTerminate();
  }
  EXPECT_EQ(prefs().value("lastOriginalPath").toString().toStdString(), (movies / "Take").string());
  EXPECT_EQ(prefs().value("lastOriginalPathAddendum").toInt(), 4);

  auto again = launch();
  EXPECT_EQ(again->captureToField()->text().toStdString(), (movies / "Take 4.mov").string());
  EXPECT_EQ(kinds(*again), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  // Channel 1 is the audio track. Its settings are checked as well, since a new track of the right
  // kind would pass the check on kinds.
  EXPECT_EQ(keptSettings(*again->grabber()->channels()[1]), bytesOf("mic"));
  EXPECT_TRUE(again->grabber()->isPreviewing());
  EXPECT_TRUE(again->recordPauseButton()->isEnabled());
  EXPECT_TRUE(appkit::alertHistory().empty());
}

TEST_F(ControllerSettings, LastSettingsWithoutASnapshotRemovesTheKey)
{
  auto c = launch();
  addTrack<TestAudioTrack>(*c);
  c->saveLastSettings();
  EXPECT_TRUE(prefs().contains("lastSettings"));
  // Makes taking the snapshot fail. The key was there just before, so its absence afterwards means
  // it was removed; a kept one would bring back a setup older than the last save.
  kvfault::arm("SGGetSettings", memFullErr);
  c->saveLastSettings();
  // Disarmed before the check, so the fault cannot reach later tests.
  kvfault::clear();
  EXPECT_FALSE(prefs().contains("lastSettings"));
}

TEST_F(ControllerSettings, UnusableLastSettingsAtLaunchAreIgnoredSilently)
{
  {
    QSettings p = prefs();
    p.setValue("lastSettings", QByteArray("garbage"));
    p.sync();
  }
  // The same kind of damage in a file the user picked raises an alert; here the user asked for
  // nothing, so the launch just starts with no tracks.
  auto c = launch();
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);
  EXPECT_TRUE(appkit::alertHistory().empty());
}

// A snapshot of `count` channel records of one media type, each with empty settings.
std::vector<uint8_t> manyTracks(OSType type, uint32_t count)
{
  ByteWriter list;
  list.u32(kUserDataMagic);
  list.u16(1);
  list.u16(0);
  // The count matches the records that follow, so the data is well formed and a refusal comes from
  // the number of tracks, not from damage.
  list.u32(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each record is built apart and then appended behind its type tag. Its fields take 2 + 4 × 4
    // = 18 bytes.
    ByteWriter rec;
    rec.u16(1);
    rec.u32(type);
    rec.u32(3);
    rec.u32(0);
    rec.u32(0);
    list.u32(kSGChannelSettingsType);
    list.bytes(rec.take());
  }
  return list.take();
}

// More tracks than a setup may hold (a second camera, dozens of audio tracks): the restore
// is refused whole, the alert says why, the setup in use is kept; at launch such a stored
// setup is forgotten instead of coming back every time.
TEST_F(ControllerSettings, MoreTracksThanASetupMayHoldAreRefusedWhole)
{
  ASSERT_TRUE(SettingsStore(folder).ensureFolder());
  // Two cameras and kSGMaxAudioChannels + 1 audio tracks are each just one over the limit. The
  // SoundMediaType case shows that the older sound kind is held to the same limit.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"TwoCameras", manyTracks(VideoMediaType, 2)},
      {"SixtyFourCameras", manyTracks(VideoMediaType, 64)},
      {"ThirtyThreeAudio", manyTracks(SGAudioMediaType, kSGMaxAudioChannels + 1)},
      {"LegacySound", manyTracks(SoundMediaType, kSGMaxAudioChannels + 1)},
  };
  auto c = launch();
  auto track = addTrack<TestAudioTrack>(*c);
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    appkit::clearAlertHistory();
    const std::string name = std::string(k.name) + ".Kestrova";
    writeFile(folder / name, k.bytes);
    // Declared before the observer token, so it is destroyed after it: the callback holds this
    // counter by reference.
    int removed = 0;
    auto& center = appkit::NotificationCenter::defaultCenter();
    appkit::ObserverToken watch(center,
                                center.addObserver(SeqGrabChannelRemovedNotification, nullptr,
                                                   [&](const appkit::Notification&) {
                                                     ++removed;
                                                   }));
    c->restoreSettings();
    endSheet(*c, {QString::fromStdString(name)}, true);
    ASSERT_EQ(appkit::alertHistory().size(), 1u);
    const std::string& m = appkit::alertHistory()[0].message;
    EXPECT_EQ(m.rfind("Trouble restoring settings (Error -2029)", 0), 0u) << m;
    EXPECT_NE(m.find("one video track"), std::string::npos) << m;
    ASSERT_EQ(c->grabber()->channels().size(), 1u);
    EXPECT_EQ(c->grabber()->channels()[0], track);
    // The same pointer in the list does not rule out that the track was taken out and put back;
    // the count of removal notices does.
    EXPECT_EQ(removed, 0) << "the tracks in use were taken down";
  }
  // The test's hold on the track goes first, then the controller, so the old controller is gone
  // before the bad setup is written to its preferences.
  track.reset();
  c.reset();
  {
    QSettings p = prefs();
    const auto bad = manyTracks(VideoMediaType, 64);
    p.setValue("lastSettings",
               QByteArray(reinterpret_cast<const char*>(bad.data()), qsizetype(bad.size())));
    p.sync();
  }
  auto again = launch();
  EXPECT_EQ(again->numberOfRowsInTableView(), 0);
  EXPECT_FALSE(prefs().contains("lastSettings"));
}

// A delete that fails says why; the setup of another user in a shared folder is shown as
// theirs and cannot be deleted or replaced by this one.
TEST_F(ControllerSettings, DeleteFailuresSayWhyAndOtherUsersSetupsAreTheirs)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_TRUE(SettingsStore(folder).ensureFolder());
  writeFile(folder / "Theirs.Kestrova", {'x'});
  ASSERT_EQ(::chown((folder / "Theirs.Kestrova").c_str(), 65534, 65534), 0);
  auto c = launch();
  EXPECT_NE(c->setupPlaceText(folder / "Theirs.Kestrova").find("nobody’s"), std::string::npos)
      << c->setupPlaceText(folder / "Theirs.Kestrova");
  // Root may remove anything, so the refusal is shown with an ordinary user's view of the
  // folder: the store's remove, as nobody, on a file of root's.
  writeFile(folder / "Roots.Kestrova", {'y'});
  const auto target = folder / "Roots.Kestrova";
  ::chmod(tmp.path().c_str(), 0755); // the way down is open to everybody, as /var/lib is
  // The checks run in a child process, where a failed EXPECT would not reach this test, so the
  // exit code carries the answer: 1 means the file was removed, 2 that it was refused for another
  // reason.
  const int result = kvtest::runAsUser([&] {
    auto r = SettingsStore(folder).remove(target);
    if (r)
      return 1;
    return r.reason.find("belongs to root") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fs::exists(target));
  // And the controller's alert for a failed delete (a folder cannot be unlinked).
  fs::create_directory(folder / "Folder.Kestrova");
  c->deleteSettings();
  // Unlinking a folder fails for root as well, which a refusal based on permissions would not.
  endSheet(*c, {"Folder.Kestrova"}, true);
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_NE(appkit::alertHistory()[0].message.find("could not be deleted"), std::string::npos)
      << appkit::alertHistory()[0].message;
}

} // namespace

namespace {

// 100,000 files planted in the shared folder: the sheet does not list it (listing it held
// the main thread for seconds), the user is told why, and their own setups are there.
TEST_F(ControllerSettings, ASharedFolderFullOfPlantedFilesIsNotListed)
{
  SettingsPlaces places;
  places.shared = tmp.path() / "shared" / "Settings";
  places.personal = tmp.path() / "own" / "Settings";
  ASSERT_TRUE(SettingsStore(places.shared).ensureFolder());
  ASSERT_TRUE(SettingsStore(places.personal, SettingsStore::Sharing::Personal).ensureFolder());
  for (int i = 0; i < 100000; ++i)
    std::ofstream(places.shared / ("planted " + std::to_string(i)));
  writeFile(places.personal / "Own.Kestrova", twoTrackSnapshot());

  // launch() installs a single store, while this test needs the choice between two places, so its
  // steps are repeated here with setSettingsPlaces.
  auto c = std::make_unique<KVController>();
  registerTestKinds();
  c->setPreferences(
      std::make_unique<QSettings>(QString::fromStdString(prefsFile), QSettings::IniFormat));
  c->setSettingsPlaces(places);
  c->applicationDidFinishLaunching();
  // Drops anything said during launch, so the one alert counted below comes from opening the
  // sheet.
  appkit::clearAlertHistory();

  c->restoreSettings();
  QFileDialog* panel = c->settingsPanel();
  ASSERT_TRUE(panel);
  auto* files = panel->findChild<QFileSystemModel*>();
  ASSERT_TRUE(files);
  // The model gathers its entries on another thread, so the file is polled for instead of looked
  // up once.
  EXPECT_TRUE(spinUntil(
      [&] {
        return files->index(QString::fromStdString((places.personal / "Own.Kestrova").string()))
            .isValid();
      },
      10000))
      << "the user's own setup is not listed";

  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const std::string said = appkit::alertHistory().front().message;
  EXPECT_NE(said.find("“" + places.shared.string() + "” holds more than 2000 files"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(places.personal.string()), std::string::npos) << said;
  EXPECT_EQ(panel->directory().absolutePath().toStdString(), places.personal.string());
  // A sidebar entry for the refused folder would let one click list it after all.
  for (const QUrl& u : panel->sidebarUrls())
    EXPECT_NE(u.toLocalFile().toStdString(), places.shared.string());
  endSheet(*c, {"Own.Kestrova"}, true);
  // Two rows, the video and audio track of the planted snapshot, show that restoring from the
  // personal folder works.
  EXPECT_EQ(c->tableView()->rowCount(), 2);
}

} // namespace
