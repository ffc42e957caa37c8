#include "PlainText.h"

#include <QLabel>
#include <QTextDocument>

namespace appkit {

QLabel* newPlainLabel(const QString& text, QWidget* parent)
{
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString plainToolTip(const QString& text)
{
  // A tool tip has no format of its own: the text goes in escaped, as markup.
  return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

} // namespace appkit
