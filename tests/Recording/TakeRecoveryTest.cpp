// Takes a kill cut short: found at the next launch, finished in place (durations and the
// closing index), read to their end by both readers and the players' tools, nothing that
// was recorded changed; everything else in the folder left as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "AppKit/Alerts.h"
#include "Base/ByteStream.h"
#include "ChildProcess.h"
#include "Codecs/MovieRecovery.h"
#include "Codecs/MovieWriter.h"
#include "KVController.h"
#include "MovieProbe.h"
#include "TakeFeeder.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using kvcodec::TakeState;

namespace {

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

// A take written by a child (RecordingCrash.ChildWriter: a video, an AAC and a 16-bit track)
// killed once every track holds `seconds`.
// One mono track of 16-bit linear PCM at 48 kHz.
AudioTrackFormat monoPcm16()
{
  AudioTrackFormat f;
  f.sampleRate = 48000;
  f.channels = 1;
  f.output.mSampleRate = 48000;
  f.output.mFormatID = kAudioFormatLinearPCM;
  f.output.mFormatFlags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;
  f.output.mBitsPerChannel = 16;
  f.output.mChannelsPerFrame = 1;
  f.output.mFramesPerPacket = 1;
  return f;
}

void recordKilledTake(const std::string& path, double seconds)
{
  const pid_t pid =
      kvtest::spawnSelf("RecordingCrash.ChildWriter", {"KV_RECORDING_CHILD_PATH=" + path});
  ASSERT_GT(pid, 0);
  const bool recorded = kvtest::waitUntilMovieHolds(path, 3, seconds, 60000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  ASSERT_TRUE(recorded) << "the child did not record " << seconds << " s within 60 s";
}

// Every sample of every track the same in both readings (FFmpeg's; both readers agree
// with it in probeMovie). `cutSample`: the reading before was of a file cut off mid-sample,
// which FFmpeg hands on as a packet of its own; a finished take no longer holds that one
// broken sample of each track, and everything before it is the same.
void expectSameSamples(const kvtest::ProbedMovie& before, const kvtest::ProbedMovie& after,
                       bool cutSample = false)
{
  ASSERT_EQ(before.tracks.size(), after.tracks.size());
  auto prefix = [](const auto& a, const auto& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  for (size_t i = 0; i < before.tracks.size(); ++i) {
    const auto& b = before.tracks[i];
    const auto& a = after.tracks[i];
    EXPECT_EQ(a.codec, b.codec) << i;
    if (!cutSample) {
      EXPECT_EQ(a.packets, b.packets) << "track " << i;
      EXPECT_EQ(a.packetTimes, b.packetTimes) << "track " << i;
    } else {
      EXPECT_TRUE(a.packets == b.packets || a.packets + 1 == b.packets)
          << "track " << i << ": " << a.packets << " packets against " << b.packets;
      EXPECT_TRUE(prefix(a.packetTimes, b.packetTimes)) << "track " << i;
    }
    ASSERT_EQ(a.decoded.size(), b.decoded.size()) << i;
    for (size_t c = 0; c < a.decoded.size(); ++c) {
      const auto& x = a.decoded[c];
      const auto& y = b.decoded[c];
      if (!cutSample)
        EXPECT_TRUE(x == y) << "track " << i << " channel " << c << ": " << x.size()
                            << " samples against " << y.size();
      else // at most one packet (1024 frames) less, the rest the same
        EXPECT_TRUE(
            x.size() + 1024 >= y.size() &&
            std::equal(x.begin(), x.begin() + ptrdiff_t(std::min(x.size(), y.size())), y.begin()))
            << "track " << i << " channel " << c << ": " << x.size() << " samples against "
            << y.size();
    }
  }
}

// The top-level boxes of a movie held in memory: type and offset.
std::vector<std::pair<std::string, size_t>> topBoxes(const std::string& bytes)
{
  std::vector<std::pair<std::string, size_t>> out;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    const size_t size =
        ByteReader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, pos).u32();
    out.emplace_back(bytes.substr(pos + 4, 4), pos);
    if (size < 8)
      break;
    pos += size;
  }
  return out;
}

class TakeRecovery : public testing::Test {
protected:
  void SetUp() override
  {
    home.enter();
    fs::create_directories(desktop());
    appkit::clearAlertHistory();
  }
  void TearDown() override { home.leave(); }
  fs::path desktop() const { return home.path() / "Desktop"; }
  std::string take(const std::string& name) const { return (desktop() / name).string(); }
  // The controller's launch, as the program's main does it.
  void launch()
  {
    c.reset();
    c = std::make_unique<KVController>();
    c->applicationDidFinishLaunching();
  }

