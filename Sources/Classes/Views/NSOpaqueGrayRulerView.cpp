#include "NSOpaqueGrayRulerView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

NSOpaqueGrayRulerView::NSOpaqueGrayRulerView(QWidget* parent) : QWidget(parent)
{
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Mid));
  setPalette(p);
}

// An opaque widget is not erased by Qt, so it paints every pixel itself.
void NSOpaqueGrayRulerView::paintEvent(QPaintEvent* event)
{
  QPainter painter(this);
  painter.fillRect(event->rect(), palette().color(QPalette::Window));
}
