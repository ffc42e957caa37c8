// Named settings files (save, restore, delete sheets) and the state kept in preferences
// between runs: the last setup, the capture base path and the take number.
#include <QAction>
#include <QByteArray>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>

#include <cstdio>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "Base/ErrorLog.h"

namespace {

const char* const kLastSettingsKey = "lastSettings";
const char* const kLastOriginalPathKey = "lastOriginalPath";
const char* const kLastOriginalPathAddendumKey = "lastOriginalPathAddendum";
const char* const kSettingsPathKey = "settingsPath";

QString nameFilter() { return QString("Kestrova settings (*.%1)").arg(SettingsStore::kExtension); }

} // namespace

// ---- where things are kept ----

QSettings& KVController::preferences()
{
  if (!mPreferences)
    mPreferences = std::make_unique<QSettings>(); // the application's organisation and name
  return *mPreferences;
}

void KVController::setPreferences(std::unique_ptr<QSettings> prefs) { mPreferences = std::move(prefs); }

SettingsStore& KVController::settingsStore()
{
  if (!mSettingsStore)
    mSettingsStore = std::make_unique<SettingsStore>(SettingsStore::kDefaultFolder);
  return *mSettingsStore;
}

void KVController::setSettingsStore(std::unique_ptr<SettingsStore> store)
{
  mSettingsStore = std::move(store);
}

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

void KVController::alertStoreFailure(const std::string& what, const SettingsStore::Result& r)
{
  KV_LOG_ERR("-[KVController settings folder]", r.status);
  char status[32];
  std::snprintf(status, sizeof status, " (Error %ld)", long(r.status));
  appkit::runAlertPanel("Kestrova", what + " " + r.reason + status);
}

QFileDialog* KVController::makeSettingsPanel(const QString& title)
{
  if (mSettingsPanel) // one sheet at a time
    return nullptr;
  auto* panel = new QFileDialog(mMainWindow, title);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setWindowModality(Qt::WindowModal);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setNameFilter(nameFilter());
  // The settings folder; while it does not exist (the delete sheet does not make it), the
  // nearest folder above it rather than wherever the process happens to be.
  std::filesystem::path start = settingsStore().folder();
  std::error_code ec;
  while (!start.empty() && start != start.root_path() && !std::filesystem::is_directory(start, ec))
    start = start.parent_path();
  panel->setDirectory(QString::fromStdString(start.string()));
  mSettingsPanel = panel;
  return panel;
}

// ---- save ----

void KVController::saveSettings()
{
  SettingsStore& store = settingsStore();
  if (auto r = store.ensureFolder(); !r)
    alertStoreFailure("The settings folder “" + store.folder().string() + "” could not be created:", r);
  QFileDialog* panel = makeSettingsPanel("Save Settings");
  if (!panel)
    return;
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setDefaultSuffix(SettingsStore::kExtension);
  panel->selectFile(SettingsStore::kProposedName);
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
  if (auto r = SettingsStore::checkName(name); !r) {
    appkit::runAlertPanel("Kestrova", "“" + name + "” cannot be the name of a settings file. " + r.reason);
    return;
  }
  path.replace_filename(SettingsStore::fileNameFor(name));

  const auto snapshot = mGrabber->settings();
  const std::vector<uint8_t> bytes = snapshot ? *snapshot : std::vector<uint8_t>{};
  if (auto r = settingsStore().write(path, bytes); !r) {
    alertStoreFailure("The settings could not be saved in “" + path.parent_path().string() + "”:", r);
    return;
  }
  preferences().setValue(kSettingsPathKey, QString::fromStdString(path.string()));
  preferences().sync();
}

// ---- restore ----

void KVController::restoreSettings()
{
  if (mSettingsPanel)
    return;
  if (mGrabber)
    mGrabber->stop();
  SettingsStore& store = settingsStore();
  if (auto r = store.ensureFolder(); !r)
    alertStoreFailure("The settings folder “" + store.folder().string() + "” could not be created:", r);
  QFileDialog* panel = makeSettingsPanel("Restore Settings");
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setFileMode(QFileDialog::ExistingFile);
  connect(panel, &QDialog::finished, this, [this, panel](int result) {
    restoreSettingsPanelDidEnd(panel, result == QDialog::Accepted ? 1 : 0, nullptr);
  });
  panel->open();
}

void KVController::restoreSettingsPanelDidEnd(QFileDialog* panel, int returnCode, void*)
{
  if (returnCode == 1 && panel && mGrabber) {
    const QStringList chosen = panel->selectedFiles();
    if (!chosen.isEmpty()) {
      const std::string path = chosen.first().toStdString();
      // An unreadable file is applied as no bytes: the grabber then says why.
      std::vector<uint8_t> bytes;
      settingsStore().read(path, &bytes);
      if (OSStatus err = mGrabber->setSettings(bytes)) {
        char message[96];
        std::snprintf(message, sizeof message, "Trouble restoring settings (Error %ld)", long(err));
        appkit::runAlertPanel("Kestrova", message);
      }
      reloadTable();
      if (numberOfRowsInTableView() > 0)
        selectLastRow();
      mTableView->setFocus();
      preferences().setValue(kSettingsPathKey, QString::fromStdString(path));
      preferences().sync();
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
  QFileDialog* panel = makeSettingsPanel("Delete");
  panel->setAcceptMode(QFileDialog::AcceptOpen);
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
  for (const QString& chosen : panel->selectedFiles())
    settingsStore().remove(chosen.toStdString());
}

// ---- the last settings ----

void KVController::saveLastSettings()
{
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
  const QByteArray stored = preferences().value(kLastSettingsKey).toByteArray();
  // A stored setup that cannot be applied is ignored: the grabber has logged why.
  mGrabber->setSettings(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.constData()), size_t(stored.size())));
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
  const int n = preferences().value(kLastOriginalPathAddendumKey).toInt(&ok);
  mFileAddendumNumber = ok ? n : 0;
  buildCaptureToFieldString();
}

