/*
 * Answers version queries, finds installed resources and hands files to the desktop.
 * openWithDefaultApplication runs an opener program and reports its exit status; showInFileManager
 * asks the file manager over D-Bus and falls back to opening the folder through that same
 * function. The resource folder, opener and bus address are process-wide settings without a lock,
 * read afresh at each use, so a change affects later calls.
 */
#include "System.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QUrl>

#include <QFileInfo>

#include <memory>

#include "Base/FaultSwitch.h"

namespace appkit {

OSErr Gestalt(OSType selector, int32_t* response)
{
  KV_FAULT("Gestalt", selector);
  // Errors leave *response untouched, here and for an unknown selector.
  if (!response)
    return OSErr(paramErr);
  if (selector == fourcc("qtim"))
    *response = kMovieServicesVersion;
  else if (selector == fourcc("sysv"))
    *response = kSystemVersion;
  else
    return OSErr(gestaltUndefSelectorErr);
  return 0;
}

namespace {
std::string& resourceFolderOverride()
{
  static std::string folder;
  return folder;
}
} // namespace

// Looks in the resource folder, then in the share folder beside it: from /opt/app/bin the second
// try is under /opt/app/share. The first hit wins and comes back with links and ".." resolved.
std::string bundleResourcePath(const std::string& name, const std::string& type)
{
  const QString file = QString::fromStdString(name + "." + type);
  const QString dir = QString::fromStdString(bundleResourceFolder());
  for (const QString& candidate : {dir + "/" + file, dir + "/../share/kestrova/" + file}) {
    if (QFileInfo::exists(candidate))
      return QFileInfo(candidate).canonicalFilePath().toStdString();
  }
  return {};
}

namespace {
QString& fileOpener()
{
  static QString program = "xdg-open";
  return program;
}
} // namespace

void setFileOpener(const std::string& program) { fileOpener() = QString::fromStdString(program); }

void openWithDefaultApplication(const std::string& path, std::function<void(bool)> done)
{
  if (path.empty()) {
    done(false);
    return;
  }
  // xdg-open itself, not a detached start: its exit status says whether anything could
  // show the file (3: no application for it).
  auto* opener = new QProcess;
  opener->setProgram(fileOpener());
  // Passed as a single argument with no shell between, so spaces and quotes in the path need no
  // escaping.
  opener->setArguments({QString::fromStdString(path)});
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Shared by the copies of `report` that the two connections hold, so `done` is called once even
  // if both signals arrive.
  auto reported = std::make_shared<bool>(false);
  auto report = [opener, reported, done](bool ok) {
    if (*reported)
      return;
    *reported = true;
    // Deferred because this runs inside one of the process's own signals. The object has no
    // parent, so this is what frees it.
    opener->deleteLater();
    done(ok);
  };
  QObject::connect(opener, &QProcess::finished, opener,
                   [report](int code, QProcess::ExitStatus st) {
                     report(st == QProcess::NormalExit && code == 0);
                   });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [report](QProcess::ProcessError e) {
    // A program that never started sends no finished signal, so it is reported here. After a crash
    // finished does arrive, and its exit status gives false.
    if (e == QProcess::FailedToStart)
      report(false);
  });
  // Started last, so that a failure to start finds the handlers connected.
  opener->start();
}

namespace {
QString& fileManagerBus()
{
  static QString address;
  return address;
}
// Long enough for a file manager that the bus starts on demand.
constexpr int kFileManagerTimeoutMs = 10'000;
} // namespace

void setFileManagerBus(const std::string& address)
{
  fileManagerBus() = QString::fromStdString(address);
}

void showInFileManager(const std::string& path, std::function<void(bool)> done)
{
  if (path.empty()) {
    done(false);
    return;
  }
  const QFileInfo file(QString::fromStdString(path));
  const std::string folder = file.absolutePath().toStdString();
  // Captures copies of the folder and `done`, since it may run long after this function has
  // returned.
  auto openFolder = [folder, done] { openWithDefaultApplication(folder, done); };
  const QString address = fileManagerBus();
  // Qt hands back an existing connection when a name is reused; with the address in the name,
  // another address gets a connection of its own.
  QDBusConnection bus = address.isEmpty()
                            ? QDBusConnection::sessionBus()
                            : QDBusConnection::connectToBus(address, "kv-file-manager " + address);
  if (!bus.isConnected()) {
    openFolder();
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  // The URI encoded (spaces, '#', '%' in a take's name), as the interface takes it.
  call << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded)}
       << QString();
  // Asynchronous, so the window stays responsive while the bus starts a file manager. A timeout
  // counts as an error and leads to the folder.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [openFolder, done](QDBusPendingCallWatcher* w) {
                     w->deleteLater();
                     // No file manager on the bus (or one that refused): the folder.
                     if (w->isError())
                       openFolder();
                     else
                       done(true);
                   });
}

std::string bundleResourceFolder()
{
  if (!resourceFolderOverride().empty())
    return resourceFolderOverride();
  return QCoreApplication::applicationDirPath().toStdString();
}

void setBundleResourceFolder(const std::string& folder) { resourceFolderOverride() = folder; }

} // namespace appkit
