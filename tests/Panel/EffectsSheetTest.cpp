// The effects sheet of the settings panel: the effect menu, the chain it edits and the
// column of editors, whose geometry is checked as it grows, overflows and shrinks.
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "AudioUnits/AUGenericView.h"
#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaHost.h"
#include "NSOpaqueGrayRulerView.h"
#include "PanelFixture.h"

using namespace kvtest;

namespace {

class EffectsSheetTest : public PanelFixture {
protected:
  std::vector<AUGenericView*> editors()
  {
    std::vector<AUGenericView*> out;
    for (QObject* c : ui().fxContainerView->children())
      if (auto* e = qobject_cast<AUGenericView*>(c))
        out.push_back(e);
    return out;
  }
  int menuIndexOf(OSType subType)
  {
    for (int i = 0; i < ui().addFXButton->count(); ++i)
      if (ui().addFXButton->itemData(i).value<uint32_t>() == subType && i > 0)
        return i;
    return -1;
  }
  void choose(OSType subType)
  {
    const int i = menuIndexOf(subType);
    ASSERT_GT(i, 0) << fourccString(subType);
    ui().addFXButton->setCurrentIndex(i);
    panel->addFXUnit(ui().addFXButton);
  }
  std::vector<AudioUnit> chain()
  {
    return {track->fxUnits(), track->fxUnits() + track->fxUnitsCount()};
  }
  std::vector<AudioUnit> editorUnits()
  {
    std::vector<AudioUnit> out;
    for (auto* e : editors())
      out.push_back(e->audioUnit());
    return out;
  }
  // Editors stacked from the top in order, each at its natural size.
  void expectColumn()
  {
    int y = 0;
    for (auto* e : editors()) {
      EXPECT_EQ(e->geometry(), QRect(0, y, e->width(), e->height()));
      EXPECT_EQ(e->size(), e->sizeHint().expandedTo(e->minimumSize()).boundedTo(e->maximumSize()));
      y += e->height();
    }
  }
  int totalHeight()
  {
    int h = 0;
    for (auto* e : editors())
      h += e->height();
    return h;
  }
  // Types `text` into a value box over what it holds, then Return, as a person does.
  static void type(QDoubleSpinBox* box, const QString& text)
  {
    box->setFocus();
    box->selectAll();
    for (QChar ch : text) {
      QKeyEvent press(QEvent::KeyPress, ch.toUpper().unicode(), Qt::NoModifier, QString(ch));
      QCoreApplication::sendEvent(box, &press);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &enter);
  }
  QSize viewport() { return ui().fxScrollView->viewport()->size(); }
  QSize container() { return ui().fxContainerView->size(); }
};

TEST_F(EffectsSheetTest, MenuOffersNoEffectFirstThenEveryComponentByNameAndSubtype)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    ASSERT_TRUE(ui().fxPanel->isVisible());
    QComboBox* menu = ui().addFXButton;
    // The entry for no effect and at least eight effects; the checks of entries 1 and 8 below
    // depend on it.
    ASSERT_GE(menu->count(), 9);
    EXPECT_EQ(menu->itemText(0), "(Select an effect)");
    EXPECT_EQ(menu->currentIndex(), 0);
    // Only the type is given; the zero fields match anything, so the search finds every effect
    // component.
    const ComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    int i = 1;
    // Passing the last result back in continues the search behind it. i starts at 1 to step over
    // the entry for no effect, so with eight components it ends at 9, which must equal the menu's
    // count.
    for (Component c = FindNextComponent(nullptr, &any); c; c = FindNextComponent(c, &any), ++i) {
      ComponentDescription d;
      ASSERT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), 0);
      ASSERT_LT(i, menu->count());
      EXPECT_EQ(menu->itemData(i).value<uint32_t>(), d.componentSubType) << i;
    }
    EXPECT_EQ(i, menu->count());
    EXPECT_EQ(menu->itemText(1), "Gain");
    EXPECT_EQ(menu->itemText(8), "Limiter");
    // An empty chain: no editors, Remove disabled; choosing no effect adds nothing.
    EXPECT_TRUE(editors().empty());
    EXPECT_FALSE(ui().removeFXButton->isEnabled());
    // The menu still stands at entry 0 here, so the call has no effect to add.
    panel->addFXUnit(menu);
    EXPECT_EQ(track->fxUnitsCount(), 0u);
    EXPECT_TRUE(editors().empty());
    panel->closeFXPanel(nullptr);
  });
}