  kvtest::TestHome home;
  std::unique_ptr<KVController> c;
};

// Killed mid-take, the take is finished at the next launch and the user is told: both
// readers, gst-discoverer and ffprobe read it to its end, every sample as it was. A
// finished take, a file of another name and files that are not movies are left alone; a
// second launch finds nothing to do.
TEST_F(TakeRecovery, AKilledTakeIsFinishedAtTheNextLaunch)
{
  const std::string killed = take("KV capture 2.mov");
  recordKilledTake(killed, 4.0);
  if (HasFatalFailure())
    return;
  const std::string killedBytes = slurp(killed);
  const auto before = kvtest::probeMovieWith(kvtest::MovieReader::FFmpeg, killed, true);
  ASSERT_TRUE(before.opened) << before.error;
  const double recorded = before.video()->end;
  const double shownBefore = kvtest::discovererSeconds(killed);
  std::fprintf(stderr, "measured: killed take %.3f s; gst-discoverer says %.3f s before\n",
               recorded, shownBefore);
  EXPECT_EQ(kvcodec::inspectTake(killed), TakeState::CutShort);

  // Beside it: a finished take, the same cut-short bytes under a name that is not a take
  // of this capture name, the start of a take (header only) and bytes that are no movie.
  const std::string finished = take("KV capture 1.mov");
  {
    OSStatus st = 0;
    auto sink = kvcodec::openMovieWriter(finished, &st);
    ASSERT_TRUE(sink);
    kvtest::FedTracks t;
    t.audio.push_back(sink->addAudioTrack(monoPcm16()));
    t.channels.push_back(1);
    kvtest::TakePlan plan;
    plan.seconds = 2.5;
    ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
    ASSERT_EQ(sink->finish(), 0);
  }
  EXPECT_EQ(kvcodec::inspectTake(finished), TakeState::Finished);
  const std::string other = take("Holiday.mov");
  spit(other, killedBytes);
  const std::string started = take("KV capture 3.mov");
  spit(started, killedBytes.substr(0, topBoxes(killedBytes).at(2).second + 100));
  const std::string text = take("KV capture 4.mov");
  spit(text, "not a movie at all\n");
  std::map<std::string, std::string> untouched;
  for (const std::string& p : {finished, other, started, text})
    untouched[p] = slurp(p);

  launch();
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const auto& alert = appkit::alertHistory().front();
  EXPECT_EQ(alert.title, "Kestrova");
  EXPECT_NE(alert.message.find("“KV capture 2.mov”"), std::string::npos) << alert.message;
  for (const char* name :
       {"KV capture 1.mov", "Holiday.mov", "KV capture 3.mov", "KV capture 4.mov"})
    EXPECT_EQ(alert.message.find(name), std::string::npos) << alert.message;
  for (const auto& [p, bytes] : untouched)
    EXPECT_TRUE(slurp(p) == bytes) << p << " was changed";

  EXPECT_EQ(kvcodec::inspectTake(killed), TakeState::Finished);
  const auto after = kvtest::probeMovie(killed, true); // both readers, agreeing to the end
  ASSERT_TRUE(after.opened) << after.error;
  expectSameSamples(before, after);
  const double shown = kvtest::discovererSeconds(killed);
  const double probed = kvtest::ffprobeSeconds(killed);
  std::fprintf(stderr, "measured: after: gst-discoverer %.3f s, ffprobe %.3f s\n", shown, probed);
  EXPECT_NEAR(shown, recorded, 0.1);
  EXPECT_NEAR(probed, recorded, 0.1);
  // Only the header's durations changed, in place: the fragments are the same bytes (all
  // but the last one, which a kill may have cut), the index after them.
  const std::string finishedBytes = slurp(killed);
  const auto boxes = topBoxes(killedBytes), finishedBoxes = topBoxes(finishedBytes);
  ASSERT_GE(boxes.size(), 4u);
  const size_t fragments = boxes[2].second, last = boxes.back().second;
  EXPECT_EQ(finishedBoxes[2].second, fragments);
  EXPECT_TRUE(finishedBytes.compare(fragments, last - fragments, killedBytes, fragments,
                                    last - fragments) == 0);
  EXPECT_EQ(finishedBoxes.back().first, "mfra");

  // Finished once: the next launch has nothing to say.
  const std::string once = slurp(killed);
  appkit::clearAlertHistory();
  launch();
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory().front().message;
  EXPECT_TRUE(slurp(killed) == once);
}

// A take whose last fragment was cut off mid-write keeps that fragment's whole samples: it
// reads as FFmpeg read the cut file, now in GStreamer too.
TEST_F(TakeRecovery, ALastFragmentCutOffMidWriteKeepsItsWholeSamples)
{
  const std::string path = take("KV capture.mov");
  recordKilledTake(path, 3.0);
  if (HasFatalFailure())
    return;
  std::string bytes = slurp(path);
  const auto boxes = topBoxes(bytes);
  size_t lastData = 0;
  for (const auto& [type, at] : boxes)
    if (type == "mdat")
      lastData = at;
  ASSERT_GT(lastData, 0u);
  // Into the middle of the last fragment's data.
  bytes.resize(lastData + (bytes.size() - lastData) / 2);
  spit(path, bytes);
  const auto before = kvtest::probeMovieWith(kvtest::MovieReader::FFmpeg, path, true);
  ASSERT_TRUE(before.opened) << before.error;
  ASSERT_EQ(kvcodec::inspectTake(path), TakeState::CutShort);
  ASSERT_EQ(kvcodec::finishCutShortTake(path), noErr);
  const auto after = kvtest::probeMovie(path, true);
  ASSERT_TRUE(after.opened) << after.error;
  expectSameSamples(before, after, true);
  // Its length is what the readers decode: the video, the longest track, to its last whole
  // frame.
  EXPECT_NEAR(kvtest::discovererSeconds(path), after.video()->end, 0.1);
  EXPECT_NEAR(kvtest::ffprobeSeconds(path), after.video()->end, 0.1);
  EXPECT_EQ(kvcodec::inspectTake(path), TakeState::Finished);
}

// Bytes that are not a cut-short take of ours, however they came to be, are never changed
// and never crash the look (run it under AddressSanitizer): cut at any point of the header,
// sizes that point past the end or overflow, counts that promise more than the box holds,
// a track that is not in the header, another format, and a take a writer still holds.
TEST_F(TakeRecovery, BytesThatAreNotACutShortTakeAreLeftAlone)
{
  const std::string source = take("source.mov");
  recordKilledTake(source, 2.0);
  if (HasFatalFailure())
    return;
  const std::string good = slurp(source);
  const auto boxes = topBoxes(good);
  ASSERT_GE(boxes.size(), 4u);
  const size_t moov = boxes[1].second, firstMoof = boxes[2].second;
  auto put32 = [](std::string b, size_t at, uint32_t v) {
    if (at + 4 <= b.size())
      for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = char(v >> (24 - 8 * i));
    return b;
  };
  auto find = [&](const char* type, size_t from) { return good.find(type, from) - 4; };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "just some words, not a movie"},
      {"ftyp only", good.substr(0, moov)},
      {"header cut", good.substr(0, moov + 100)},
      {"no fragment yet", good.substr(0, firstMoof)},
      {"first fragment header cut", good.substr(0, firstMoof + 40)},
      {"other brand", put32(good, 8, 0x69736f6d /* isom */)},
      {"header size past the end", put32(good, moov, 0x7fffffff)},
      {"header size too small", put32(good, moov, 4)},
      {"trun count too large", put32(good, find("trun", firstMoof) + 12, 0xffffffff)},
      {"unknown track", put32(good, find("tfhd", firstMoof) + 12, 77)},
      {"fragment header size bogus", put32(good, firstMoof, 3)},
      {"largesize overflow", put32(put32(good, firstMoof, 1), firstMoof + 8, 0xffffffff)},
  };
  // Garbage after the fragments that is neither a cut-off box nor zeros.
  {
    std::string g = good;
    g.resize(boxes.back().second);
    g += std::string("\x00\x00\x00\x01xxxxnonsense that goes on and on", 36);
    cases.push_back({"garbage after the fragments", g});
  }
  std::mt19937 rng(22);
  for (int i = 0; i < 8; ++i) {
    std::string r(4096, '\0');
    for (char& ch : r)
      ch = char(rng());
    cases.push_back({"random " + std::to_string(i), r});
  }
  for (const Case& k : cases) {
    const std::string p = take("case.mov");
    spit(p, k.bytes);
    const TakeState state = kvcodec::inspectTake(p);
    EXPECT_NE(state, TakeState::CutShort) << k.name;
    EXPECT_NE(kvcodec::finishCutShortTake(p), noErr) << k.name;
    EXPECT_TRUE(slurp(p) == k.bytes) << k.name << " was changed";
  }

  // A link to a cut-short take is not followed.
  const std::string link = take("link.mov");
  fs::create_symlink(source, link);
  EXPECT_EQ(kvcodec::inspectTake(link), TakeState::NotAMovie);
  EXPECT_NE(kvcodec::finishCutShortTake(link), noErr);
  EXPECT_TRUE(slurp(source) == good);

  // A take being written is held by its writer.
  const std::string live = take("live.mov");
  OSStatus st = 0;
  auto sink = kvcodec::openMovieWriter(live, &st);
  ASSERT_TRUE(sink);
  kvtest::FedTracks t;
  t.audio.push_back(sink->addAudioTrack(monoPcm16()));
  t.channels.push_back(1);
  kvtest::TakePlan plan;
  plan.seconds = 3;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  ASSERT_TRUE(kvtest::waitUntilMovieHolds(live, 1, 2.0, 20000));
  EXPECT_EQ(kvcodec::inspectTake(live), TakeState::InUse);
  const std::string held = slurp(live);
  EXPECT_EQ(kvcodec::finishCutShortTake(live), deviceBusy);
  EXPECT_TRUE(slurp(live) == held);
  ASSERT_EQ(sink->finish(), 0);
  EXPECT_EQ(kvcodec::inspectTake(live), TakeState::Finished);
}

