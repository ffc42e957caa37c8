#include "NSOpaqueGrayRulerView.h"

#include <QPaintEvent>
#include <QPainter>

NSOpaqueGrayRulerView::NSOpaqueGrayRulerView(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
}

void NSOpaqueGrayRulerView::setFrameOrigin(QWidget* child, QPoint o)
{
  child->move(o.x(), height() - o.y() - child->height());
}

QPoint NSOpaqueGrayRulerView::frameOrigin(const QWidget* child) const
{
  return QPoint(child->x(), height() - child->y() - child->height());
}

void NSOpaqueGrayRulerView::paintEvent(QPaintEvent* event)
{
  QPainter p(this);
  p.fillRect(event->rect(), fillColor());
}