TEST_F(EffectsSheetTest, EditorsStackFromTheTopAndTheContainerGrowsOnlyWhenTheyOverflow)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    const QSize start = container();
    EXPECT_EQ(start, viewport());
    // Short editors first: they fit, the container keeps its size.
    choose(fourcc("gain"));
    ASSERT_EQ(editors().size(), 1u);
    EXPECT_EQ(editors()[0]->y(), 0);
    EXPECT_TRUE(ui().removeFXButton->isEnabled());
    // The menu falls back to entry 0 after an add, ready for the next choice.
    EXPECT_EQ(ui().addFXButton->currentIndex(), 0);
    choose(fourcc("lmtr"));
    ASSERT_EQ(editors().size(), 2u);
    expectColumn();
    // The unchanged container size checked next means something only if both editors really fit.
    ASSERT_LE(totalHeight(), start.height()) << "two short editors fit the sheet";
    EXPECT_EQ(container(), start);
    EXPECT_EQ(editorUnits(), chain());

    // Tall editors until the column overflows: the container becomes exactly the total
    // height, the column is restacked from its top and the view shows the bottom.
    while (totalHeight() <= start.height() && track->fxUnitsCount() < 6)
      choose(fourcc("comp"));
    // The loop also ends at six units, when the chain is full, so this tells a real overflow from
    // having run out of places.
    ASSERT_GT(totalHeight(), start.height()) << "the editors overflow the sheet";
    EXPECT_EQ(container(), QSize(start.width(), totalHeight()));
    expectColumn();
    QScrollBar* bar = ui().fxScrollView->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    // Without this, the check above would also pass as 0 == 0 on a bar with nothing to scroll.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(editorUnits(), chain());
    panel->closeFXPanel(nullptr);
  });
}

TEST_F(EffectsSheetTest, ANarrowContainerWidensToTheWidestEditor)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    // 200 is meant to be narrower than the gain editor, so the add has to widen the container; the
    // height is kept as it was.
    ui().fxContainerView->resize(200, container().height());
    choose(fourcc("gain"));
    ASSERT_EQ(editors().size(), 1u);
    EXPECT_EQ(container().width(), editors()[0]->width());
    EXPECT_EQ(editors()[0]->pos(), QPoint(0, 0));
    panel->closeFXPanel(nullptr);
  });
}

TEST_F(EffectsSheetTest, SixEffectsFillTheChainAndRemoveTakesTheLastBackToTheViewportSize)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    const QSize start = container();
    // Six different subtypes, so the list read back from the chain shows the order of insertion
    // without doubt.
    const OSType order[] = {fourcc("hpas"), fourcc("comp"), fourcc("lmtr"),
                            fourcc("dely"), fourcc("pmeq"), fourcc("gate")};
    for (OSType s : order)
      choose(s);
    EXPECT_EQ(track->fxUnitsCount(), 6u);
    EXPECT_FALSE(ui().addFXButton->isEnabled());
    EXPECT_EQ(editorUnits(), chain());
    std::vector<OSType> subtypes;
    for (AudioUnit u : chain())
      subtypes.push_back(u->componentSubType());
    EXPECT_EQ(subtypes, std::vector<OSType>(std::begin(order), std::end(order)));

    // Remove: the bottom editor and the last unit; the menu is enabled again.
    const AudioUnit fifth = chain()[4];
    panel->removeFXUnit(nullptr);
    EXPECT_EQ(track->fxUnitsCount(), 5u);
    EXPECT_EQ(chain().back(), fifth);
    EXPECT_EQ(editors().size(), 5u);
    EXPECT_EQ(editors().back()->audioUnit(), fifth);
    EXPECT_TRUE(ui().addFXButton->isEnabled());
    // The container never gets lower than it was at the start: with a start of 300, a column of
    // 420 gives 420 and a column of 250 gives 300.
    EXPECT_EQ(container(), QSize(start.width(), std::max(start.height(), totalHeight())));
    expectColumn();
    // Takes the remaining five one at a time, so the container is checked on its way from the
    // column's height down to the viewport's.
    while (track->fxUnitsCount() > 0) {
      panel->removeFXUnit(nullptr);
      EXPECT_EQ(editorUnits(), chain());
      EXPECT_EQ(container().height(), std::max(viewport().height(), totalHeight()));
    }
    EXPECT_EQ(container(), viewport());
    EXPECT_FALSE(ui().removeFXButton->isEnabled());
    // Remove with nothing left changes nothing.
    panel->removeFXUnit(nullptr);
    EXPECT_EQ(track->fxUnitsCount(), 0u);
    panel->closeFXPanel(nullptr);
  });
}

