#include "Places.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace appkit {

std::string defaultCaptureFolder()
{
  // Qt reads $XDG_CONFIG_HOME/user-dirs.dirs for both, with ~/Desktop and ~/Videos as the
  // fallbacks.
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty() && QFileInfo(desktop).isDir())
    return QDir::cleanPath(desktop).toStdString();
  const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!videos.isEmpty() && (QFileInfo(videos).isDir() || QDir().mkpath(videos)))
    return QDir::cleanPath(videos).toStdString();
  return QDir::cleanPath(QDir::homePath()).toStdString();
}

} // namespace appkit
