#pragma once
// Pop-up menus on a QComboBox as the panels use them: items with a title, a tag and an
// enabled state; the selected item. Titles are plain text (a device name is shown as it is,
// never as markup) and long ones are elided in the middle, the whole title as a tool tip.
//
// Main thread only.
#include <QComboBox>

#include <optional>
#include <string>

namespace appkit {

// A pop-up menu whose closed face shows the selected title elided in the middle when it is
// longer than the menu is wide (a plain QComboBox clips it).
class PopUpButton : public QComboBox {
  Q_OBJECT
public:
  explicit PopUpButton(QWidget* parent = nullptr) : QComboBox(parent) {}

protected:
  void paintEvent(QPaintEvent* event) override;
};

// Makes the menu show long titles elided and keeps disabled items disabled; the panels call
// it once per menu when they build it.
void setUpPopUp(QComboBox* popUp, int visibleCharacters = 28);

void popUpRemoveAllItems(QComboBox* popUp);
// Appends an item; returns its index.
int popUpAddItem(QComboBox* popUp, const std::string& title, long tag = 0);
void popUpSetItemEnabled(QComboBox* popUp, int index, bool enabled);
bool popUpItemEnabled(const QComboBox* popUp, int index);
long popUpItemTag(const QComboBox* popUp, int index);
std::string popUpItemTitle(const QComboBox* popUp, int index);
int popUpNumberOfItems(const QComboBox* popUp);
// Selects an item without sending the menu's action (a refresh, not a choice).
void popUpSelectItem(QComboBox* popUp, int index);
int popUpIndexOfSelectedItem(const QComboBox* popUp); // -1: none
std::optional<long> popUpSelectedTag(const QComboBox* popUp);
std::string popUpSelectedTitle(const QComboBox* popUp);
int popUpIndexOfItemWithTag(const QComboBox* popUp, long tag); // -1: none

} // namespace appkit
