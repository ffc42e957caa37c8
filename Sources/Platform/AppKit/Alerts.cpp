/*
 * Shows modal message boxes, or writes the text to stderr when alerts are switched off or no
 * application object exists. Both panels record title and message first, so the history also
 * covers those that were never displayed. The switch, the preset answer, the history and the beep
 * count are globals without a lock, so calls belong on one thread.
 */
#include "Alerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

#include "RunLoop.h"

namespace appkit {
namespace {
bool gInteractive = true;
bool gQuestionAnswer = true;
std::vector<AlertRecord> gHistory;
} // namespace

void runAlertPanel(const std::string& title, const std::string& message)
{
  gHistory.push_back({title, message});
  // qApp is null until a QApplication exists, and a QMessageBox cannot be built without one.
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

bool runQuestionPanel(const std::string& title, const std::string& message,
                      const std::string& defaultButton, const std::string& cancelButton)
{
  gHistory.push_back({title, message});
  if (!gInteractive || !qApp) {
    std::fprintf(stderr, "question: %s: %s\n", title.c_str(), message.c_str());
    return gQuestionAnswer;
  }
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(message));
  box.setTextFormat(Qt::PlainText);
  QPushButton* yes = box.addButton(QString::fromStdString(defaultButton), QMessageBox::AcceptRole);
  QPushButton* no = box.addButton(QString::fromStdString(cancelButton), QMessageBox::RejectRole);
  box.setDefaultButton(yes);
  // Escape or closing the box counts as pressing this button, so both make the function return
  // false.
  box.setEscapeButton(no);
  runModal(box);
  return box.clickedButton() == yes;
}

void setQuestionAnswer(bool answer) { gQuestionAnswer = answer; }

void setAlertsInteractive(bool interactive) { gInteractive = interactive; }
const std::vector<AlertRecord>& alertHistory() { return gHistory; }
void clearAlertHistory() { gHistory.clear(); }

static unsigned gBeeps = 0;

void beep()
{
  ++gBeeps;
  // The beep is counted even when there is no application to sound it.
  if (qApp)
    QApplication::beep();
}

unsigned beepsSoFar() { return gBeeps; }

} // namespace appkit
