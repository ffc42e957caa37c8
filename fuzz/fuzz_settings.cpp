// libFuzzer target on the bytes a settings file or the preferences can hand us: a whole
// snapshot given to the grabber, and one channel's settings given to each channel kind.
// What must hold for every input: no crash, no unbounded allocation (ASan and libFuzzer's
// -rss_limit_mb / -malloc_limit_mb watch), and a snapshot we wrote applies again.
#include <QCoreApplication>

#include <cstdlib>
#include <vector>

#include "Movies/ChannelComponent.h"
#include "Movies/UserData.h"
#include "SeqGrab.h"
#include "TestKinds.h"

namespace {

struct World {
  // The built-in kinds, each on a bare grabber, for their own settings readers.
  SeqGrabComponent bare = nullptr;
  std::vector<SGChannel> builtin;
  // A grabber with track makers over stand-in kinds, for whole snapshots.
  std::unique_ptr<SeqGrab> sg;
};

World& world()
{
  static World* w = [] {
    static int argc = 1;
    static char name[] = "fuzz_settings";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // lives for the process
    auto* made = new World;
    SeqGrab::initialize();
    OpenADefaultComponent(SeqGrabComponentType, 0, &made->bare);
    SGInitialize(made->bare);
    for (OSType t : {SGAudioMediaType, VideoMediaType, SoundMediaType}) {
      SGChannel c = nullptr;
      if (SGNewChannel(made->bare, t, &c) == 0)
        made->builtin.push_back(c);
    }
    kvtest::registerTestKinds();
    made->sg = SeqGrab::create();
    return made;
  }();
  return *w;
}

} // namespace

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
  return 0;
}