TEST_F(EffectsSheetTest, ClosingAndOpeningAgainShowsTheSameEffectsInTheSameOrder)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    choose(fourcc("dely"));
    choose(fourcc("gain"));
    choose(fourcc("lpas"));
    const auto before = chain();
    panel->closeFXPanel(nullptr);
    EXPECT_FALSE(ui().fxPanel->isVisible());
    EXPECT_TRUE(editors().empty());
    // Closing drops the editors but leaves the units in the track's chain. The reopened sheet must
    // show these same unit pointers, not new units of the same kinds.
    EXPECT_EQ(chain(), before);
    panel->showFXPanel(nullptr);
    EXPECT_EQ(editorUnits(), before);
    expectColumn();
    EXPECT_TRUE(ui().removeFXButton->isEnabled());
    panel->closeFXPanel(nullptr);
  });
}

// However the sheet ends (Done, Escape, its window's close button), its editors go with it:
// opened again it shows one editor per unit, and after Remove Last no editor is left
// holding the unit that went (dragging such an editor's slider wrote into freed memory).
TEST_F(EffectsSheetTest, EveryWayOfEndingTheSheetLeavesOneEditorPerUnit)
{
  struct Way {
    const char* name;
    std::function<void()> end;
  };
  const Way ways[] = {
      {"Done", [this] { ui().fxCloseButton->click(); }},
      {"Escape",
       [this] {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(ui().fxPanel, &esc);
       }},
      {"close button", [this] { ui().fxPanel->close(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    runPanel([&] {
      auto end = [&] {
        way.end();
        EXPECT_FALSE(ui().fxPanel->isVisible());
        EXPECT_TRUE(editors().empty());
      };
      panel->showFXPanel(nullptr);
      choose(fourcc("gain"));
      end();
      panel->showFXPanel(nullptr);
      EXPECT_EQ(editorUnits(), chain());
      choose(fourcc("lmtr"));
      end();
      panel->showFXPanel(nullptr);
      ASSERT_EQ(chain().size(), 2u);
      EXPECT_EQ(editorUnits(), chain());
      expectColumn();
      ui().removeFXButton->click();
      ui().removeFXButton->click();
      EXPECT_TRUE(chain().empty());
      EXPECT_TRUE(editors().empty());
      // What is left is moved as a user would drag it.
      for (auto* e : editors())
        if (QSlider* s = e->sliderFor(0))
          s->setValue(s->maximum());
      choose(fourcc("gain"));
      ASSERT_EQ(editors().size(), 1u);
      QSlider* s = editors()[0]->sliderFor(0);
      ASSERT_TRUE(s);
      s->setValue(s->minimum());
      float v = 0;
      ASSERT_EQ(AudioUnitGetParameter(chain()[0], 0, kAudioUnitScope_Global, 0, &v), 0);
      EXPECT_FLOAT_EQ(v, -40.f);
      ui().removeFXButton->click();
      EXPECT_TRUE(editors().empty());
      end();
    });
    EXPECT_TRUE(chain().empty());
    panel.reset();
  }
}

TEST_F(EffectsSheetTest, ASliderMovedSetsTheParameterAtOnce)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    choose(fourcc("gain"));
    ASSERT_EQ(editors().size(), 1u);
    AUGenericView* e = editors()[0];
    EXPECT_EQ(e->findChild<QLabel*>("AUGenericViewTitle")->text(), "Gain");
    QSlider* s = e->sliderFor(0);
    ASSERT_TRUE(s);
    s->setValue(0); // the bottom of -40..24 dB
    float v = 0;
    ASSERT_EQ(AudioUnitGetParameter(e->audioUnit(), 0, kAudioUnitScope_Global, 0, &v), 0);
    EXPECT_FLOAT_EQ(v, -40.f);
    EXPECT_EQ(e->valueBoxFor(0)->text(), "-40.0 dB");
    panel->closeFXPanel(nullptr);
  });
}

