#pragma once
// Text from outside the program (device, plugin, parameter, file and folder names, fault
// messages) is shown as it is. Qt reads a label's or a tool tip's text as markup whenever
// it looks like some, and then lays out its tags and loads the images it names.
#include <QString>

class QLabel;
class QWidget;

namespace appkit {

// A label that shows its text as plain text, now and after every setText.
QLabel* newPlainLabel(const QString& text = QString(), QWidget* parent = nullptr);

// The tool tip that shows `text` as it is (empty for empty text).
QString plainToolTip(const QString& text);

} // namespace appkit
