#include "NSOpaqueGrayRulerView.h"

#include <QPalette>

NSOpaqueGrayRulerView::NSOpaqueGrayRulerView(QWidget* parent) : QWidget(parent)
{
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Mid));
  setPalette(p);
}
