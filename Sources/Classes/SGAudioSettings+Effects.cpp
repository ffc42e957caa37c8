// The effects sheet: the menu of effect components, the track's chain of units and the
// column of their editors, top to bottom in chain order.
//
// The column's geometry: editors keep their natural size and stack from the container's
// top (Qt's y grows downwards, so "from the top" is a running sum of heights). The
// container starts as big as the scroll view's viewport, grows to the editors' total
// height and widest width when they overflow it (then the view scrolls to the bottom,
// where the new editor is), and shrinks back on removal, never below the viewport.
#include <QComboBox>
#include <QLabel>
#include <QDialog>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

#include "AudioUnits/AUGenericView.h"
#include "AudioUnits/AudioComponents.h"
#include "Base/Handles.h"
#include "NSOpaqueGrayRulerView.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

namespace {

constexpr const char* kNoEffect = "(Select an effect)";

std::vector<AUGenericView*> editorsOf(QWidget* container)
{
  std::vector<AUGenericView*> out;
  if (!container)
    return out;
  for (QObject* child : container->children())
    if (auto* e = qobject_cast<AUGenericView*>(child))
      out.push_back(e);
  return out;
}

} // namespace

void SGAudioSettings::showFXPanel(QObject*)
{
  if (!mLayout->fxPanel || !mLayout->addFXButton)
    return;
  mLayout->addFXButton->clear();
  mLayout->addFXButton->addItem(kNoEffect, 0);
  mLayout->addFXButton->setCurrentIndex(0);

  const ComponentDescription looking{kAudioUnitType_Effect, 0, 0, 0, 0};
  for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking)) {
    HandleOwner name(NewHandle(0));
    ComponentDescription d;
    if (!name.get() || GetComponentInfo(c, &d, name.get(), nullptr, nullptr) != 0)
      continue;
    auto bytes = HandleBytes(name.get());
    if (bytes.empty())
      continue;
    const size_t n = std::min<size_t>(bytes[0], bytes.size() - 1);
    const QString title =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes.data() + 1), qsizetype(n));
    // The subtype is the item's tag, kept whole as an unsigned value.
    mLayout->addFXButton->addItem(title, QVariant::fromValue<uint32_t>(d.componentSubType));
  }

  showFXNotes(); // before the sheet is laid out, so that it makes room for them
  // A window-modal sheet over the panel; every way it ends (Done, Escape, its window's
  // close button) reaches fxSheetDidEnd. It is shown before the column is built, so that
  // the viewport has its laid-out size: the container starts as big as that.
  mLayout->fxPanel->open();
  if (mLayout->fxPanel->layout())
    mLayout->fxPanel->layout()->activate();
  // The column is built from the chain alone: one editor per unit, whatever was left.
  removeFXUnitViews();
  if (mLayout->fxContainerView && mLayout->fxScrollView)
    mLayout->fxContainerView->resize(mLayout->fxScrollView->viewport()->size());

  if (mChan)
    for (uint32_t i = 0; i < mChan->fxUnitsCount(); ++i)
      addFXUnitView(mChan->fxUnits()[i]);
  if (mLayout->removeFXButton && (!mChan || mChan->fxUnitsCount() == 0))
    mLayout->removeFXButton->setEnabled(false);
}

// Under the column: the plugin libraries left out and why, then the effects of this
// track that were turned off while running.
void SGAudioSettings::showFXNotes()
{
  if (!mLayout->fxNotesText)
    return;
  std::string text;
  for (auto& s : audioComponentsLeftOut())
    text += (text.empty() ? "" : "\n") + s;
  if (mChan)
    for (auto& s : mChan->fxBypassSentences())
      text += (text.empty() ? "" : "\n") + s;
  mLayout->fxNotesText->setText(QString::fromStdString(text));
  mLayout->fxNotesText->setVisible(!text.empty());
}

