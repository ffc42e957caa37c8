/*
 * Draws a combo box with its title elided and gives panels free functions to fill, query and
 * select its items. An item's title and tag live in the combo box's own model, so nothing is kept
 * here. The functions that fill, clear or select do so with the box's signals blocked, so a
 * refresh is not taken for a user's choice, and then renew the tool tip themselves.
 */
#include "PopUpButton.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "PlainText.h"

namespace appkit {

void PopUpButton::paintEvent(QPaintEvent*)
{
  QStylePainter painter(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect text =
      style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  // Shortens the copy in the style option; the combo box's own text stays whole for the tool tip
  // and for title queries.
  opt.currentText = opt.fontMetrics.elidedText(opt.currentText, Qt::ElideMiddle, text.width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

namespace {
// Null when the model is not a QStandardItemModel or the index is out of range; callers test for
// it.
QStandardItem* itemAt(const QComboBox* popUp, int index)
{
  auto* model = qobject_cast<QStandardItemModel*>(popUp->model());
  return model ? model->item(index) : nullptr;
}

void updateToolTip(QComboBox* popUp)
{
  popUp->setToolTip(popUp->currentIndex() >= 0 ? plainToolTip(popUp->currentText()) : QString());
}
} // namespace

void setUpPopUp(QComboBox* popUp, int visibleCharacters)
{
  popUp->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  popUp->setMinimumContentsLength(visibleCharacters);
  popUp->view()->setTextElideMode(Qt::ElideMiddle);
  // Serves the user's own choices; the functions below block this signal and call updateToolTip
  // directly.
  QObject::connect(popUp, &QComboBox::currentIndexChanged, popUp,
                   [popUp](int) { updateToolTip(popUp); });
}

void popUpRemoveAllItems(QComboBox* popUp)
{
  const QSignalBlocker quiet(popUp);
  popUp->clear();
  updateToolTip(popUp);
}

int popUpAddItem(QComboBox* popUp, const std::string& title, long tag)
{
  const QSignalBlocker quiet(popUp);
  // Read before the item goes in, as the count is at least 1 afterwards.
  const bool first = popUp->count() == 0;
  popUp->addItem(QString::fromStdString(title), QVariant::fromValue<qlonglong>(tag));
  const int index = popUp->count() - 1;
  if (auto* item = itemAt(popUp, index))
    item->setToolTip(plainToolTip(item->text()));
  // A menu shows its first item until another is selected, as a pop-up button does.
  if (first)
    popUp->setCurrentIndex(0);
  updateToolTip(popUp);
  return index;
}

void popUpSetItemEnabled(QComboBox* popUp, int index, bool enabled)
{
  if (auto* item = itemAt(popUp, index))
    item->setEnabled(enabled);
}

bool popUpItemEnabled(const QComboBox* popUp, int index)
{
  auto* item = itemAt(popUp, index);
  return item && item->isEnabled();
}

// An index without an item gives 0, which is also the default tag, so 0 does not prove that the
// item exists.
long popUpItemTag(const QComboBox* popUp, int index)
{
  return long(popUp->itemData(index).toLongLong());
}

std::string popUpItemTitle(const QComboBox* popUp, int index)
{
  return popUp->itemText(index).toStdString();
}

int popUpNumberOfItems(const QComboBox* popUp) { return popUp->count(); }

void popUpSelectItem(QComboBox* popUp, int index)
{
  const QSignalBlocker quiet(popUp);
  popUp->setCurrentIndex(index);
  updateToolTip(popUp);
}

int popUpIndexOfSelectedItem(const QComboBox* popUp) { return popUp->currentIndex(); }

std::optional<long> popUpSelectedTag(const QComboBox* popUp)
{
  const int i = popUp->currentIndex();
  if (i < 0)
    return std::nullopt;
  return popUpItemTag(popUp, i);
}

std::string popUpSelectedTitle(const QComboBox* popUp)
{
  const int i = popUp->currentIndex();
  return i < 0 ? std::string() : popUpItemTitle(popUp, i);
}

// With duplicate tags the lowest index wins.
int popUpIndexOfItemWithTag(const QComboBox* popUp, long tag)
{
  for (int i = 0; i < popUp->count(); ++i)
    if (popUpItemTag(popUp, i) == tag)
      return i;
  return -1;
}

} // namespace appkit
