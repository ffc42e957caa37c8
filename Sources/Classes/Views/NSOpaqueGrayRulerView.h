#pragma once
// The plain grey container of the strips box and the effects sheet: opaque, not flipped
// (its children are placed with y growing upwards from its bottom edge), and it draws only
// a fill of grey 0.8784 over what needs drawing.
//
// Threads: main thread only.
#include <QColor>
#include <QPoint>
#include <QWidget>

class NSOpaqueGrayRulerView : public QWidget {
  Q_OBJECT
public:
  explicit NSOpaqueGrayRulerView(QWidget* parent = nullptr);

  bool isFlipped() const { return false; }
  bool isOpaque() const { return true; }
  static QColor fillColor() { return QColor::fromRgbF(0.8784f, 0.8784f, 0.8784f, 1.0f); }

  // A child's frame origin in the view's own y-up coordinates: the child's lower-left
  // corner, measured from the view's bottom edge.
  void setFrameOrigin(QWidget* child, QPoint yUpOrigin);
  QPoint frameOrigin(const QWidget* child) const;

protected:
  void paintEvent(QPaintEvent* event) override;
};
