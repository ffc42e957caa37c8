#include "System.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "Base/FaultSwitch.h"

namespace appkit {

OSErr Gestalt(OSType selector, int32_t* response)
{
  KV_FAULT("Gestalt", selector);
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

std::string bundleResourcePath(const std::string& name, const std::string& type)
{
  const QString file = QString::fromStdString(name + "." + type);
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {dir + "/" + file, dir + "/../share/kestrova/" + file}) {
    if (QFileInfo::exists(candidate))
      return QFileInfo(candidate).canonicalFilePath().toStdString();
  }
  return {};
}

bool openWithDefaultApplication(const std::string& path)
{
  if (path.empty())
    return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

} // namespace appkit
