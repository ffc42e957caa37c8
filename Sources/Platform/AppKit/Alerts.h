#pragma once
// The users' tier of error reporting: an application-modal alert with a title, a message
// and one default button.
#include <string>
#include <vector>

namespace appkit {

struct AlertRecord {
  std::string title;
  std::string message;
};

// Shows the alert and returns when the user has dismissed it. When alerts are not
// interactive (tests, or a session with no display) it is only recorded.
void runAlertPanel(const std::string& title, const std::string& message);

// A question with a default button and a cancel button ("Stop and Quit" / "Cancel");
// true when the user chose the default one. When alerts are not interactive it is
// recorded and answered with the preset answer (true unless set otherwise).
bool runQuestionPanel(const std::string& title, const std::string& message,
                      const std::string& defaultButton, const std::string& cancelButton);
void setQuestionAnswer(bool answer);

void setAlertsInteractive(bool interactive);
// Every alert shown so far (main thread).
const std::vector<AlertRecord>& alertHistory();
void clearAlertHistory();

// The system beep.
void beep();
// Beeps so far (main thread; for tests, as alertHistory is).
unsigned beepsSoFar();

} // namespace appkit
