/*
 * Builds the main window in one constructor pass: tracks and transport on the left, video on the
 * right, then the menus and the About dialog, with pointers to the parts left in public members
 * for a controller to connect. Widgets made without a parent get one when their layout joins a
 * widget's layout, so the window's object tree owns and deletes them. After construction
 * closeEvent takes over: shouldClose may veto, otherwise closeRequested is emitted.
 */
#include "MainWindowLayout.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "AppKit/PlainText.h"
#include "AppKit/System.h"

namespace appkit {

MainWindowLayout::MainWindowLayout(QWidget* parent) : QMainWindow(parent)
{
  setWindowTitle("Kestrova");
  setObjectName("mainWindow");

  auto* central = new QWidget(this);
  auto* outer = new QHBoxLayout(central);

  // Left: capture file, tracks and transport.
  auto* left = new QVBoxLayout;
  auto* captureRow = new QHBoxLayout;
  captureRow->addWidget(new QLabel("Capture to:"));
  captureToField = new QLineEdit;
  captureToField->setObjectName("captureToField");
  captureToField->setMinimumWidth(320);
  captureRow->addWidget(captureToField, 1);
  browseButton = new QPushButton("Browse…");
  browseButton->setObjectName("browseButton");
  captureRow->addWidget(browseButton);
  left->addLayout(captureRow);

  // No rows yet; the 4 columns must match the length of kTrackColumns, which supplies the headers
  // below.
  tableView = new QTableWidget(0, 4);
  tableView->setObjectName("tableView");
  QStringList headers;
  for (const char* c : kTrackColumns)
    headers << c;
  tableView->setHorizontalHeaderLabels(headers);
  tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  tableView->setSelectionMode(QAbstractItemView::SingleSelection);
  tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tableView->verticalHeader()->hide();
  // Columns 0, 2 and 3 are as wide as their contents, and Summary (1) takes what is left of the
  // table's width.
  tableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  tableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  tableView->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  tableView->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  left->addWidget(tableView, 1);
  // The status line and, after a take, the ways to the file it wrote.
  auto* statusRow = new QHBoxLayout;
  statusLine = newPlainLabel(); // fault messages and take names come from outside
  statusLine->setObjectName("statusLine");
  statusLine->setWordWrap(true);
  // Keeps room for two lines of text from the start, for example 34 pixels at a font height of 17,
  // so a message that wraps once does not squeeze the table above.
  statusLine->setMinimumHeight(statusLine->fontMetrics().height() * 2);
  statusRow->addWidget(statusLine, 1);
  openTakeButton = new QPushButton("Open");
  openTakeButton->setObjectName("openTakeButton");
  // Qt remembers an explicit hide, so showing the window later does not reveal this button; it
  // needs its own show().
  openTakeButton->hide();
  statusRow->addWidget(openTakeButton, 0, Qt::AlignVCenter);
  showTakeInFolderButton = new QPushButton("Show in Folder");
  showTakeInFolderButton->setObjectName("showTakeInFolderButton");
  showTakeInFolderButton->hide();
  statusRow->addWidget(showTakeInFolderButton, 0, Qt::AlignVCenter);
  left->addLayout(statusRow);

  auto* addRow = new QHBoxLayout;
  addVideoButton = new QPushButton("Add Video");
  addVideoButton->setObjectName("addVideoButton");
  addAudioButton = new QPushButton("Add Audio");
  addAudioButton->setObjectName("addAudioButton");
  addRow->addWidget(addVideoButton);
  addRow->addWidget(addAudioButton);
  addRow->addStretch(1);
  left->addLayout(addRow);

  auto* transport = new QHBoxLayout;
  recordPauseButton = new QPushButton("Record");
  recordPauseButton->setObjectName("recordPauseButton");
  stopButton = new QPushButton("Stop");
  stopButton->setObjectName("stopButton");
  stopButton->setEnabled(false);
  transport->addWidget(recordPauseButton);
  transport->addWidget(stopButton);
  transport->addStretch(1);
  left->addLayout(transport);
  // Attaching the column to outer also gives the widgets in its nested rows their parent, central.
  // Both columns have stretch 1, so spare width is shared equally.
  outer->addLayout(left, 1);

  // Right: the live video and its preview quality.
  auto* right = new QVBoxLayout;
  auto* group = new QGroupBox("Video");
  auto* groupLayout = new QVBoxLayout(group);
  videoBox = new QFrame;
  videoBox->setObjectName("videoBox");
  videoBox->setFrameShape(QFrame::StyledPanel);
  videoBox->setMinimumSize(400, 300);
  // Without auto-fill the frame would not paint its palette's Window colour, and the black set
  // below would not show.
  videoBox->setAutoFillBackground(true);
  QPalette pal = videoBox->palette();
  pal.setColor(QPalette::Window, Qt::black);
  videoBox->setPalette(pal);
  groupLayout->addWidget(videoBox, 1);
  auto* qualityRow = new QHBoxLayout;
  qualityRow->addWidget(new QLabel("While recording:"));
  previewQualityPopUp = new QComboBox;
  previewQualityPopUp->setObjectName("previewQualityPopUp");
  // The first item added to an empty combo box becomes current, so full quality, index 0, is the
  // initial choice.
  previewQualityPopUp->addItem("Full-quality preview");
  previewQualityPopUp->addItem("Lower preview quality");
  qualityRow->addWidget(previewQualityPopUp, 1);
  groupLayout->addLayout(qualityRow);
  right->addWidget(group, 1);
  outer->addLayout(right, 1);

  setCentralWidget(central);

  fileMenu = menuBar()->addMenu("File");
  fileMenu->setObjectName("File");
  editMenu = menuBar()->addMenu("Edit");
  editMenu->setObjectName("Edit");
  videoMenu = menuBar()->addMenu("Video");
  videoMenu->setObjectName("Video");
  helpMenu = menuBar()->addMenu("Help");
  helpMenu->setObjectName("Help");

  helpItem = helpMenu->addAction("Kestrova Help");
  helpItem->setShortcut(QKeySequence::HelpContents);
  aboutItem = helpMenu->addAction("About Kestrova");

  // About panel.
  aboutPanel = new QDialog(this);
  aboutPanel->setObjectName("aboutPanel");
  aboutPanel->setWindowTitle("About Kestrova");
  auto* aboutLayout = new QVBoxLayout(aboutPanel);
  auto* title = new QLabel("<h2>Kestrova</h2>");
  title->setAlignment(Qt::AlignCenter);
  aboutLayout->addWidget(title);
  // The version is read once, here, so it must be set on the application before this window is
  // built; an empty one falls back to 0.1.
  auto* text = new QLabel(QString("Version %1<br>A capture recorder for Linux: live video, every "
                                  "audio channel metered,<br>all tracks recorded together into "
                                  "one QuickTime movie.")
                              .arg(QApplication::applicationVersion().isEmpty()
                                       ? QString("0.1")
                                       : QApplication::applicationVersion()));
  text->setAlignment(Qt::AlignCenter);
  aboutLayout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, aboutPanel, &QDialog::accept);
  aboutLayout->addWidget(buttons);

  resize(980, 560);
}

// A refusal ignores the event, so the window stays open and closeRequested is not emitted. With no
// callback set, the close goes ahead. Directly connected slots run before the window is hidden.
void MainWindowLayout::closeEvent(QCloseEvent* event)
{
  if (shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  emit closeRequested();
  event->accept();
}

} // namespace appkit
