// Named settings files (save, restore, delete sheets) and the state kept in preferences
// between runs: the last setup, the capture base path and the take number.
#include <QAction>
#include <QByteArray>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QUrl>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "Movies/UserData.h"
#include "Base/ErrorLog.h"

namespace {

// Moves the grabber's setup, as a block of bytes, between the grabber, settings files and
// QSettings. Each sheet operation first calls refreshSettingsPlaces(), which picks the folder to
// write in and the folders to list, and then takes its sheet from makeSettingsPanel(). A sheet
// does not block: its finished signal leads to the matching DidEnd method, where the file work is
// done. mSettingsPanel marks a sheet as open and keeps a second one from starting. Changes to the
// preferences are followed by sync(), so they do not wait for a normal exit to be stored.
const char* const kLastSettingsKey = "lastSettings";
const char* const kLastOriginalPathKey = "lastOriginalPath";
const char* const kLastOriginalPathAddendumKey = "lastOriginalPathAddendum";
const char* const kSettingsPathKey = "settingsPath";

QString nameFilter() { return QString("Kestrova settings (*.%1)").arg(SettingsStore::kExtension); }

// The file list of a sheet, with the type column telling which folder a setup is in and
// whose it is.
class SetupPlaceModel : public QIdentityProxyModel {
public:
  SetupPlaceModel(const KVController* controller, QObject* parent)
      : QIdentityProxyModel(parent), mController(controller)
  {
  }
  // Replaces only the display text of column 2, the type column of QFileSystemModel. Other roles
  // and columns, and rows whose path lacks the settings extension, keep what the base class gives.
  QVariant data(const QModelIndex& index, int role) const override
  {
    if (role == Qt::DisplayRole && index.column() == 2) {
      // Null if the source is some other model; the plain text is then used.
      auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
      if (fs) {
        // The index belongs to this proxy, and the file system model accepts only its own, so it
        // is mapped first.
        const QString path = fs->filePath(mapToSource(index));
        if (path.endsWith(QString(".") + SettingsStore::kExtension))
          return QString::fromStdString(mController->setupPlaceText(path.toStdString()));
      }
    }
    return QIdentityProxyModel::data(index, role);
  }

private:
  // Borrowed, not owned: data() calls through it while the sheet is shown, so the controller must
  // outlive the model.
  const KVController* mController;
};

} // namespace

// ---- where things are kept ----

QSettings& KVController::preferences()
{
  if (!mPreferences)
    mPreferences = std::make_unique<QSettings>(); // the application's organisation and name
  return *mPreferences;
}

// Takes ownership. Null drops the current object, and the next preferences() call makes the
// default one again. References got from preferences() before this are no longer valid.
void KVController::setPreferences(std::unique_ptr<QSettings> prefs)
{
  mPreferences = std::move(prefs);
}

// The first use may show an alert, through refreshSettingsPlaces(). The reference lasts only until
// the store is replaced, which a refresh does unless a store was given, so fetch it again after
// one.
SettingsStore& KVController::settingsStore()
{
  if (!mSettingsStore)
    refreshSettingsPlaces();
  return *mSettingsStore;
}

// A store handed in here stays: mStoreGiven makes refreshSettingsPlaces() leave it alone, and the
// sheets list just its folder. Null undoes that, and the next use chooses from the places again.
void KVController::setSettingsStore(std::unique_ptr<SettingsStore> store)
{
  mSettingsStore = std::move(store);
  // Asks the member, because the parameter is already empty after the move.
  mStoreGiven = mSettingsStore != nullptr;
  mSettingsFolders.clear();
  if (mSettingsStore)
    mSettingsFolders.push_back(mSettingsStore->folder());
}

// Dropping the store is what makes the new places count: the next settingsStore() finds none and
// chooses again. A store given earlier is dropped too.
void KVController::setSettingsPlaces(const SettingsPlaces& places)
{
  mPlaces = places;
  mStoreGiven = false;
  mSettingsStore.reset();
}

void KVController::refreshSettingsPlaces()
{
  if (mStoreGiven && mSettingsStore)
    return;
  if (!mPlaces)
    mPlaces = SettingsPlaces::standard();
  const SettingsPlaces::Choice choice = mPlaces->choose();
  // Both must hold: the shared folder is usable and it is the one written to. When writing goes
  // elsewhere the store is Personal, even if the shared folder is among those read.
  const bool shared = choice.sharedUsable && choice.writeFolder == mPlaces->shared;
  mSettingsStore = std::make_unique<SettingsStore>(choice.writeFolder,
                                                   shared ? SettingsStore::Sharing::Shared
                                                          : SettingsStore::Sharing::Personal);
  mSettingsFolders = choice.readFolders;
  // Said once a session: the sheets then show only the folders that are used.
  if (!choice.refusal.empty() && choice.refusal != mShownPlacesRefusal) {
    // Only the latest refusal is remembered, and it is compared by its text, so one with other
    // words is still shown.
    mShownPlacesRefusal = choice.refusal;
    appkit::runAlertPanel("Kestrova", choice.refusal);
  }
}

