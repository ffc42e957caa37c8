/*
 * Builds the widget tree of the settings panel and its effects sheet in one pass of the
 * constructor, leaving the pointers in public fields for the controller to connect and fill. Small
 * local helpers make the parts both columns share: menus, gain rows and scroll boxes. Qt's parent
 * links own the widgets, so they go with the panel. Leaving by Escape or the window's close button
 * does not close the panel here; both turn into cancelRequested, and the receiver decides when the
 * modal loop ends. Showing the panel only grows the scroll boxes' containers.
 */
#include "SGAudioSettingsLayout.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "AppKit/FloatSlider.h"
#include "AppKit/PlainText.h"
#include "AppKit/PopUpButton.h"
#include "DeviceChannelStrip.h"
#include "Movies/Audio/AudioChannel.h"
#include "NSOpaqueGrayRulerView.h"

namespace {
constexpr int kFormatCharacters = 44;

// The horizontal Expanding policy lets the menu grow with its form column, since both forms
// stretch their fields that are not of fixed size.
QComboBox* popUp(QWidget* parent, int visibleCharacters = 28)
{
  auto* p = new appkit::PopUpButton(parent);
  appkit::setUpPopUp(p, visibleCharacters);
  p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return p;
}

// A gain slider with its value beside it, as one row of a form.
QWidget* gainRow(QWidget* parent, float initial, appkit::FloatSlider*& slider, QLabel*& text)
{
  // The row is what the caller adds to its form; the slider and label inside it come back through
  // the reference parameters, so the panel's outlets are filled by the call itself.
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  slider = new appkit::FloatSlider(SGAudioSettingsLayout::kGainMinimum,
                                   SGAudioSettingsLayout::kGainMaximum, row);
  slider->setFloatValue(initial);
  // The text is written once, from the initial value: 1.0 shows as "1.00". Nothing here ties it to
  // the slider, so whoever moves the slider has to set the text too.
  text = appkit::newPlainLabel(QString::number(double(initial), 'f', 2), row);
  // Reserves room for a string wider than a plain value such as "0.75", so that the slider beside
  // it keeps its length when the text changes.
  text->setMinimumWidth(text->fontMetrics().horizontalAdvance(QStringLiteral("N/A00.00")));
  text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(slider, 1);
  h->addWidget(text);
  return row;
}

// The row's label names the slider, so that its key takes the focus to the slider itself.
void addGainRow(QFormLayout* form, const QString& label, QWidget* row, QWidget* slider)
{
  auto* l = new QLabel(label, row->parentWidget());
  form->addRow(l, row); // makes the row the buddy: the slider is meant
  l->setBuddy(slider);
}

// The container is only handed the scroll area as its constructor argument; no setWidget is called
// at this point, which is why showEvent checks the link before it resizes anything.
QScrollArea* scrollBox(QWidget* parent, NSOpaqueGrayRulerView*& container)
{
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::StyledPanel);
  container = new NSOpaqueGrayRulerView(scroll);
  return scroll;
}
} // namespace

