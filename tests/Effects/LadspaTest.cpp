// LADSPA plugins: the probe's record read as untrusted text, which plugins fit, and the
// scan of real libraries in a child process (libraries that crash included).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "AudioUnits/LadspaHost.h"
#include "Base/ErrorLog.h"
#include "UnitHarness.h"

using namespace kvtest;

namespace {

class SysLogLines {
public:
  SysLogLines()
  {
    mId = addSysLogObserver([this](const std::string& l) {
      std::lock_guard g(mLock);
      mLines.push_back(l);
    });
  }
  ~SysLogLines() { removeSysLogObserver(mId); }
  std::vector<std::string> lines()
  {
    std::lock_guard g(mLock);
    return mLines;
  }
  int containing(const std::string& s)
  {
    int n = 0;
    for (auto& l : lines())
      n += l.find(s) != std::string::npos;
    return n;
  }

private:
  int mId;
  std::mutex mLock;
  std::vector<std::string> mLines;
};

// A probe record of one library with one mono plugin whose control port has these hints
// and bounds.
std::string monoPlugin(const std::string& controlLine, const std::string& count = "3")
{
  return "L\t/x/a.so\nP\t0\t1234\t0\t" + count +
         "\t1\tlab\tMono\n"
         "p\t0\t9\t0\t0x0p+0\t0x0p+0\tIn\n"
         "p\t1\t10\t0\t0x0p+0\t0x0p+0\tOut\n" +
         controlLine + "E\n";
}

TEST(LadspaProbeRecord, PluginsWithUnsoundRecordsAreLeftOutWithOneLineEach)
{
  struct Case {
    const char* what;
    std::string text;
    size_t fitting;
  };
  const Case cases[] = {
      {"sound", monoPlugin("p\t2\t5\t3\t0x1p+0\t0x1p+2\tLevel\n"), 1},
      {"NaN bound", monoPlugin("p\t2\t5\t3\tnan\t0x1p+2\tLevel\n"), 0},
      {"infinite bound", monoPlugin("p\t2\t5\t3\t0x1p+0\tinf\tLevel\n"), 0},
      {"minimum above maximum", monoPlugin("p\t2\t5\t3\t0x1p+3\t0x1p+2\tLevel\n"), 0},
      {"huge port count", monoPlugin("p\t2\t5\t3\t0x1p+0\t0x1p+2\tLevel\n", "100000"), 0},
      {"fewer ports than counted", monoPlugin("", "3"), 0},
      {"not instantiated", "L\t/x/a.so\nP\t0\t1\t0\t0\t0\tl\tN\nE\n", 0},
      {"no audio ports", "L\t/x/a.so\nP\t0\t1\t0\t0\t1\tl\tN\nE\n", 0},
      {"port both input and output", monoPlugin("p\t2\t7\t3\t0x1p+0\t0x1p+2\tLevel\n"), 0},
      {"two audio inputs", monoPlugin("p\t2\t9\t0\t0x0p+0\t0x0p+0\tIn2\n"), 0},
      {"library died while probed", "L\t/x/a.so\nP\t0\t1234\t0\t3\t", 0},
  };
  for (auto& c : cases) {
    SysLogLines log;
    const auto fit = ladspa::fittingPlugins(ladspa::parseProbeOutput(c.text));
    EXPECT_EQ(fit.size(), c.fitting) << c.what;
    EXPECT_EQ(log.lines().size(), 1 - c.fitting) << c.what;
  }
}

TEST(LadspaProbeRecord, MalformedLinesAreSkippedWithoutReadingPastTheText)
{
  const char* junk[] = {
      "",
      "P\t0\t1\t0\t3\t1\tl\tN\n",             // a plugin before any library
      "L\t/x/a.so\nP\t0\t1\n",                // short plugin line
      "L\t/x/a.so\nP\tx\t1\t0\t3\t1\tl\tN\n", // not a number
      "L\t/x/a.so\np\t0\t9\t0\t0\t0\tIn\n",   // a port before any plugin
      "L\t/x/a.so\nP\t0\t1\t0\t3\t1\tl\tN\np\t5\t9\t0\t0\t0\tIn\nE\n",  // port out of order
      "L\t/x/a.so\nP\t0\t1\t0\t3\t1\tl\tN\np\t0\t9\t0\t0x\t0\tIn\nE\n", // a bad number
      "L\t",
      "\n\n\nE\n",
  };
  for (const char* j : junk) {
    SysLogLines log;
    const auto libs = ladspa::parseProbeOutput(j);
    const auto fit = ladspa::fittingPlugins(libs);
    EXPECT_TRUE(fit.empty()) << j;
    for (auto& l : libs)
      for (auto& p : l.plugins)
        EXPECT_LE(p.ports.size(), p.portCount) << j;
  }
  // A name longer than names may be is cut.
  const auto libs = ladspa::parseProbeOutput("L\t/x/a.so\nP\t0\t1\t0\t0\t1\tl\t" +
                                             std::string(10000, 'n') + "\nE\n");
  ASSERT_EQ(libs.size(), 1u);
  ASSERT_EQ(libs[0].plugins.size(), 1u);
  EXPECT_EQ(libs[0].plugins[0].name.size(), ladspa::kMaxNameBytes);
}

TEST(LadspaProbeRecord, ControlPortsBecomeParametersWithTheirRangeDefaultAndUnit)
{
  // Bounds relative to the rate (hint 8) are shown at 48 kHz; default middle (0xC0) of a
  // logarithmic (0x10) range is the geometric mean; a toggle (4) is a 0/1 switch.
  const std::string text = "L\t/x/a.so\nP\t0\t1891\t0\t5\t1\tlp\tLow\n"
                           "p\t0\t5\t" +
                           std::to_string(1 | 2 | 8 | 16 | 0xC0) +
                           "\t0x1p-10\t0x1p-2\tCutoff\n"
                           "p\t1\t5\t4\t0x0p+0\t0x0p+0\tBypass\n"
                           "p\t2\t9\t0\t0\t0\tIn\n"
                           "p\t3\t10\t0\t0\t0\tOut\n"
                           "p\t4\t6\t0\t0\t0\tLatency\n"
                           "E\n";
  const auto fit = ladspa::fittingPlugins(ladspa::parseProbeOutput(text));
  ASSERT_EQ(fit.size(), 1u);
  const auto& p = fit[0];
  EXPECT_EQ(p.audioIn, 2u);
  EXPECT_EQ(p.audioOut, 3u);
  EXPECT_EQ(p.controlPorts, (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(p.parameters.size(), 2u);
  EXPECT_STREQ(p.parameters[0].name, "Cutoff");
  EXPECT_EQ(p.parameters[0].unit, uint32_t(kAudioUnitParameterUnit_Hertz));
  EXPECT_FLOAT_EQ(p.parameters[0].minValue, 48000.f / 1024);
  EXPECT_FLOAT_EQ(p.parameters[0].maxValue, 12000.f);
  EXPECT_NEAR(p.parameters[0].defaultValue, std::sqrt(48000.0 / 1024 * 12000), 0.01);
  EXPECT_TRUE(p.parameters[0].flags & kAudioUnitParameterFlag_IsLogarithmic);
  EXPECT_EQ(p.parameters[1].unit, uint32_t(kAudioUnitParameterUnit_Boolean));
  EXPECT_EQ(p.parameters[1].maxValue, 1.f);
  EXPECT_EQ(p.subType, ladspa::subtypeForUniqueId(1891));
}

TEST(LadspaSubtypes, AreStablePrintableAndDistinctFromTheBuiltInOnes)
{
  // The stored setups depend on these: they must never change.
  EXPECT_EQ(fourccString(ladspa::subtypeForUniqueId(1891)), "L0UV");
  EXPECT_EQ(fourccString(ladspa::subtypeForUniqueId(0)), "L000");
  EXPECT_EQ(fourccString(ladspa::subtypeForUniqueId(238327)), "Lzzz");
  std::set<OSType> seen;
  for (uint64_t id = 0; id < 238328; id += 97) {
    const OSType s = ladspa::subtypeForUniqueId(id);
    EXPECT_TRUE(seen.insert(s).second) << id;
    EXPECT_EQ(fourccString(s).find('?'), std::string::npos) << id;
    EXPECT_EQ(s >> 24, OSType('L'));
  }
}

TEST(LadspaScan, ProbesInAChildSoThatCrashingLibrariesAreLeftOutAndTheRestLoads)
{
  const std::string helper = ladspa::probeHelperPath();
  ASSERT_FALSE(helper.empty()) << "kestrova-ladspa-probe beside the test program";
  SysLogLines log;
  const auto found = ladspa::scan({KV_LADSPA_FIXTURES}, helper);
  // Of the fixtures only the good scaler fits: the crash on load, the crash on run, NaN,
  // reversed, huge, not instantiable and stereo plugins are left out, a line each.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Test scaler");
  EXPECT_EQ(found[0].description.componentSubType, ladspa::subtypeForUniqueId(990001));
  EXPECT_EQ(log.containing("kv_crash_on_load.so left out"), 1);
  EXPECT_EQ(log.containing("kv_crash_on_run.so left out"), 1);
  for (const char* name : {"Test NaN range", "Test reversed range", "Test huge port count",
                           "Test refuses to instantiate", "Test stereo"})
    EXPECT_EQ(log.containing(name), 1) << name;
  EXPECT_EQ(log.lines().size(), 7u);

  // The plugin runs once per channel, each on its own samples.
  auto unit = found[0].factory();
  ASSERT_TRUE(unit);
  AudioUnit u = unit.get();
  const auto f = floatFormat(2);
  const AURenderCallbackStruct cb{&inPlaceInput, nullptr};
  ASSERT_EQ(AudioUnitReserveFormat(u, f), 0);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, 1, 0, &f, 40), 0);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, 2, 0, &f, 40), 0);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback, 0, 0, &cb, sizeof cb), 0);
  ASSERT_EQ(AudioUnitInitialize(u), 0);
  float def = 0;
  ASSERT_EQ(AudioUnitGetParameter(u, 0, kAudioUnitScope_Global, 0, &def), 0);
  EXPECT_FLOAT_EQ(def, 0.5f); // the middle of 0..1
  ASSERT_EQ(AudioUnitSetParameter(u, 0, kAudioUnitScope_Global, 0, 0.25f, 0), 0);
  std::vector<float> x(2 * 3000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(i % 2 ? -double(i) : double(i));
  const auto in = x;
  AudioBufferList abl;
  abl.mNumberBuffers = 1;
  abl.mBuffers[0] = {2, uint32_t(x.size() * 4), x.data()};
  const uint32_t frames = 3000;
  uint32_t maxFrames = 4096;
  AudioUnitUninitialize(u);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_MaximumFramesPerSlice, 0, 0, &maxFrames, 4),
            0);
  ASSERT_EQ(AudioUnitInitialize(u), 0);
  ASSERT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, frames, &abl), 0); // more than one chunk
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] * 0.25f) << i;
}