// Folders are compared as they are spelled, without resolving links: a file reached through a link
// to the shared folder is described by the path used. An empty owner reads as the user's own, as
// in “Setup in the shared folder, yours”.
std::string KVController::setupPlaceText(const std::filesystem::path& file) const
{
  const std::filesystem::path folder = file.parent_path();
  std::string where;
  if (mPlaces && folder == mPlaces->shared)
    where = "in the shared folder";
  else if (mPlaces && folder == mPlaces->personal)
    where = "in your own folder";
  else
    where = "in “" + folder.string() + "”";
  const std::string owner = SettingsStore::ownerOtherThanMe(file);
  return "Setup " + where + (owner.empty() ? ", yours" : ", " + owner + "’s");
}

// Each action goes in just before Quit, so the menu reads Save, Restore, Delete, separator, Quit.
// To be called once, since a second call would add a second set.
void KVController::connectSettingsActions()
{
  auto* w = mMainWindow.data();
  QAction* save = new QAction("Save Settings…", w->fileMenu);
  QAction* restore = new QAction("Restore Settings…", w->fileMenu);
  QAction* del = new QAction("Delete Settings…", w->fileMenu);
  for (QAction* a : {save, restore, del})
    w->fileMenu->insertAction(w->quitItem, a);
  w->fileMenu->insertSeparator(w->quitItem);
  connect(save, &QAction::triggered, this, [this] { saveSettings(); });
  connect(restore, &QAction::triggered, this, [this] { restoreSettings(); });
  connect(del, &QAction::triggered, this, [this] { deleteSettings(); });
}

// The caller passes the start of the sentence with its colon; the store's reason and the error
// number are put after it.
void KVController::alertStoreFailure(const std::string& what, const SettingsStore::Result& r)
{
  KV_LOG_ERR("-[KVController settings folder]", r.status);
  // Room enough: 8 characters before the number, at most 20 for a 64-bit long, the bracket and the
  // closing zero make 30.
  char status[32];
  std::snprintf(status, sizeof status, " (Error %ld)", long(r.status));
  appkit::runAlertPanel("Kestrova", what + " " + r.reason + status);
}

// Builds what the three sheets have in common; the caller adds the modes and the finished handler
// and opens it. Call it after refreshSettingsPlaces(), as the side list is taken from
// mSettingsFolders as it stands. Null while another sheet is there.
QFileDialog* KVController::makeSettingsPanel(const QString& title)
{
  if (mSettingsPanel) // one sheet at a time
    return nullptr;
  auto* panel = new QFileDialog(mMainWindow, title);
  // The sheet deletes itself once closed, so its pointer must not be kept beyond the finished
  // handler.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setWindowModality(Qt::WindowModal);
  // The proxy model below works only in Qt's own dialog, so this has to come before it.
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setNameFilter(nameFilter());
  panel->setViewMode(QFileDialog::Detail);
  // Both folders at the side, and for every setup which folder it is in and whose it is.
  QList<QUrl> side;
  for (const auto& f : mSettingsFolders)
    side.push_back(QUrl::fromLocalFile(QString::fromStdString(f.string())));
  panel->setSidebarUrls(side);
  // With the panel as parent, the model is deleted along with the sheet.
  panel->setProxyModel(new SetupPlaceModel(this, panel));
  panel->setLabelText(QFileDialog::LookIn, "Setups in:");
  // The settings folder; while it does not exist (the delete sheet does not make it), the
  // nearest folder above it rather than wherever the process happens to be.
  std::filesystem::path start = settingsStore().folder();
  std::error_code ec;
  // With ec, is_directory() answers false on an error instead of throwing, so a folder that cannot
  // be examined counts as absent. For /a/b/c where only /a exists, start becomes /a/b and then /a.
  // The root, or an empty path, ends the walk.
  while (!start.empty() && start != start.root_path() && !std::filesystem::is_directory(start, ec))
    start = start.parent_path();
  panel->setDirectory(QString::fromStdString(start.string()));
  // From here on the guards in saveSettings(), restoreSettings() and deleteSettings() turn a
  // second request away.
  mSettingsPanel = panel;
  return panel;
}

// ---- save ----

