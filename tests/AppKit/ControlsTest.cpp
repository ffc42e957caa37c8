// The panels' controls: pop-up menus with tags and disabled items, the float slider, and
// alerts that show outside text as it is.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "AppKit/Alerts.h"
#include "AppKit/FloatSlider.h"
#include "AppKit/Layouts/MainWindowLayout.h"
#include "AppKit/PlainText.h"
#include "AppKit/PopUpButton.h"
#include "TestSupport.h"

using namespace appkit;

namespace {

TEST(PopUpButton, ItemsKeepTitlesTagsAndEnabledStateAndRefreshesSendNoAction)
{
  PopUpButton p;
  setUpPopUp(&p);
  int actions = 0;
  QObject::connect(&p, &QComboBox::activated, [&](int) { ++actions; });
  QObject::connect(&p, &QComboBox::currentIndexChanged, [&](int) { ++actions; });
  EXPECT_EQ(popUpAddItem(&p, "First", 7), 0);
  EXPECT_EQ(popUpAddItem(&p, "<b>Second</b> & \"third\"", -1), 1);
  popUpSetItemEnabled(&p, 1, false);
  EXPECT_EQ(popUpNumberOfItems(&p), 2);
  EXPECT_EQ(popUpItemTitle(&p, 1), "<b>Second</b> & \"third\"");
  EXPECT_EQ(popUpItemTag(&p, 0), 7);
  EXPECT_EQ(popUpItemTag(&p, 1), -1);
  EXPECT_TRUE(popUpItemEnabled(&p, 0));
  EXPECT_FALSE(popUpItemEnabled(&p, 1));
  EXPECT_EQ(popUpIndexOfSelectedItem(&p), 0); // the first item shows until another is chosen
  popUpSelectItem(&p, 1);                     // a disabled item can be the selected one
  EXPECT_EQ(popUpSelectedTag(&p), -1);
  EXPECT_EQ(popUpSelectedTitle(&p), "<b>Second</b> & \"third\"");
  const QLabel tip(p.toolTip()); // a tool tip shows the title as it is
  EXPECT_EQ(kvtest::shownText(tip).text, "<b>Second</b> & \"third\"");
  EXPECT_EQ(popUpIndexOfItemWithTag(&p, 7), 0);
  EXPECT_EQ(popUpIndexOfItemWithTag(&p, 8), -1);
  popUpRemoveAllItems(&p);
  EXPECT_EQ(popUpNumberOfItems(&p), 0);
  EXPECT_FALSE(popUpSelectedTag(&p));
  EXPECT_EQ(popUpSelectedTitle(&p), "");
  EXPECT_EQ(actions, 0);
}

// The size hint is taken with one short item and must stay the same once a 500-character title
// joins it.
TEST(PopUpButton, ALongTitleDoesNotWidenTheMenu)
{
  PopUpButton p;
  setUpPopUp(&p, 20);
  popUpAddItem(&p, "short");
  const int narrow = p.sizeHint().width();
  popUpAddItem(&p, std::string(500, 'W'));
  EXPECT_EQ(p.sizeHint().width(), narrow);
}

TEST(FloatSlider, ValuesSetAreValuesReadAndOnlyTheUserAnnounces)
{
  FloatSlider s(0.f, 1.f);
  std::vector<float> announced;
  QObject::connect(&s, &FloatSlider::valueChangedByUser, [&](float v) { announced.push_back(v); });
  for (float v : {0.f, 0.05f, 0.5f, 0.333f, 1.f}) {
    s.setFloatValue(v);
    EXPECT_FLOAT_EQ(s.floatValue(), v);
  }
  s.setFloatValue(1.5f); // clamped to the range
  EXPECT_FLOAT_EQ(s.floatValue(), 1.f);
  s.setFloatValue(std::numeric_limits<float>::quiet_NaN()); // ignored
  EXPECT_FLOAT_EQ(s.floatValue(), 1.f);
  EXPECT_TRUE(announced.empty());
  s.setValue(250); // as the knob moves
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_FLOAT_EQ(announced[0], 0.25f);
  EXPECT_FLOAT_EQ(s.floatValue(), 0.25f);
}

TEST(Alerts, OutsideTextIsShownAsItStandsNotAsMarkup)
{
  const std::string message = "\"<b>Mic</b> <img src=x>\" disappeared.";
  const std::function<void()> panels[] = {
      [&] { runAlertPanel("kestrova", message); },
      [&] { runQuestionPanel("Kestrova", message, "Stop and Quit", "Cancel"); },
  };
  for (const auto& run : panels) {
    setAlertsInteractive(true);
    Qt::TextFormat format = Qt::RichText;
    QString shown;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_TRUE(box);
      format = box->textFormat();
      shown = box->text();
      box->buttons().first()->click();
    });
    run();
    setAlertsInteractive(false);
    EXPECT_EQ(format, Qt::PlainText) << shown.toStdString();
    EXPECT_EQ(shown.toStdString(), message);
  }
}

// A name from outside is shown as it is wherever the window shows one: in the status line,
// in a pop-up's tool tips (a tool tip reads its text as markup when it looks like some) and
// in any label made for such text.
TEST(PlainText, NamesCarryingMarkupAreShownAsTheyAre)
{
  kvtest::TempDir dir;
  const std::string name = kvtest::markupName(dir.path());
  const QString qname = QString::fromStdString(name);
  QLabel markup(qname);
  ASSERT_NE(kvtest::shownText(markup).text, name) << "the name is not markup to Qt";
  ASSERT_GE(kvtest::shownText(markup).height, 300);

  MainWindowLayout window;
  window.statusLine->setText(qname);
  PopUpButton popUp;
  setUpPopUp(&popUp);
  popUpAddItem(&popUp, "first");
  popUpAddItem(&popUp, name);
  popUpSelectItem(&popUp, 1);
  QLabel buttonTip(popUp.toolTip());
  QLabel itemTip(popUp.itemData(1, Qt::ToolTipRole).toString());
  std::unique_ptr<QLabel> made(newPlainLabel(qname));
  std::unique_ptr<QLabel> changed(newPlainLabel());
  changed->setText(qname);
  struct Case {
    const char* where;
    const QLabel* label;
  };
  for (const Case& c :
       {Case{"status line", window.statusLine}, Case{"pop-up's tool tip", &buttonTip},
        Case{"item's tool tip", &itemTip}, Case{"plain label", made.get()},
        Case{"plain label, text set later", changed.get()}}) {
    SCOPED_TRACE(c.where);
    const auto shown = kvtest::shownText(*c.label);
    EXPECT_EQ(shown.text, name);
    EXPECT_LT(shown.height, 100) << "the picture the name points at was loaded";
  }
}

} // namespace
