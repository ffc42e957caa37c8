#pragma once
// The layout "SGAudioSettings": the audio settings panel and its effects sheet, with every
// outlet the panel's controller connects. It only builds and lays out widgets; the
// controller (SGAudioSettings) connects the actions and fills the controls.
//
// Record column: device, input, format, master gain with its value, the hardware gain
// check box, the channel strips box. Preview column: device, output, format, master gain
// with its value, hardware play-through, play while recording, preview quality. Below
// them the output format row and the effects button; Cancel and OK at the bottom.
//
// Main thread only.
#include <QDialog>

class NSOpaqueGrayRulerView;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
namespace appkit {
class FloatSlider;
}

class SGAudioSettingsLayout : public QDialog {
  Q_OBJECT
public:
  explicit SGAudioSettingsLayout(QWidget* parent = nullptr);

  // Range of both master gain sliders and the record slider's first value.
  static constexpr float kGainMinimum = 0.f;
  static constexpr float kGainMaximum = 1.f;
  static constexpr float kRecordGainInitial = 1.f;
  static constexpr float kPreviewGainInitial = 1.f;

  // ---- outlets: record column ----
  QComboBox* recDevicesPopUp = nullptr;
  QComboBox* recDeviceInputsPopUp = nullptr;
  QComboBox* recDeviceFormatPopUp = nullptr;
  appkit::FloatSlider* recMasterGainSlider = nullptr;
  QLabel* recMasterGainText = nullptr;
  QCheckBox* useHardwareGainButton = nullptr;
  QScrollArea* recDeviceChannelsScrollView = nullptr;
  NSOpaqueGrayRulerView* recDeviceChannelsContainerView = nullptr;

  // ---- outlets: preview column ----
  QComboBox* prevDevicesPopUp = nullptr;
  QComboBox* prevDeviceOutputsPopUp = nullptr;
  QComboBox* prevDeviceFormatPopUp = nullptr;
  QComboBox* previewFlagsPopUp = nullptr;
  appkit::FloatSlider* prevMasterGainSlider = nullptr;
  QLabel* prevMasterGainText = nullptr;
  QCheckBox* hardPlaythruEnabledButton = nullptr;
  QCheckBox* previewWhileRecordingButton = nullptr;

  // ---- outlets: output format, effects, closing ----
  QPushButton* outputFormatButton = nullptr;
  QLabel* outputFormatText = nullptr;
  QPushButton* fxPanelButton = nullptr;
  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr; // titled "Cancel"

  // ---- outlets: the effects sheet ----
  QDialog* fxPanel = nullptr;
  QComboBox* addFXButton = nullptr;
  QPushButton* removeFXButton = nullptr;
  QPushButton* fxCloseButton = nullptr;
  QScrollArea* fxScrollView = nullptr;
  NSOpaqueGrayRulerView* fxContainerView = nullptr;
  QLabel* fxNotesText = nullptr; // plugin libraries left out, and why (plain text)

signals:
  // The user asked to leave the panel without choosing OK or Cancel (Escape, the window's
  // close button): the controller treats it as Cancel.
  void cancelRequested();

protected:
  void reject() override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
};
