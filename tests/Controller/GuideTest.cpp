// The users guide as built: the PDF beside the binary holds every picture the guide's
// source names, each at its own size, and the typesetter refuses a picture it cannot read.
#include <gtest/gtest.h>

#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The tests compare pictures by size: names are pulled from the markdown, each file is measured
// with QImage, and the sorted sizes must equal what pdfimages lists from the PDF. The second test
// runs the typesetter itself on a small guide written to a temporary folder, once with a good
// picture and once with a missing one. The helper here returns an empty string for a file that
// cannot be opened, so a missing input shows up in the checks that follow it.
std::string slurp(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const fs::path kDocs = fs::path(KV_SOURCE_DIR) / "docs";

// The pictures of the guide's source, as paths from docs/.
std::vector<std::string> picturesNamed(const std::string& markdown)
{
  // The picture must have a line to itself and a path without spaces. "![A red
  // picture](images/red.png)" gives "images/red.png"; a picture inside a sentence is passed over.
  static const QRegularExpression picture(R"(^!\[[^\]]*\]\(([^)\s]+)\)\s*$)",
                                          QRegularExpression::MultilineOption);
  std::vector<std::string> out;
  for (auto it = picture.globalMatch(QString::fromStdString(markdown)); it.hasNext();)
    out.push_back(it.next().captured(1).toStdString());
  return out;
}

// The sizes of the images pdfimages finds in a PDF (their soft masks left out).
std::vector<std::pair<int, int>> imagesIn(const fs::path& pdf, const kvtest::TempDir& dir)
{
  const std::string list = dir.file("images.txt");
  // A failure is recorded but does not stop the test. The shell creates the list file before
  // pdfimages runs, so the result is then usually an empty list.
  EXPECT_EQ(std::system(("pdfimages -list '" + pdf.string() + "' > '" + list + "'").c_str()), 0);
  std::vector<std::pair<int, int>> sizes;
  std::istringstream in(slurp(list));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    int page = 0, num = 0, width = 0, height = 0;
    std::string type;
    // The heading and the dashed rule of the listing fail at the first number and drop out. Soft
    // masks parse too, but their type is "smask".
    if (row >> page >> num >> type >> width >> height && type == "image")
      sizes.emplace_back(width, height);
  }
  // Sorted by width, then height, so the comparison does not depend on the order in the PDF.
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

TEST(Guide, ThePdfHoldsEveryPictureTheGuideNames)
{
  ASSERT_EQ(std::system("command -v pdfimages > /dev/null"), 0)
      << "pdfimages is missing (scripts/install-deps --tests installs poppler-utils)";
  const auto named = picturesNamed(slurp(kDocs / "users-guide.md"));
  // Without this, an unreadable guide would give an empty list to compare with.
  ASSERT_FALSE(named.empty()) << "the guide names no picture";
  std::vector<std::pair<int, int>> expected;
  for (const auto& p : named) {
    const QImage image(QString::fromStdString((kDocs / p).string()));
    ASSERT_FALSE(image.isNull()) << p << " cannot be read";
    expected.emplace_back(image.width(), image.height());
  }
  std::sort(expected.begin(), expected.end());
  kvtest::TempDir dir;
  EXPECT_EQ(imagesIn(fs::path(KV_BINARY_DIR) / "Kestrova Users Guide.pdf", dir), expected);

  // Every picture kept in docs/images is one the guide shows.
  for (const auto& e : fs::directory_iterator(kDocs / "images"))
    EXPECT_NE(std::find(named.begin(), named.end(), "images/" + e.path().filename().string()),
              named.end())
        << e.path() << " is kept but the guide does not show it";
}

TEST(Guide, APictureThatCannotBeReadStopsTheTypesetter)
{
  kvtest::TempDir dir;
  fs::create_directories(dir.path() / "images");
  // The sides differ, so a swapped width and height would not match the 60 by 40 expected below.
  const QImage red = [] {
    QImage i(60, 40, QImage::Format_RGB32);
    i.fill(Qt::red);
    return i;
  }();
  ASSERT_TRUE(red.save(QString::fromStdString(dir.file("images/red.png"))));
  const std::string typesetter = std::string(KV_BINARY_DIR) + "/kv-guide-pdf";
  const auto typeset = [&](const std::string& markdown, const std::string& pdf) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // typesetter starts.
    std::ofstream(dir.file("guide.md")) << markdown;
    return std::system(("QT_QPA_PLATFORM=offscreen '" + typesetter + "' '" + dir.file("guide.md") +
                        "' '" + dir.file(pdf) + "' > /dev/null 2>&1")
                           .c_str());
  };
  ASSERT_EQ(typeset("# Guide\n\n![A red picture](images/red.png)\n\nText.\n", "good.pdf"), 0);
  EXPECT_EQ(imagesIn(dir.file("good.pdf"), dir), (std::vector<std::pair<int, int>>{{60, 40}}));
  ASSERT_EQ(std::system(("pdftotext '" + dir.file("good.pdf") + "' '" + dir.file("good.txt") + "'")
                            .c_str()),
            0);
  EXPECT_NE(slurp(dir.file("good.txt")).find("A red picture"), std::string::npos)
      << "the caption is not set under the picture: " << slurp(dir.file("good.txt"));

  EXPECT_NE(typeset("# Guide\n\n![Gone](images/missing.png)\n", "bad.pdf"), 0);
  // This name is not used by the good run, so a file found here could only come from the failed
  // one.
  EXPECT_FALSE(fs::exists(dir.file("bad.pdf")));
}

} // namespace