TEST(LadspaScan, HostileLibrariesAreLeftOutEachWithItsReasonAndTheLibrariesAfterThemStillLoad)
{
  // In name order: one that hangs in its constructor, one whose constructor takes 3 GiB,
  // then a good library.
  const std::string helper = ladspa::probeHelperPath();
  ASSERT_FALSE(helper.empty());
  SysLogLines log;
  std::vector<ladspa::LeftOutLibrary> leftOut;
  const auto start = std::chrono::steady_clock::now();
  const auto found = ladspa::scan({KV_LADSPA_HOSTILE}, helper, &leftOut);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Test scaler");
  ASSERT_EQ(leftOut.size(), 2u);
  EXPECT_NE(leftOut[0].path.find("kv_a_hang_on_load.so"), std::string::npos);
  EXPECT_EQ(leftOut[0].reason, "it did not finish loading within 3 seconds");
  EXPECT_NE(leftOut[1].path.find("kv_b_huge_on_load.so"), std::string::npos);
  EXPECT_EQ(leftOut[1].reason, "it asked for more memory than a plugin library may have (1024 MB)");
  EXPECT_EQ(log.containing("kv_a_hang_on_load.so left out: it did not finish"), 1);
  EXPECT_EQ(log.containing("kv_b_huge_on_load.so left out: it asked for more memory"), 1);
  // The hanging library holds the probe up for its own deadline, not for the whole scan's.
  EXPECT_LT(took, std::chrono::milliseconds(ladspa::kLibraryDeadlineMs + 3000));
}