// The box beside each slider takes a typed value: clamped to the range, set on the unit
// as a drag sets it, and the slider follows; a drag moves the box too.
TEST_F(EffectsSheetTest, ATypedValueIsClampedSetOnTheUnitAndMovesTheSlider)
{
  struct Case {
    OSType effect;
    AudioUnitParameterID id;
    const char* typed;
    float value;
    const char* shows;
  };
  const Case cases[] = {
      {fourcc("gain"), 0, "6", 6.f, "6.0 dB"},
      {fourcc("gain"), 0, "-12.5 dB", -12.5f, "-12.5 dB"},
      {fourcc("gain"), 0, "3.14159", 3.1f, "3.1 dB"},
      {fourcc("gain"), 0, "100", 24.f, "24.0 dB"},    // above the range: its top
      {fourcc("gain"), 0, "-300", -40.f, "-40.0 dB"}, // below: its bottom
      {fourcc("hpas"), 0, "25000", 20000.f, "20000 Hz"},
      {fourcc("hpas"), 0, "440", 440.f, "440 Hz"},
      {fourcc("hpas"), 1, "0", 0.1f, "0.10"}, // no unit, two decimals
  };
  runPanel([&] {
    panel->showFXPanel(nullptr);
    for (const Case& k : cases) {
      SCOPED_TRACE(fourccString(k.effect) + " " + k.typed);
      while (track->fxUnitsCount() > 0)
        panel->removeFXUnit(nullptr);
      choose(k.effect);
      ASSERT_EQ(editors().size(), 1u);
      AUGenericView* e = editors()[0];
      QDoubleSpinBox* box = e->valueBoxFor(k.id);
      QSlider* slider = e->sliderFor(k.id);
      ASSERT_TRUE(box && slider);
      EXPECT_TRUE(box->isVisibleTo(e));
      const AudioUnitParameterInfo info = e->audioUnit()->parameters()[k.id];
      type(box, k.typed);
      // Return sets the value; it does not also press Done.
      ASSERT_TRUE(ui().fxPanel->isVisible());
      float v = 0;
      ASSERT_EQ(AudioUnitGetParameter(e->audioUnit(), k.id, kAudioUnitScope_Global, 0, &v), 0);
      EXPECT_NEAR(v, k.value, 1e-4f * std::max(1.f, std::fabs(k.value)));
      EXPECT_EQ(box->text().toStdString(), k.shows);
      EXPECT_EQ(slider->value(), AUGenericView::sliderPosition(info, k.value));
    }
    // And the other way: the slider dragged to its end, the box follows.
    choose(fourcc("gain"));
    AUGenericView* e = editors().back();
    e->sliderFor(0)->setValue(AUGenericView::kSliderSteps);
    EXPECT_EQ(e->valueBoxFor(0)->text().toStdString(), "24.0 dB");
    float v = 0;
    AudioUnitGetParameter(e->audioUnit(), 0, kAudioUnitScope_Global, 0, &v);
    EXPECT_FLOAT_EQ(v, 24.f);
    panel->closeFXPanel(nullptr);
  });
}

