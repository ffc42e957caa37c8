// Typesets the users guide (Markdown) into a PDF at build time, so the guide shipped
// beside the binary always matches docs/. A paragraph that is one picture,
// ![caption](images/x.png), is the picture from the guide's folder, as wide as the text
// at most, centred, with its caption under it; a picture that cannot be read stops the
// build rather than leaving a hole in the guide.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The text's width in the layout's units (1/96 inch): A4 less the document's 2 cm
// margins on either side.
constexpr double kTextWidth = (210.0 - 40.0) / 25.4 * 96.0;

// Each picture paragraph gets a caption paragraph after it, marked so that the layout
// pass below finds it. Returns the pictures' paths, or an empty string in *bad for one
// that cannot be read.
QString withCaptions(const QString& markdown, const QString& folder, QStringList* pictures,
                     QString* bad)
{
  static const QRegularExpression picture(R"(^!\[([^\]]*)\]\(([^)\s]+)\)\s*$)");
  QStringList out;
  for (const QString& line : markdown.split('\n')) {
    const auto m = picture.match(line);
    if (!m.hasMatch()) {
      out << line;
      continue;
    }
    const QString path = QFileInfo(folder + "/" + m.captured(2)).absoluteFilePath();
    if (QImage(path).isNull() && bad->isEmpty())
      *bad = path;
    pictures->append(path);
    out << line << "" << ("\u2063" + m.captured(1));
  }
  return out.join('\n');
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s guide.md out.pdf\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "guide-pdf: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString folder = QFileInfo(in.fileName()).absolutePath();
  QStringList pictures;
  QString bad;
  const QString markdown = withCaptions(QString::fromUtf8(in.readAll()), folder, &pictures, &bad);
  if (!bad.isEmpty()) {
    std::fprintf(stderr, "guide-pdf: cannot read the picture %s\n", qPrintable(bad));
    return 1;
  }

  QTextDocument doc;
  doc.setDefaultFont(QFont("DejaVu Sans", 10));
  doc.setBaseUrl(QUrl::fromLocalFile(folder + "/"));
  doc.setMarkdown(markdown);

  // The pictures first, then their formats: changing a fragment's format while walking
  // the fragments would merge and move them.
  struct Placed {
    int position, length;
    QTextImageFormat format;
  };
  std::vector<Placed> images;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextImageFormat image = it.fragment().charFormat().toImageFormat();
      if (image.isValid())
        images.push_back({it.fragment().position(), it.fragment().length(), image});
    }
  for (auto& [position, length, image] : images) {
    const QImage picture(folder + "/" + image.name());
    if (picture.isNull()) {
      std::fprintf(stderr, "guide-pdf: cannot read the picture %s\n", qPrintable(image.name()));
      return 1;
    }
    // A screenshot's pixels are printed at 144 per inch (1.5 to a layout unit): sharp,
    // and its text still as large as the guide's own.
    const double width = std::min(kTextWidth, picture.width() / 1.5);
    doc.addResource(QTextDocument::ImageResource, QUrl(image.name()), QVariant(picture));
    image.setWidth(width);
    image.setHeight(width * picture.height() / picture.width());
    QTextCursor c(&doc);
    c.setPosition(position);
    c.setPosition(position + length, QTextCursor::KeepAnchor);
    c.setCharFormat(image);
    QTextBlockFormat bf = c.blockFormat();
    bf.setAlignment(Qt::AlignHCenter);
    bf.setTopMargin(6);
    c.setBlockFormat(bf);
  }
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    if (!block.text().startsWith(u'\u2063'))
      continue;
    // The caption: centred, smaller, in italics, the marker taken out.
    QTextCursor cursor(block);
    QTextBlockFormat bf = block.blockFormat();
    bf.setAlignment(Qt::AlignHCenter);
    bf.setBottomMargin(10);
    cursor.setBlockFormat(bf);
    cursor.deleteChar();
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    QTextCharFormat cf;
    cf.setFontItalic(true);
    cf.setFontPointSize(8.5);
    cursor.mergeCharFormat(cf);
  }
  const qsizetype placed = qsizetype(images.size());
  if (placed != pictures.size()) {
    std::fprintf(stderr, "guide-pdf: %lld pictures named, %lld placed\n",
                 static_cast<long long>(pictures.size()), static_cast<long long>(placed));
    return 1;
  }

  QPdfWriter pdf(QString::fromLocal8Bit(argv[2]));
  pdf.setTitle("Kestrova Users Guide");
  pdf.setCreator("Kestrova");
  pdf.setPageSize(QPageSize(QPageSize::A4));
  // The document keeps margins of its own (2 cm) when it is printed.
  pdf.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  doc.print(&pdf);
  return QFile::exists(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