std::string KVController::proposedSettingsName()
{
  // The proposed name, unless another user's setup has it already in this folder.
  const auto taken = settingsStore().folder() / SettingsStore::kProposedName;
  const std::string owner = SettingsStore::ownerOtherThanMe(taken);
  // lstat() looks at the entry itself, so a link counts as existing even when its target is gone.
  struct stat st;
  if (owner.empty() || ::lstat(taken.c_str(), &st) != 0)
    return SettingsStore::kProposedName;
  // Null when the user id has no account entry. The number then takes the name's place: user 1001
  // gets “Kestrova Settings (1001)” plus the extension.
  const passwd* pw = ::getpwuid(::getuid());
  const std::string me = pw ? pw->pw_name : std::to_string(::getuid());
  return "Kestrova Settings (" + me + ")." + std::string(SettingsStore::kExtension);
}

// Unlike restoring and deleting, this does not stop the grabber. If the folder cannot be made, the
// alert comes first and the sheet still opens, at the nearest folder above that exists.
void KVController::saveSettings()
{
  if (mSettingsPanel)
    return;
  refreshSettingsPlaces();
  SettingsStore& store = settingsStore();
  if (auto r = store.ensureFolder(); !r)
    alertStoreFailure("The settings folder “" + store.folder().string() + "” could not be created:",
                      r);
  QFileDialog* panel = makeSettingsPanel("Save Settings");
  if (!panel)
    return;
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setDefaultSuffix(SettingsStore::kExtension);
  panel->selectFile(QString::fromStdString(proposedSettingsName()));
  connect(panel, &QDialog::finished, this, [this, panel](int result) {
    saveSettingsPanelDidEnd(panel, result == QDialog::Accepted ? 1 : 0, nullptr);
  });
  panel->open();
}

void KVController::saveSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void*)
{
  if (returnCode != 1 || !panel || !mGrabber)
    return;
  const QStringList chosen = panel->selectedFiles();
  if (chosen.isEmpty())
    return;
  std::filesystem::path path = chosen.first().toStdString();
  const std::string name = path.filename().string();
  // The name is checked as it was entered, before fileNameFor() makes the final one; a refused
  // name writes nothing.
  if (auto r = SettingsStore::checkName(name); !r) {
    appkit::runAlertPanel("Kestrova",
                          "“" + name + "” cannot be the name of a settings file. " + r.reason);
    return;
  }
  // Only the last part changes; the folder picked in the sheet stays.
  path.replace_filename(SettingsStore::fileNameFor(name));

  const auto snapshot = mGrabber->settings();
  const std::vector<uint8_t> bytes = snapshot ? *snapshot : std::vector<uint8_t>{};
  if (auto r = settingsStore().write(path, bytes); !r) {
    alertStoreFailure("The settings could not be saved in “" + path.parent_path().string() + "”:",
                      r);
    return;
  }
  // Reached only after a successful write, so a failed save leaves the remembered path alone.
  preferences().setValue(kSettingsPathKey, QString::fromStdString(path.string()));
  preferences().sync();
}

// ---- restore ----

void KVController::restoreSettings()
{
  if (mSettingsPanel)
    return;
  // Stopped while the sheet is up; restoreSettingsPanelDidEnd() starts the preview again, after a
  // cancel too.
  if (mGrabber)
    mGrabber->stop();
  refreshSettingsPlaces();
  SettingsStore& store = settingsStore();
  if (auto r = store.ensureFolder(); !r)
    alertStoreFailure("The settings folder “" + store.folder().string() + "” could not be created:",
                      r);
  QFileDialog* panel = makeSettingsPanel("Restore Settings");
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setFileMode(QFileDialog::ExistingFile);
  connect(panel, &QDialog::finished, this, [this, panel](int result) {
    restoreSettingsPanelDidEnd(panel, result == QDialog::Accepted ? 1 : 0, nullptr);
  });
  panel->open();
}

// The preview and the record button at the end lie outside the test for acceptance, so they are
// also seen to after a cancel, a failed read or a refused setup.
void KVController::restoreSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void*)
{
  if (returnCode == 1 && panel && mGrabber) {
    const QStringList chosen = panel->selectedFiles();
    if (!chosen.isEmpty()) {
      const std::string path = chosen.first().toStdString();
      // A file that cannot be read (a link, not a plain file, too large) is not applied at
      // all: the setup stays as it is and the alert says why.
      std::vector<uint8_t> bytes;
      if (auto r = settingsStore().read(path, &bytes); !r) {
        char status[32];
        std::snprintf(status, sizeof status, " (Error %ld)", long(r.status));
        appkit::runAlertPanel("Kestrova", "Trouble restoring settings from “" + path +
                                              "”: " + r.reason + status);
      } else if (OSStatus err = mGrabber->setSettings(bytes)) {
        char message[96];
        std::snprintf(message, sizeof message, "Trouble restoring settings (Error %ld)", long(err));
        appkit::runAlertPanel("Kestrova", message + std::string(" ") + restoreSentence(err));
      }
      reloadTable();
      if (numberOfRowsInTableView() > 0)
        selectLastRow();
      mTableView->setFocus();
      preferences().setValue(kSettingsPathKey, QString::fromStdString(path));
      preferences().sync();
      // Stores what the grabber holds now, not the bytes of the file, so a file that could not be
      // read does not replace the last setup.
      saveLastSettings();
    }
  }
  if (mGrabber)
    mGrabber->preview();
  mRecordPauseButton->setEnabled(numberOfRowsInTableView() > 0);
}