void SGAudioSettings::addFXUnit(QComboBox* sender)
{
  if (!sender || sender->currentText() == kNoEffect)
    return;
  ComponentDescription d{kAudioUnitType_Effect, sender->currentData().value<uint32_t>(), 0, 0, 0};
  stopChannelPreview();
  AudioUnit unit = mChan ? mChan->insertAUFXUnit(&d) : nullptr;
  addFXUnitView(unit);
  startChannelPreview();
  sender->setCurrentIndex(0);
  if (mChan && mChan->fxUnitsCount() >= SGAudio::kMaxFXUnits)
    sender->setEnabled(false);
  if (mLayout->removeFXButton)
    mLayout->removeFXButton->setEnabled(true);
}

void SGAudioSettings::addFXUnitView(ComponentInstance instance)
{
  auto* unit = dynamic_cast<AudioUnitRecord*>(instance);
  if (!unit || !mLayout->fxContainerView)
    return;
  auto* editor = new AUGenericView(unit, AUViewTitleDisplayFlag | AUViewParametersDisplayFlag);
  editor->setShowsExpertParameters(true);
  const QSize e = editor->size();

  const auto existing = editorsOf(mLayout->fxContainerView);
  const QSize c = mLayout->fxContainerView->size();
  int used = 0, w = std::max(e.width(), c.width());
  for (auto* x : existing) {
    used += x->height();
    w = std::max(w, x->width());
  }
  const int needed = used + e.height();
  const bool wider = w > c.width(), taller = needed > c.height();
  if (wider || taller) {
    mLayout->fxContainerView->resize(w, std::max(c.height(), needed));
    // Stacked from the top, so the existing editors keep their places; the view moves to
    // the bottom, where the new editor goes.
    int y = 0;
    for (auto* x : existing) {
      x->move(x->x(), y);
      y += x->height();
    }
  }
  editor->setParent(mLayout->fxContainerView);
  editor->setGeometry(0, used, e.width(), e.height());
  editor->show();
  if (wider || taller) {
    if (QScrollArea* scroll = mLayout->fxScrollView) {
      scroll->horizontalScrollBar()->setValue(0);
      scroll->verticalScrollBar()->setMaximum(
          std::max(0, mLayout->fxContainerView->height() - scroll->viewport()->height()));
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
  }
  mLayout->fxContainerView->update();
}

void SGAudioSettings::removeFXUnit(QObject*)
{
  // The chain's last unit goes, and with it every editor that edits it: none may be left
  // holding a unit that is gone.
  AudioUnit unit =
      mChan && mChan->fxUnitsCount() > 0 ? mChan->fxUnits()[mChan->fxUnitsCount() - 1] : nullptr;
  std::vector<AUGenericView*> editors;
  for (auto* e : editorsOf(mLayout->fxContainerView)) {
    if (unit && e->audioUnit() == unit)
      delete e;
    else
      editors.push_back(e);
  }
  if (mLayout->fxContainerView && mLayout->fxScrollView) {
    const QSize view = mLayout->fxScrollView->viewport()->size();
    int w = view.width(), h = 0;
    for (auto* x : editors) {
      w = std::max(w, x->width());
      h += x->height();
    }
    h = std::max(h, view.height());
    if (mLayout->fxContainerView->size() != QSize(w, h)) {
      mLayout->fxContainerView->resize(w, h);
      mLayout->fxContainerView->update();
    }
  }
  stopChannelPreview();
  if (mChan && unit)
    mChan->removeAUFXUnit(unit);
  if (mLayout->addFXButton)
    mLayout->addFXButton->setEnabled(true);
  if (mLayout->removeFXButton && (!mChan || mChan->fxUnitsCount() == 0))
    mLayout->removeFXButton->setEnabled(false);
  startChannelPreview();
}

void SGAudioSettings::closeFXPanel(QObject*)
{
  if (mLayout->fxPanel)
    mLayout->fxPanel->done(0); // on to fxSheetDidEnd, as Escape and the close button go
}

void SGAudioSettings::fxSheetDidEnd(int, void*)
{
  if (mLayout->fxPanel)
    mLayout->fxPanel->hide();
  // An editor left behind would outlive the unit it edits once that unit is removed.
  removeFXUnitViews();
}

void SGAudioSettings::removeFXUnitViews()
{
  for (auto* e : editorsOf(mLayout->fxContainerView))
    delete e;
}