TEST_F(EffectsSheetTest, EditorsShowExpertParametersToo)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    choose(fourcc("comp"));
    ASSERT_EQ(editors().size(), 1u);
    // Attack and release are expert parameters of the compressor.
    EXPECT_EQ(editors()[0]->shownParameters(), (std::vector<AudioUnitParameterID>{0, 1, 2, 3, 4}));
    AUGenericView plain(editors()[0]->audioUnit(),
                        AUViewTitleDisplayFlag | AUViewParametersDisplayFlag);
    EXPECT_EQ(plain.shownParameters(), (std::vector<AudioUnitParameterID>{0, 1, 4}));
    EXPECT_LT(plain.height(), editors()[0]->height());
    panel->closeFXPanel(nullptr);
  });
}

// A plugin's own names, shown by its editor as they are: a unit named with markup and a
// parameter whose name is markup too.
class MarkupNamedUnit final : public AudioUnitRecord {
public:
  MarkupNamedUnit(const std::string& name, const std::string& parameter)
      : AudioUnitRecord(fourcc("mkup"), name)
  {
    AudioUnitParameterInfo p;
    std::snprintf(p.name, sizeof p.name, "%s", parameter.c_str());
    p.minValue = 0;
    p.maxValue = 1;
    p.defaultValue = 0.5f;
    addParameter(p);
  }

private:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription&) override
  {
    return std::make_unique<Resources>();
  }
  void reset(Resources&) override {}
  void process(Resources&, float*, uint32_t) override {}
};

TEST_F(EffectsSheetTest, PluginAndParameterNamesAreShownAsTheyAre)
{
  TempDir dir;
  const std::string name = markupName(dir.path());
  const std::string parameter = "<b>Level</b>&lt;<i>x";
  ASSERT_LT(parameter.size(), sizeof(AudioUnitParameterInfo::name));
  ComponentDescription d{kAudioUnitType_Effect, fourcc("mkup"), fourcc("test"), 0, 0};
  Component c = registerAudioComponent(d, name, [=] {
    return std::make_unique<MarkupNamedUnit>(name, parameter);
  });
  runPanel([&] {
    panel->showFXPanel(nullptr);
    choose(fourcc("mkup"));
    ASSERT_EQ(editors().size(), 1u);
    AUGenericView* e = editors()[0];
    const auto title = shownText(*e->findChild<QLabel*>("AUGenericViewTitle"));
    EXPECT_EQ(title.text, name);
    EXPECT_LT(title.height, 100) << "the picture the name points at was loaded";
    int parameterLabels = 0;
    for (QLabel* l : e->findChildren<QLabel*>()) {
      if (!l->text().startsWith(QString::fromStdString(parameter)))
        continue;
      ++parameterLabels;
      EXPECT_EQ(shownText(*l).text, parameter + ":");
    }
    EXPECT_EQ(parameterLabels, 1);
    panel->closeFXPanel(nullptr);
  });
  unregisterAudioComponent(c);
}

TEST_F(EffectsSheetTest, TwoEffectsSharingASubtypeInsertTheFirstFound)
{
  // Shares type and subtype with the built-in gain and differs in the third field. Its factory
  // returns nullptr, so a successful insertion has to come from the other component.
  ComponentDescription d{kAudioUnitType_Effect, fourcc("gain"), fourcc("test"), 0, 0};
  Component extra = registerAudioComponent(d, "Another gain", [] { return nullptr; });
  runPanel([&] {
    panel->showFXPanel(nullptr);
    int gains = 0;
    for (int i = 1; i < ui().addFXButton->count(); ++i)
      gains += ui().addFXButton->itemData(i).value<uint32_t>() == fourcc("gain");
    EXPECT_EQ(gains, 2);
    // Chosen by its text, since menuIndexOf() goes by subtype and would stop at the first gain.
    ui().addFXButton->setCurrentIndex(ui().addFXButton->findText("Another gain"));
    panel->addFXUnit(ui().addFXButton);
    ASSERT_EQ(track->fxUnitsCount(), 1u);
    // The menu's data holds just the subtype, so the lookup ends at the first component with it,
    // although the other entry was selected.
    EXPECT_EQ(track->fxUnits()[0]->name(), "Gain");
    panel->closeFXPanel(nullptr);
  });
  // Unregistered once the panel run is over, so that the extra entry does not show up in the menus
  // of later tests.
  unregisterAudioComponent(extra);
}