SGAudioSettingsLayout::SGAudioSettingsLayout(QWidget* parent) : QDialog(parent)
{
  setObjectName("SGAudioSettings");
  setWindowTitle(tr("Audio Settings"));
  setSizeGripEnabled(true);

  // ---- record column ----
  auto* rec = new QGroupBox(tr("Record"), this);
  auto* recForm = new QFormLayout;
  recForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  recDevicesPopUp = popUp(rec);
  recDeviceInputsPopUp = popUp(rec);
  // Format titles are long ("Linear PCM, 24-bit little-endian signed integer, ..."): their
  // menus are wider, and elide what does not fit.
  recDeviceFormatPopUp = popUp(rec, kFormatCharacters);
  recForm->addRow(tr("&Device:"), recDevicesPopUp);
  recForm->addRow(tr("&Input:"), recDeviceInputsPopUp);
  recForm->addRow(tr("&Format:"), recDeviceFormatPopUp);
  QWidget* recGain = gainRow(rec, kRecordGainInitial, recMasterGainSlider, recMasterGainText);
  addGainRow(recForm, tr("&Gain:"), recGain, recMasterGainSlider);
  useHardwareGainButton = new QCheckBox(tr("Use the device's &hardware gain"), rec);
  useHardwareGainButton->setChecked(true);
  recForm->addRow(QString(), useHardwareGainButton);
  recDeviceChannelsScrollView = scrollBox(rec, recDeviceChannelsContainerView);
  // The strips box shows 204 points of strips, each a full strip wide.
  recDeviceChannelsScrollView->setFixedHeight(kDeviceChannelsVisibleHeight +
                                              2 * recDeviceChannelsScrollView->frameWidth());
  // The frame on both sides and a vertical scroll bar are added to the strip's width, so that a
  // strip is not cut when the bar appears. With a frame of 1 and a bar of 16, the box is at least
  // 18 wider than a strip.
  recDeviceChannelsScrollView->setMinimumWidth(
      kDeviceChannelStripWidth + 2 * recDeviceChannelsScrollView->frameWidth() +
      recDeviceChannelsScrollView->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  auto* recColumn = new QVBoxLayout(rec);
  recColumn->addLayout(recForm);
  auto* channelsLabel = new QLabel(tr("Channels:"), rec);
  recColumn->addWidget(channelsLabel);
  recColumn->addWidget(recDeviceChannelsScrollView);
  recColumn->addStretch(1);

  // ---- preview column ----
  auto* prev = new QGroupBox(tr("Preview"), this);
  auto* prevForm = new QFormLayout;
  prevForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  prevDevicesPopUp = popUp(prev);
  prevDeviceOutputsPopUp = popUp(prev);
  prevDeviceFormatPopUp = popUp(prev, kFormatCharacters);
  previewFlagsPopUp = popUp(prev);
  // The preview labels take E, U, R and A where the record column has D, I, F and G: both columns
  // are in one window, and a shared key would be ambiguous.
  prevForm->addRow(tr("D&evice:"), prevDevicesPopUp);
  prevForm->addRow(tr("O&utput:"), prevDeviceOutputsPopUp);
  prevForm->addRow(tr("Fo&rmat:"), prevDeviceFormatPopUp);
  QWidget* prevGain = gainRow(prev, kPreviewGainInitial, prevMasterGainSlider, prevMasterGainText);
  addGainRow(prevForm, tr("G&ain:"), prevGain, prevMasterGainSlider);
  hardPlaythruEnabledButton = new QCheckBox(tr("Hardware &play-through"), prev);
  previewWhileRecordingButton = new QCheckBox(tr("Play &while recording"), prev);
  prevForm->addRow(QString(), hardPlaythruEnabledButton);
  prevForm->addRow(QString(), previewWhileRecordingButton);
  prevForm->addRow(tr("&Quality:"), previewFlagsPopUp);
  // Each item carries its flags value, so a choice can be read back without relying on its
  // position or title.
  for (long flags : kAudioChannelPlayFlags)
    appkit::popUpAddItem(previewFlagsPopUp,
                         flags == channelPlayHighQuality ? "High quality" : "Normal", flags);
  auto* prevColumn = new QVBoxLayout(prev);
  prevColumn->addLayout(prevForm);
  prevColumn->addStretch(1);

  auto* columns = new QHBoxLayout;
  columns->addWidget(rec, 1);
  columns->addWidget(prev, 1);

  // ---- output format and effects ----
  auto* out = new QGroupBox(tr("Output Format"), this);
  auto* outRow = new QHBoxLayout(out);
  outputFormatText = appkit::newPlainLabel(QString(), out);
  outputFormatText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Ignored makes the layout disregard the text's own width: a long format description takes the
  // space the buttons leave and cannot widen the panel.
  outputFormatText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  outputFormatButton = new QPushButton(tr("&Choose..."), out);
  fxPanelButton = new QPushButton(tr("E&ffects..."), out);
  outRow->addWidget(outputFormatText, 1);
  outRow->addWidget(outputFormatButton);
  outRow->addWidget(fxPanelButton);

  // ---- closing ----
  cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  // This title may be translated, but Cancel's is a fixed literal because closePanel tells the two
  // buttons apart by the title "Cancel".
  okButton = new QPushButton(tr("OK"), this);
  okButton->setDefault(true);
  // Without this, Cancel would become the default button while it has the focus; now Return still
  // means OK there.
  cancelButton->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancelButton);
  buttons->addWidget(okButton);

  auto* top = new QVBoxLayout(this);
  top->addLayout(columns, 1);
  top->addWidget(out);
  top->addLayout(buttons);

  // Tab order follows the reading order: the record column, the preview column, then the
  // output row and the buttons.
  QWidget* order[] = {recDevicesPopUp,
                      recDeviceInputsPopUp,
                      recDeviceFormatPopUp,
                      recMasterGainSlider,
                      useHardwareGainButton,
                      recDeviceChannelsScrollView,
                      prevDevicesPopUp,
                      prevDeviceOutputsPopUp,
                      prevDeviceFormatPopUp,
                      prevMasterGainSlider,
                      hardPlaythruEnabledButton,
                      previewWhileRecordingButton,
                      previewFlagsPopUp,
                      outputFormatButton,
                      fxPanelButton,
                      cancelButton,
                      okButton};
  // Links neighbours pairwise, the first link being device to input; a control added to the panel
  // needs its place in the array.
  for (size_t i = 1; i < std::size(order); ++i)
    setTabOrder(order[i - 1], order[i]);

  // ---- the effects sheet ----
  fxPanel = new QDialog(this);
  fxPanel->setObjectName("SGAudioSettingsEffects");
  fxPanel->setWindowTitle(tr("Effects"));
  // Blocks the settings panel, the sheet's parent, while the sheet is open.
  fxPanel->setWindowModality(Qt::WindowModal);
  addFXButton = popUp(fxPanel);
  removeFXButton = new QPushButton(tr("&Remove Last"), fxPanel);
  fxCloseButton = new QPushButton(tr("&Done"), fxPanel);
  fxCloseButton->setDefault(true);
  fxScrollView = scrollBox(fxPanel, fxContainerView);
  fxScrollView->setMinimumSize(480, 400); // three editors with their value boxes, and room below
  auto* fxTop = new QHBoxLayout;
  fxTop->addWidget(new QLabel(tr("Add:"), fxPanel));
  fxTop->addWidget(addFXButton, 1);
  fxTop->addWidget(removeFXButton);
  auto* fxBottom = new QHBoxLayout;
  fxBottom->addStretch(1);
  fxBottom->addWidget(fxCloseButton);
  auto* fxColumn = new QVBoxLayout(fxPanel);
  fxColumn->addLayout(fxTop);
  fxColumn->addWidget(fxScrollView, 1);
  fxNotesText = new QLabel(fxPanel);
  fxNotesText->setObjectName("SGAudioSettingsEffectsNotes");
  // Keeps Qt from reading angle brackets in a note as markup.
  fxNotesText->setTextFormat(Qt::PlainText);
  fxNotesText->setWordWrap(true);
  // A hidden label takes no room in the column, so the scroll view has that height until there are
  // notes to show.
  fxNotesText->hide();
  fxColumn->addWidget(fxNotesText);
  fxColumn->addLayout(fxBottom);

  // Comes last because the size hint depends on the finished layouts. Width and height are raised
  // separately: a hint of 900 by 500 opens at 900 by 560.
  resize(sizeHint().expandedTo(QSize(880, 560)));
}

// QDialog::reject is not called, so Escape leaves the panel open and the modal loop running until
// the controller ends it.
void SGAudioSettingsLayout::reject() { emit cancelRequested(); }

void SGAudioSettingsLayout::showEvent(QShowEvent* event)
{
  QDialog::showEvent(event);
  // The boxes' containers cover at least what their scroll views show, once the layout has
  // given the scroll views their size.
  for (auto [scroll, container] :
       {std::pair{recDeviceChannelsScrollView, recDeviceChannelsContainerView},
        {fxScrollView, fxContainerView}}) {
    // A container that is not its scroll view's widget is left at its own size.
    if (scroll->widget() != container)
      continue;
    // Only grows: a container of 300 by 500 in a viewport of 400 by 204 becomes 400 by 500, so
    // content taller than the view still scrolls.
    container->resize(container->size().expandedTo(scroll->viewport()->size()));
  }
}

void SGAudioSettingsLayout::closeEvent(QCloseEvent* event)
{
  // Ignoring the event keeps the window open. The base handler is left out because it calls reject
  // on a visible dialog, which would emit the signal a second time.
  event->ignore();
  emit cancelRequested();
}