// ---- delete ----

void KVController::deleteSettings()
{
  if (mSettingsPanel)
    return;
  if (mGrabber)
    mGrabber->stop();
  refreshSettingsPlaces();
  QFileDialog* panel = makeSettingsPanel("Delete");
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  // Several setups may be picked at once; deleteSettingsPanelDidEnd() removes them one by one.
  panel->setFileMode(QFileDialog::ExistingFiles);
  panel->setLabelText(QFileDialog::Accept, "Delete");
  connect(panel, &QDialog::finished, this, [this, panel](int result) {
    deleteSettingsPanelDidEnd(panel, result == QDialog::Accepted ? 1 : 0, nullptr);
  });
  panel->open();
}

void KVController::deleteSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void*)
{
  // The grabber stays stopped either way, until the next operation that starts it.
  if (returnCode != 1 || !panel)
    return;
  // Failures are collected into a single alert, and one file that cannot be deleted does not keep
  // the rest from being tried.
  std::string failures;
  for (const QString& chosen : panel->selectedFiles())
    if (auto r = settingsStore().remove(chosen.toStdString()); !r)
      failures += (failures.empty() ? "" : " ") + std::string("“") + chosen.toStdString() +
                  "” could not be deleted: " + r.reason;
  if (!failures.empty())
    appkit::runAlertPanel("Kestrova", failures);
}

// ---- the last settings ----

void KVController::saveLastSettings()
{
  // No grabber and no snapshot end alike: the stored setup is removed, so the next launch does not
  // bring back an outdated one.
  const auto snapshot = mGrabber ? mGrabber->settings() : std::nullopt;
  if (snapshot)
    preferences().setValue(kLastSettingsKey,
                           QByteArray(reinterpret_cast<const char*>(snapshot->data()),
                                      qsizetype(snapshot->size())));
  else
    preferences().remove(kLastSettingsKey);
  preferences().sync();
}

void KVController::loadLastSettings()
{
  if (!mGrabber)
    return;
  // Held in a local because the span given to setSettings() points into it without copying.
  const QByteArray stored = preferences().value(kLastSettingsKey).toByteArray();
  // A missing key also gives an empty array, so a first launch leaves the grabber as it is.
  if (stored.isEmpty())
    return; // nothing to restore
  // A stored setup that cannot be applied is ignored: the grabber has logged why. One it
  // refused as more than a setup may hold is forgotten, so it does not come back at every
  // launch.
  const OSStatus err = mGrabber->setSettings(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.constData()),
                               size_t(stored.size())));
  // Other errors keep the stored bytes: a setup refused with settingsVersionTooNew is tried again
  // at the next launch.
  if (err == tooManyTracksErr || err == badSettingsData) {
    preferences().remove(kLastSettingsKey);
    preferences().sync();
  }
}

// ---- base path and take number ----

void KVController::storeSavePathAndAddendum()
{
  preferences().setValue(kLastOriginalPathKey, QString::fromStdString(mOriginalSavePath));
  preferences().setValue(kLastOriginalPathAddendumKey, mFileAddendumNumber);
  preferences().sync();
}

void KVController::restoreSavePathAndAddendum()
{
  const QVariant path = preferences().value(kLastOriginalPathKey);
  mOriginalSavePath = path.isValid() ? path.toString().toStdString() : std::string();
  bool ok = false;
  // ok is false for a missing entry and for one that is not a number; both start at 0.
  const int n = preferences().value(kLastOriginalPathAddendumKey).toInt(&ok);
  mFileAddendumNumber = ok ? n : 0;
  buildCaptureToFieldString();
}


// The sentences say that nothing was changed, which holds only while setSettings() returns these
// statuses before touching the setup. Any other status gives an empty text, and the caller's alert
// then has just the number.
std::string KVController::restoreSentence(OSStatus status)
{
  switch (status) {
  case tooManyTracksErr:
    return "The settings file holds more tracks than a setup may have (one video track and " +
           std::to_string(kSGMaxAudioChannels) + " audio tracks at most); nothing was changed.";
  case badSettingsData: return "The settings file is damaged; nothing was changed.";
  case settingsVersionTooNew:
    return "The settings file was written by a newer version of Kestrova; nothing was changed.";
  default: return "";
  }
}
