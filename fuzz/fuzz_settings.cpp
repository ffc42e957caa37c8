// libFuzzer target on the bytes a settings file or the preferences can hand us: a whole
// snapshot given to a grabber with the real audio and video tracks, one channel's settings
// given to each real channel kind (as a user-data list and as the kind's own bytes), and
// the audio channel's "audo"/"setu". The devices are the synthetic ones, always present.
// What must hold for every input: no crash, no unbounded allocation (ASan and libFuzzer's
// -rss_limit_mb / -malloc_limit_mb watch), and a snapshot we wrote applies again.
#include <QApplication>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Movies/Audio/AudioChannel.h"
#include "Movies/Audio/AudioChannelValues.h"
#include "Base/ByteStream.h"
#include "Movies/ChannelComponent.h"
#include "Movies/UserData.h"
#include "SGAudio.h"
#include "SGVideo.h"
#include "SeqGrab.h"

namespace {

struct World {
  // The built-in kinds, each on a bare grabber, for their own settings readers.
  SeqGrabComponent bare = nullptr;
  std::vector<SGChannel> builtin;
  SGChannel audio = nullptr; // the audio one among them, for "audo"/"setu"
  // A grabber with the real track makers, for whole snapshots.
  std::unique_ptr<SeqGrab> sg;
};

World& world()
{
  static World* w = [] {
    static int argc = 1;
    static char name[] = "fuzz_settings";
    static char* argv[] = {name, nullptr};
    // The video track owns a widget (its preview view), so a widget application, off
    // screen as in the tests.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    new QApplication(argc, argv); // lives for the process
    auto* made = new World;
    SeqGrab::initialize();
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    OpenADefaultComponent(SeqGrabComponentType, 0, &made->bare);
    SGInitialize(made->bare);
    for (OSType t : {SGAudioMediaType, VideoMediaType, SoundMediaType}) {
      SGChannel c = nullptr;
      if (SGNewChannel(made->bare, t, &c) == 0) {
        made->builtin.push_back(c);
        if (t == SGAudioMediaType)
          made->audio = c;
      }
    }
    SGAudio::registerTrackMaker();
    SeqGrab::registerTrackMaker(VideoMediaType, [](SeqGrab* g, SGChannel c) {
      return std::shared_ptr<SGChan>(SGChan::create<SGVideo>(g, c));
    });
    made->sg = SeqGrab::create();
    return made;
  }();
  return *w;
}

void writeSeed(const std::string& dir, const char* name, std::span<const uint8_t> b)
{
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Seeds in the real kinds' own forms, made by the program itself: a snapshot of a video
// and an audio track, the channel bytes of each kind and a legacy sound record with audio
// bytes in it. Written to the folder KV_FUZZ_SEED_DIR names (the script's corpus).
void writeSeeds(const std::string& dir)
{
  World& w = world();
  {
    auto v = SGChan::create<SGVideo>(w.sg.get());
    auto a = SGChan::create<SGAudio>(w.sg.get());
    if (a) {
      const int32_t map[2] = {1, 0};
      a->setProperty(fourcc("audr"), fourcc("cmap"), sizeof map, map);
      const uint8_t cookie[3] = {1, 2, 3};
      a->setProperty(fourcc("audo"), fourcc("kuki"), sizeof cookie, cookie);
    }
    if (auto snap = w.sg->settings())
      writeSeed(dir, "real-video-audio", *snap);
    w.sg->channels().clear();
  }
  for (SGChannel c : w.builtin) {
    std::vector<uint8_t> out;
    if (c->getSettings(out) != 0)
      continue;
    const OSType t = c->mediaType();
    const std::string name =
        "kind-" + std::string{char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
    writeSeed(dir, name.c_str(), out);
    if (t == SGAudioMediaType) {
      ByteWriter rec;
      rec.u16(kChannelRecordVersion);
      rec.u32(SoundMediaType);
      rec.i32(3);
      rec.i32(0);
      rec.bytes(out);
      UserDataOwner legacy;
      HandleOwner item(NewHandleFromBytes(rec.take()));
      HandleOwner flat(NewHandle(0));
      if (NewUserData(legacy.out()) == 0 &&
          AddUserData(legacy.get(), item.get(), kSGChannelSettingsType) == 0 &&
          PutUserDataIntoHandle(legacy.get(), flat.get()) == 0)
        writeSeed(dir, "legacy-sound-audio-bytes", HandleBytes(flat.get()));
    }
    UserDataOwner ud;
    if (SGGetChannelSettings(w.bare, c, ud.out(), 0) == 0) {
      HandleOwner h(NewHandle(0));
      if (PutUserDataIntoHandle(ud.get(), h.get()) == 0)
        writeSeed(dir, (name + "-list").c_str(), HandleBytes(h.get()));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  if (const char* dir = std::getenv("KV_FUZZ_SEED_DIR"))
    writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  World& w = world();
  const std::span<const uint8_t> bytes(data, size);

  // A whole snapshot.
  if (w.sg->setSettings(bytes) == 0) {
    auto again = w.sg->settings();
    if (!again || w.sg->setSettings(*again) != 0)
      std::abort(); // what we wrote ourselves must read back
  }

  // One channel's settings as a user-data list, and as the kind's own bytes.
  HandleOwner h(NewHandleFromBytes(bytes));
  UserDataOwner ud;
  const bool list = NewUserDataFromHandle(h.get(), ud.out()) == 0;
  for (SGChannel c : w.builtin) {
    if (list)
      SGSetChannelSettings(w.bare, c, ud.get(), 0);
    c->setSettings(bytes);
    std::vector<uint8_t> out;
    c->getSettings(out);
  }

  // The audio channel's settings property, set and read back.
  if (w.audio) {
    Handle in = h.get();
    QTSetComponentProperty(w.audio, fourcc("audo"), fourcc("setu"), kAudioObjectRefSize, &in);
    Handle out = nullptr;
    if (QTGetComponentProperty(w.audio, fourcc("audo"), fourcc("setu"), kAudioObjectRefSize, &out,
                               nullptr) == 0)
      DisposeHandle(out);
  }
  return 0;
}
