#include "Alerts.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

#include "RunLoop.h"

namespace appkit {
namespace {
bool gInteractive = true;
std::vector<AlertRecord> gHistory;
} // namespace

void runAlertPanel(const std::string& title, const std::string& message)
{
  gHistory.push_back({title, message});
  if (!gInteractive || !qApp) {
    std::fprintf(stderr, "alert: %s: %s\n", title.c_str(), message.c_str());
    return;
  }
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                  QString::fromStdString(message), QMessageBox::Ok);
  // Messages carry device names and paths from outside: shown as they are, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  runModal(box);
}

void setAlertsInteractive(bool interactive) { gInteractive = interactive; }
const std::vector<AlertRecord>& alertHistory() { return gHistory; }
void clearAlertHistory() { gHistory.clear(); }

void beep()
{
  if (qApp)
    QApplication::beep();
}

} // namespace appkit
