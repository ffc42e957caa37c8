#pragma once
// The main interface: the main window with its outlets, the menus and the About panel.
// It only builds and lays out widgets; the controller connects the actions.
#include <QDialog>
#include <QMainWindow>

#include <functional>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableWidget;

namespace appkit {

class MainWindowLayout : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindowLayout(QWidget* parent = nullptr);

  // Outlets.
  QLineEdit* captureToField = nullptr;
  QPushButton* browseButton = nullptr;
  QTableWidget* tableView = nullptr;
  // Under the tracks: how the running take is going; after it, where it went, with its
  // two buttons (hidden until then).
  QLabel* statusLine = nullptr;
  QPushButton* openTakeButton = nullptr;
  QPushButton* showTakeInFolderButton = nullptr;
  QPushButton* addVideoButton = nullptr;
  QPushButton* addAudioButton = nullptr;
  QPushButton* recordPauseButton = nullptr;
  QPushButton* stopButton = nullptr;
  QFrame* videoBox = nullptr;
  QComboBox* previewQualityPopUp = nullptr;

  QMenu* fileMenu = nullptr;
  QMenu* editMenu = nullptr;
  QMenu* videoMenu = nullptr;
  QMenu* helpMenu = nullptr;
  QAction* quitItem = nullptr;
  QAction* helpItem = nullptr;
  QAction* aboutItem = nullptr;

  QDialog* aboutPanel = nullptr;

  // Asked when the window is to close; false keeps it open (and the application running).
  std::function<bool()> shouldClose;

signals:
  // The window was asked to close (the application then quits).
  void closeRequested();

protected:
  void closeEvent(QCloseEvent* event) override;
};

// Column identifiers of the tracks table, in order.
inline constexpr const char* kTrackColumns[] = {"Type", "Summary", "Settings", "Remove"};

} // namespace appkit