TEST_F(EffectsSheetTest, AFailedInsertionAddsNoEditorAndStillEnablesRemove)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    // Armed only after the sheet is open, so that the failure meets the insertion.
    kvfault::arm("OpenComponent", couldntGetRequiredComponent);
    choose(fourcc("gain"));
    EXPECT_EQ(track->fxUnitsCount(), 0u);
    EXPECT_TRUE(editors().empty());
    // Remove is enabled after the attempt although the chain is empty, unlike on a newly opened
    // empty sheet. Pressing it then is harmless, as removal from an empty chain changes nothing.
    EXPECT_TRUE(ui().removeFXButton->isEnabled());
    EXPECT_EQ(ui().addFXButton->currentIndex(), 0);
    panel->closeFXPanel(nullptr);
  });
}

// Also the screenshot of scripts/effects-screenshot: with KV_SCREENSHOT_DIR set, the
// sheet and the whole screen are saved while the three editors are shown.
TEST_F(EffectsSheetTest, ThreeEffectsShowTheirNamesAndALabelledControlPerParameter)
{
  runPanel([&] {
    panel->showFXPanel(nullptr);
    choose(fourcc("hpas"));
    choose(fourcc("comp"));
    choose(fourcc("lmtr"));
    ASSERT_EQ(editors().size(), 3u);
    const char* names[] = {"High-pass filter", "Compressor", "Limiter"};
    for (size_t i = 0; i < 3; ++i) {
      AUGenericView* e = editors()[i];
      EXPECT_EQ(e->findChild<QLabel*>("AUGenericViewTitle")->text(), names[i]);
      const auto& params = e->audioUnit()->parameters();
      // Equal counts mean that no parameter is held back, expert ones included. The loop then uses
      // each id as an index into params.
      ASSERT_EQ(e->shownParameters().size(), params.size());
      for (AudioUnitParameterID id = 0; id < params.size(); ++id) {
        ASSERT_TRUE(e->sliderFor(id)) << names[i] << " " << params[id].name;
        EXPECT_TRUE(e->sliderFor(id)->isVisibleTo(e));
        float v = 0;
        AudioUnitGetParameter(e->audioUnit(), id, kAudioUnitScope_Global, 0, &v);
        // The expected position is worked out from the unit's current value, so the check needs no
        // table of defaults.
        EXPECT_EQ(e->sliderFor(id)->value(), AUGenericView::sliderPosition(params[id], v));
      }
    }
    expectColumn();
    // Below the column the container shows its own opaque grey, not whatever was there.
    const QImage shot = ui().fxContainerView->grab().toImage();
    // The pixel sampled next is in the second row from the bottom and must lie below the editors:
    // a column of 300 needs a height of at least 303, which puts the sample at row 301.
    ASSERT_GT(shot.height(), totalHeight() + 2);
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2).rgb(),
              NSOpaqueGrayRulerView::fillColor().rgb());
    if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
      // Adding editors may have scrolled the view down, so it goes back to the first one, and the
      // wait lets the window repaint before the screen is read.
      ui().fxScrollView->verticalScrollBar()->setValue(0);
      spinFor(300);
      ui().fxPanel->grab().save(QString(dir) + "/effects-sheet.png");
      if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QString(dir) + "/effects-screen.png");
    }
    panel->closeFXPanel(nullptr);
  });
}

} // namespace