// The recovery fuzz target, built as a plain program, over its seeds: takes cut short at a
// fragment's end and in the middle of one, and finished ones. It stops the program where a
// file not ours to finish was changed, or a finished take is not seen as finished.
TEST(TakeRecoverySeeds, EverySeedGoesThroughTheTarget)
{
  kvtest::TempDir corpus, scratch;
  size_t seeds = 0;
  for (const auto& e : fs::directory_iterator(fs::path(KV_SOURCE_DIR) / "fuzz" / "movie-seeds")) {
    fs::copy_file(e.path(), corpus.path() / e.path().filename());
    ++seeds;
  }
  ASSERT_GT(seeds, 0u);
  std::string out;
  const int status = kvtest::runProgram({KV_FUZZ_RECOVERY_REPLAY, corpus.path().string()},
                                        {"TMPDIR=" + scratch.path().string()}, &out);
  ASSERT_TRUE(WIFEXITED(status)) << "the target stopped on a seed: " << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "replayed " + std::to_string(seeds) + "\n");
  // The seeds themselves are what they are named for.
  for (const auto& e : fs::directory_iterator(corpus.path())) {
    const std::string name = e.path().filename().string();
    const TakeState expected =
        name.find("finished") != std::string::npos ? TakeState::Finished : TakeState::CutShort;
    EXPECT_EQ(kvcodec::inspectTake(e.path().string()), expected) << name;
  }
}

TEST(TakeRecoverySentence, NamesEveryTake)
{
  EXPECT_EQ(KVController::recoveredTakesSentence({"KV capture 2.mov"}),
            "The take “KV capture 2.mov” was cut short by an unexpected stop; it has been "
            "finished and now plays to its end.");
  EXPECT_EQ(KVController::recoveredTakesSentence({"A.mov", "B 2.mov", "B 3.mov"}),
            "The takes “A.mov”, “B 2.mov” and “B 3.mov” were cut short by an unexpected stop; "
            "they have been finished and now play to their end.");
}

} // namespace
