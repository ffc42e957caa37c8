// The effects sheet tells which plugin libraries were left out and why, in plain text:
// here the plugin path holds a library that hangs while loading and one that asks for
// 3 GiB, before a good one. (The components are listed once per process, at the first
// look: ctest runs each test in a process of its own.)
#include <QLabel>

#include <chrono>
#include <cstdlib>

#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/LadspaProbe.h"
#include "PanelFixture.h"

using namespace kvtest;

namespace {

class EffectsSheetNotes : public PanelFixture {};

TEST_F(EffectsSheetNotes, TheLibrariesLeftOutAndWhyAreShownAsPlainTextAndTheGoodOnesOffered)
{
  setenv("LADSPA_PATH", KV_LADSPA_HOSTILE, 1);
  bool visible = false, plain = false, offered = false;
  std::string text;
  std::chrono::steady_clock::duration took{};
  runPanel([&] {
    const auto t0 = std::chrono::steady_clock::now();
    panel->showFXPanel(nullptr);
    took = std::chrono::steady_clock::now() - t0;
    visible = ui().fxNotesText->isVisible();
    plain = ui().fxNotesText->textFormat() == Qt::PlainText;
    text = ui().fxNotesText->text().toStdString();
    offered = ui().addFXButton->findText("Test scaler") > 0;
    panel->closeFXPanel(nullptr);
  });
  unsetenv("LADSPA_PATH");
  EXPECT_TRUE(visible);
  EXPECT_TRUE(plain);
  EXPECT_NE(text.find("kv_a_hang_on_load.so\" was left out: it did not finish loading within "
                      "3 seconds."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kv_b_huge_on_load.so\" was left out: it asked for more memory than a "
                      "plugin library may have (1024 MB)."),
            std::string::npos)
      << text;
  EXPECT_TRUE(offered) << "the library after the bad ones";
  // The hanging library holds the sheet up for its own deadline only.
  EXPECT_LT(took, std::chrono::milliseconds(ladspa::kLibraryDeadlineMs + 3000));
}

} // namespace