// Every way the effects sheet ends, then what restarts the preview behind it (Remove Last
// with the sheet closed, the sheet opened again and Remove Last, a format change, a chain
// built and emptied), in a row: each restart stops the synthetic input and starts it
// again, and none may wait for ever on its thread.
TEST_F(EffectsSheetTest, RestartsOfThePreviewAfterTheSheetEndsNeverHang)
{
  Watchdog dog("a restart of the preview after the effects sheet ended", std::chrono::seconds(60));
  const std::function<void()> ends[] = {
      [this] { ui().fxCloseButton->click(); },
      [this] {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(ui().fxPanel, &esc);
      },
  };
  runPanel([&] {
    for (int turn = 0; turn < 6; ++turn) {
      SCOPED_TRACE(turn);
      dog.step("add, end the sheet, Remove Last with it closed");
      panel->showFXPanel(nullptr);
      choose(fourcc("gain"));
      choose(fourcc("lmtr"));
      ends[turn % 2]();
      ASSERT_FALSE(ui().fxPanel->isVisible());
      panel->removeFXUnit(nullptr);
      EXPECT_EQ(track->fxUnitsCount(), 1u);
      dog.step("the sheet opened again, Remove Last, ended");
      panel->showFXPanel(nullptr);
      ui().removeFXButton->click();
      EXPECT_EQ(track->fxUnitsCount(), 0u);
      ends[(turn + 1) % 2]();
      dog.step("Remove Last with nothing left, the sheet closed");
      panel->removeFXUnit(nullptr);
      dog.step("a record format change while previewing");
      const auto f = canonicalFloatFormat(turn % 2 ? 44100 : 48000, turn % 2 ? 1 : 2);
      EXPECT_EQ(panel->setSGAudioProperty(AUDR, fourcc("frmt"), sizeof f, &f), noErr);
      dog.step("the preview delivers again");
      const uint64_t at = synth->inputFrames();
      EXPECT_TRUE(spinUntil([&] { return synth->inputFrames() > at + 4800; }, 10000))
          << "the input did not run after the restarts";
    }
    panel->closeFXPanel(nullptr);
  });
  synth->setRecordFormat(canonicalFloatFormat(48000, 2));
}

namespace {

// With the test plugins of the runtime folder in the effect menu.
class EffectsSheetHangTest : public EffectsSheetTest {
protected:
  void SetUp() override
  {
    EffectsSheetTest::SetUp();
    for (auto& p : ladspa::scan({KV_LADSPA_RUNTIME}, ladspa::probeHelperPath()))
      registered.push_back(registerAudioComponent(p.description, p.name, p.factory));
  }
  void TearDown() override
  {
    EffectsSheetTest::TearDown();
    for (auto x : registered)
      unregisterAudioComponent(x);
  }
  std::vector<Component> registered;
};

} // namespace

// Two plugins that stop returning, added one after the other (both held in the same run of
// the preview's thread), the sheet closed, then Remove Last twice: each is stopped when it
// hangs, every restart of the preview comes back, and the preview delivers again.
TEST_F(EffectsSheetHangTest, TwoHangingEffectsAreBothStoppedAndRemoveLastAfterTheSheetReturns)
{
  Watchdog dog("Remove Last after two effects hung", std::chrono::seconds(90));
  runPanel([&] {
    panel->showFXPanel(nullptr);
    const int hang = ui().addFXButton->findText("Test hangs when run");
    ASSERT_GT(hang, 0);
    for (int k = 0; k < 2; ++k) {
      ui().addFXButton->setCurrentIndex(hang);
      panel->addFXUnit(ui().addFXButton);
    }
    ASSERT_EQ(track->fxUnitsCount(), 2u);
    dog.step("both held units stopped");
    // The panel's preview runs them; each hangs after its 20th run.
    EXPECT_TRUE(spinUntil(
        [&] {
          return track->fxFault(0) == SGAudio::FXFault::Stuck &&
                 track->fxFault(1) == SGAudio::FXFault::Stuck;
        },
        2 * int(SGAudio::kFXStuckMs) + 10000));
    dog.step("the preview's thread runs on");
    uint64_t at = synth->inputFrames();
    EXPECT_TRUE(spinUntil([&] { return synth->inputFrames() > at + 4800; }, 10000))
        << "the preview's thread is still held in an effect";
    ui().fxCloseButton->click();
    ASSERT_FALSE(ui().fxPanel->isVisible());
    dog.step("Remove Last with the sheet closed");
    panel->removeFXUnit(nullptr);
    panel->removeFXUnit(nullptr);
    EXPECT_EQ(track->fxUnitsCount(), 0u);
    at = synth->inputFrames();
    EXPECT_TRUE(spinUntil([&] { return synth->inputFrames() > at + 4800; }, 10000))
        << "the input did not run after Remove Last";
  });
}
