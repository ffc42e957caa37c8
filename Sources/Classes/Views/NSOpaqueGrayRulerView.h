#pragma once
// The plain grey container of the settings panel's strips box and of its effects sheet:
// the document view of a scroll view, opaque, painted in the window's mid grey.
//
// Main thread only.
#include <QWidget>

class NSOpaqueGrayRulerView : public QWidget {
  Q_OBJECT
public:
  explicit NSOpaqueGrayRulerView(QWidget* parent = nullptr);

protected:
  void paintEvent(QPaintEvent* event) override;
};
