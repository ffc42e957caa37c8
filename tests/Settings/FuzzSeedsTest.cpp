// The settings fuzz target, built as a plain program, over its seed corpus: the checked-in
// broken and hand-made forms and the forms the target writes of the real channel kinds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

TEST(FuzzSeeds, EverySeedGoesThroughTheTarget)
{
  kvtest::TempDir corpus;
  size_t checkedIn = 0;
  for (const auto& e : fs::directory_iterator(fs::path(KV_SOURCE_DIR) / "fuzz" / "seeds")) {
    fs::copy_file(e.path(), corpus.path() / e.path().filename());
    ++checkedIn;
  }
  ASSERT_GT(checkedIn, 0u);
  std::string out;
  const int status = kvtest::runProgram({KV_FUZZ_REPLAY, corpus.path().string()},
                                        {"KV_FUZZ_SEED_DIR=" + corpus.path().string(),
                                         "QT_QPA_PLATFORM=offscreen"},
                                        &out);
  ASSERT_TRUE(WIFEXITED(status)) << "the target stopped on a seed: " << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The target added its own forms of the real kinds, and every file went through.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(corpus.path()))
    ++files;
  EXPECT_GT(files, checkedIn);
  EXPECT_EQ(out, "replayed " + std::to_string(files) + "\n");
}