TEST(LadspaProbeRecord, ARefusalOfMemoryMarksItsLibraryEvenInsideARecord)
{
  // The refusal is written from the failed allocation, ending any line being written.
  const auto libs = ladspa::parseProbeOutput(
      "L\t/x/a.so\nP\t0\t1234\t0\t3\t\nM\n1\tlab\tMono\nE\nL\t/x/b.so\nE\n");
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_TRUE(libs[0].refusedMemory);
  EXPECT_TRUE(libs[0].plugins.empty());
  EXPECT_TRUE(libs[0].finished);
  EXPECT_FALSE(libs[1].refusedMemory);
}

TEST(LadspaScan, FindsTheInstalledSwhLowPassAsAMonoEffect)
{
  const auto found = ladspa::scan({"/usr/lib/ladspa"}, ladspa::probeHelperPath());
  const auto it = std::find_if(found.begin(), found.end(), [](const ladspa::ScannedComponent& c) {
    return c.description.componentSubType == ladspa::subtypeForUniqueId(1891);
  });
  ASSERT_NE(it, found.end()) << "swh-plugins' lowpass_iir (1891) is a test dependency";
  EXPECT_EQ(it->name, "Glame Lowpass Filter");
  EXPECT_EQ(it->description.componentManufacturer, kLadspaManufacturer);
}

} // namespace
