// Device, input and format menus of the settings panel, against the real platform audio
// channel on the synthetic interface and devices the test describes.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AppKit/NotificationCenter.h"
#include "Media/SoundDescription.h"
#include "PanelFixture.h"
#include "ScriptedDevices.h"

using namespace kvtest;

namespace {

// Scripts a device list, builds a panel, refreshes its pop-ups or drives them as a user would,
// then compares the menu items, the channel's properties and the alert history. The scripted
// backend is one shared instance, so its list is emptied around every test. A device item's tag is
// its place in the device list, so menus whose tags matter are built through
// buildAgainstSteadyList. Where a test expects the panel to react to a change by itself, the panel
// must be registered for notifications and the run loop must be in a panel mode, or the refresh
// stays queued.
struct Item {
  std::string title;
  long tag;
  bool enabled;
  // Compares title, tag and enabled state together, so one check on two vectors covers the
  // content, state and order of a whole menu.
  bool operator==(const Item&) const = default;
};
// Lets googletest print items readably when a comparison fails, for example {Silence, 0, on}.
std::ostream& operator<<(std::ostream& o, const Item& i)
{
  return o << "{" << i.title << ", " << i.tag << ", " << (i.enabled ? "on" : "off") << "}";
}

// Copies the menu into plain values, so a snapshot stays valid after the panel rebuilds the
// pop-up. An empty menu gives an empty vector.
std::vector<Item> items(const QComboBox* popUp)
{
  std::vector<Item> out;
  for (int i = 0; i < appkit::popUpNumberOfItems(popUp); ++i)
    out.push_back({appkit::popUpItemTitle(popUp, i), appkit::popUpItemTag(popUp, i),
                   appkit::popUpItemEnabled(popUp, i)});
  return out;
}

// Adds to the panel fixture a device list that starts empty and is left empty, since the scripted
// backend outlives a single test.
class PanelMenusTest : public PanelFixture {
protected:
  void SetUp() override
  {
    PanelFixture::SetUp();
    scripted().setDevices({});
  }
  void TearDown() override
  {
    // The fixture is taken down before the list is emptied, so the scripted devices are still
    // listed while it does so.
    PanelFixture::TearDown();
    scripted().setDevices({});
  }
  // Each setDevices call replaces the whole scripted list; a device left out of the new list has
  // been unplugged.
  static ScriptedAudioBackend& scripted() { return ScriptedAudioBackend::instance(); }
};

// Covers the two ways an item can differ from a plain one: a device held by another process gets a
// suffix but can still be chosen, and a device that is not alive is disabled.
TEST_F(PanelMenusTest, DeviceMenusListWhatEachSideCanUseTaggedByTheirPlaceInTheList)
{
  using S = ScriptedAudioBackend;
  auto hogged = S::device("hogged", "Hogged Mic");
  hogged.hogPid = 4242;
  auto ours = S::device("ours", "Held By Us");
  // Held under our own pid, the device must look free: no suffix, and enabled.
  ours.hogPid = int32_t(getpid());
  auto gone = S::device("gone", "Unplugged Interface");
  gone.alive = false;
  auto goneHogged = S::device("gonehog", "Gone And Held");
  goneHogged.alive = false;
  // With both conditions set, absence wins: the item is disabled and carries no "hogged by 4243"
  // suffix.
  goneHogged.hogPid = 4243;
  // The two flags are input and output. "Speaker Only" must therefore be missing from the record
  // menu and "Mic Only" from the preview menu; the devices without flags appear in both.
  scripted().setDevices({hogged, ours, gone, goneHogged,
                         S::device("speaker", "Speaker Only", false, true),
                         S::device("mic", "Mic Only", true, false)});
  makePanel();
  // Both menus are built against one list that did not change meanwhile, so the tags can be
  // compared with places in that same list.
  buildAgainstSteadyList([&] {
    panel->updateRecordDevicesPopUp(nullptr);
    panel->updatePreviewDevicesPopUp(nullptr);
  });

  auto at = [&](const std::string& u) { return deviceIndex(u); };
  // The silent output and "Speaker Only" are missing here, yet the tags still count them: a tag is
  // the place in the full device list, not the row in the menu.
  const std::vector<Item> rec = {
      {"Kestrova Test Signal", at("synthetic:0"), true},
      {"Hogged Mic [hogged by 4242]", at("scripted:hogged"), true},
      {"Held By Us", at("scripted:ours"), true},
      {"Unplugged Interface", at("scripted:gone"), false},
      {"Gone And Held", at("scripted:gonehog"), false},
      {"Mic Only", at("scripted:mic"), true},
  };
  const std::vector<Item> prev = {
      {"Kestrova Test Signal", at("synthetic:0"), true},
      {"Kestrova Silent Output", at("synthetic:1"), true},
      {"Hogged Mic [hogged by 4242]", at("scripted:hogged"), true},
      {"Held By Us", at("scripted:ours"), true},
      {"Unplugged Interface", at("scripted:gone"), false},
      {"Gone And Held", at("scripted:gonehog"), false},
      {"Speaker Only", at("scripted:speaker"), true},
  };
  // Other backends (the machine's sound server) may list devices of their own: compare
  // only the items of the devices this test knows.
  auto known = [&](std::vector<Item> all) {
    // rfind with start 0 is a prefix test: "scripted:mic" gives 0 and is kept, a uid of another
    // backend gives npos and is erased. A tag of -1 would become a huge index, and at() would
    // throw instead of reading past the list.
    std::erase_if(all, [&](const Item& i) {
      const std::string& u = steadyList.at(size_t(i.tag));
      return u.rfind("synthetic:", 0) != 0 && u.rfind("scripted:", 0) != 0;
    });
    return all;
  };
  EXPECT_EQ(known(items(ui().recDevicesPopUp)), rec);
  EXPECT_EQ(known(items(ui().prevDevicesPopUp)), prev);
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().recDevicesPopUp), "Kestrova Test Signal");
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().prevDevicesPopUp), "Kestrova Test Signal");
  // Listing devices that are held or not alive is no loss and raises no alert.
  EXPECT_TRUE(alerts().empty());
}

// The device here is absent but still in the list, so its item keeps a real tag; the next test has
// a device that left the list and gets -1.
TEST_F(PanelMenusTest, AnAbsentDeviceIsListedDisabledUnderItsPlainNameAndStaysSelected)
{
  makePanel();
  // The device goes after the panel and its channel exist, so the channel still names it when the
  // menu is built.
  synth->setPresent(false);
  buildAgainstSteadyList([&] { panel->updateRecordDevicesPopUp(nullptr); });
  const int sel = appkit::popUpIndexOfSelectedItem(ui().recDevicesPopUp);
  // No selection gives -1, which must stop the test before it is used as an item index below.
  ASSERT_GE(sel, 0);
  EXPECT_EQ(appkit::popUpItemTitle(ui().recDevicesPopUp, sel), "Kestrova Test Signal");
  EXPECT_FALSE(appkit::popUpItemEnabled(ui().recDevicesPopUp, sel));
  EXPECT_EQ(appkit::popUpItemTag(ui().recDevicesPopUp, sel), deviceIndex("synthetic:0"));
}

TEST_F(PanelMenusTest, ADeviceThatLeftTheListStaysShownDisabledAndChoosingItDoesNothing)
{
  scripted().setDevices({ScriptedAudioBackend::device("x", "Left Interface")});
  // The channel must take the device while it is still listed; the list is emptied after the panel
  // is made.
  setUID(AUDR, "scripted:x");
  makePanel();
  scripted().setDevices({});
  panel->updateRecordDevicesPopUp(nullptr);
  const int sel = appkit::popUpIndexOfSelectedItem(ui().recDevicesPopUp);
  ASSERT_GE(sel, 0);
  // The item keeps the device's name although the list no longer has it, and its tag is -1 because
  // it has no place there.
  EXPECT_EQ((Item{appkit::popUpItemTitle(ui().recDevicesPopUp, sel),
                  appkit::popUpItemTag(ui().recDevicesPopUp, sel),
                  appkit::popUpItemEnabled(ui().recDevicesPopUp, sel)}),
            (Item{"Left Interface", -1, false}));
  // Choosing the item that stands for the missing device must leave the channel's uid alone and
  // stay silent.
  choose(ui().recDevicesPopUp, sel);
  EXPECT_EQ(uid(AUDR), "scripted:x");
  EXPECT_TRUE(alerts().empty());
  // Puts the channel back on a device that exists before the fixture is taken down.
  setUID(AUDR, "synthetic:0");
}

TEST_F(PanelMenusTest, InputAndOutputMenusShowThePortsAndTheSelection)
{
  makePanel();
  // Selects the second input before the menu is built, so index 1 below cannot come from a menu
  // that simply starts on its first item.
  set<uint32_t>(AUDR, fourcc("inpt"), kvdev::kSyntheticInputSilence);
  panel->updateRecordDeviceInputPopUp(nullptr);
  panel->updatePreviewDeviceOutputPopUp(nullptr);
  // Both inputs carry tag 0, so here position, not tag, tells them apart.
  EXPECT_EQ(items(ui().recDeviceInputsPopUp),
            (std::vector<Item>{{"Test Tones", 0, true}, {"Silence", 0, true}}));
  EXPECT_EQ(appkit::popUpIndexOfSelectedItem(ui().recDeviceInputsPopUp), 1);
  EXPECT_TRUE(ui().recDeviceInputsPopUp->isEnabled());
  EXPECT_EQ(items(ui().prevDeviceOutputsPopUp), (std::vector<Item>{{"Nowhere", 0, true}}));
  EXPECT_EQ(appkit::popUpIndexOfSelectedItem(ui().prevDeviceOutputsPopUp), 0);

  // Choosing the first input applies it; the menu follows the channel's report.
  choose(ui().recDeviceInputsPopUp, 0);
  EXPECT_EQ(get<uint32_t>(AUDR, fourcc("inpt")), kvdev::kSyntheticInputTones);
}

TEST_F(PanelMenusTest, ADeviceWithoutInputsOrFormatsShowsNoneAndAnEmptyFormatMenu)
{
  // A device scripted with just a uid and a name has no inputs and no formats.
  scripted().setDevices({ScriptedAudioBackend::device("bare", "Bare Device")});
  setUID(AUDR, "scripted:bare");
  makePanel();
  panel->updateRecordDeviceInputPopUp(nullptr);
  panel->updateRecordDeviceFormatPopUp(nullptr);
  // With no inputs the menu gets a single "None" item and is disabled, while the format menu is
  // left with no items at all.
  EXPECT_EQ(items(ui().recDeviceInputsPopUp), (std::vector<Item>{{"None", 0, true}}));
  EXPECT_FALSE(ui().recDeviceInputsPopUp->isEnabled());
  EXPECT_EQ(appkit::popUpNumberOfItems(ui().recDeviceFormatPopUp), 0);
  EXPECT_TRUE(alerts().empty());
  // Back on a device with inputs, the menu is enabled again.
  setUID(AUDR, "synthetic:0");
  // The disabled state must be undone by the next refresh and "None" replaced by the two real
  // inputs, or the menu would stay dead after one bare device.
  panel->updateRecordDeviceInputPopUp(nullptr);
  EXPECT_TRUE(ui().recDeviceInputsPopUp->isEnabled());
  EXPECT_EQ(appkit::popUpNumberOfItems(ui().recDeviceInputsPopUp), 2);
}

TEST_F(PanelMenusTest, FormatMenuTitlesEveryFormatByItsDescriptionAndSelectsTheCurrentOne)
{
  makePanel();
  panel->updateRecordDeviceFormatPopUp(nullptr);
  // The titles are checked by position against the device's own list, since the index of an item
  // is the index of its format.
  const auto list = synth->info().recordFormats;
  ASSERT_EQ(appkit::popUpNumberOfItems(ui().recDeviceFormatPopUp), int(list.size()));
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(appkit::popUpItemTitle(ui().recDeviceFormatPopUp, int(i)),
              soundDescriptionText(list[i]));
  const int sel = appkit::popUpIndexOfSelectedItem(ui().recDeviceFormatPopUp);
  ASSERT_GE(sel, 0);
  EXPECT_TRUE(sameStreamFormat(list[size_t(sel)], canonicalFloatFormat(48000, 2)));
  // Spells the text out for 48000 Hz and 2 channels. The loop above compares the titles with the
  // function under use, so it would not notice a change in that function's wording.
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().recDeviceFormatPopUp),
            "Linear PCM, 32-bit little-endian float, 2 channels, 48000 Hz");
}

TEST_F(PanelMenusTest, ChoosingAFormatSetsItAlsoWhileTheChannelPreviewRuns)
{
  makePanel();
  panel->updateRecordDeviceFormatPopUp(nullptr);
  panel->updatePreviewDeviceFormatPopUp(nullptr);
  // The channel refuses a new format while it previews, with cantChangeWhilePreviewing, so a
  // choice made now succeeds only if the panel deals with the running preview.
  panel->startChannelPreview();
  const auto list = synth->info().recordFormats;
  int mono441 = -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (sameStreamFormat(list[i], canonicalFloatFormat(44100, 1)))
      mono441 = int(i);
  // Still -1 if the device offers no 44100 Hz mono format; the choices below need a real index.
  ASSERT_GE(mono441, 0);
  choose(ui().recDeviceFormatPopUp, mono441);
  EXPECT_TRUE(sameStreamFormat(get<AudioStreamBasicDescription>(AUDR, fourcc("frmt")),
                               canonicalFloatFormat(44100, 1)));
  // The format change must not end the preview the user started.
  EXPECT_TRUE(panel->channelPreviewRunning());
  // Uses the index found in the record formats for the preview menu too, so both lists must have
  // this format at the same place; the check below fails if they do not.
  choose(ui().prevDeviceFormatPopUp, mono441);
  EXPECT_TRUE(sameStreamFormat(get<AudioStreamBasicDescription>(AUDP, fourcc("frmt")),
                               canonicalFloatFormat(44100, 1)));
  panel->stopChannelPreview();
}

TEST_F(PanelMenusTest, ASelectionOutsideTheListReadAfreshChangesNothing)
{
  makePanel();
  panel->updateAllControls(nullptr);
  // Kept as the reference: every stale choice below must leave exactly this format.
  const auto format = get<AudioStreamBasicDescription>(AUDR, fourcc("frmt"));
  // Items beyond the lists, as when a list shrank between building and choosing.
  const int f = appkit::popUpAddItem(ui().recDeviceFormatPopUp, "stale format");
  choose(ui().recDeviceFormatPopUp, f);
  const int in = appkit::popUpAddItem(ui().recDeviceInputsPopUp, "stale input");
  choose(ui().recDeviceInputsPopUp, in);
  // A device goes by its tag, so this item is given a tag far past the end of the device list.
  const int d = appkit::popUpAddItem(ui().recDevicesPopUp, "stale device", 100000);
  choose(ui().recDevicesPopUp, d);
  EXPECT_TRUE(sameStreamFormat(get<AudioStreamBasicDescription>(AUDR, fourcc("frmt")), format));
  EXPECT_EQ(get<uint32_t>(AUDR, fourcc("inpt")), kvdev::kSyntheticInputTones);
  EXPECT_EQ(uid(AUDR), "synthetic:0");
  // Nothing selected at all.
  ui().recDeviceFormatPopUp->setCurrentIndex(-1);
  // Calls the action directly with the index at -1, the value Qt uses for no current item; it must
  // be turned away like an index that is too large.
  panel->selectRecordDeviceFormat(ui().recDeviceFormatPopUp);
  EXPECT_TRUE(sameStreamFormat(get<AudioStreamBasicDescription>(AUDR, fourcc("frmt")), format));
}

TEST_F(PanelMenusTest, ChoosingTheSelectedRecordDeviceAgainDoesNotInterruptThePreview)
{
  makePanel();
  panel->updateAllControls(nullptr);
  panel->startChannelPreview();
  // Stopping and restarting the preview would make another timer, so finding the same one, still
  // valid, shows that the panel left it alone.
  auto timer = panel->previewTimer();
  choose(ui().recDevicesPopUp, appkit::popUpIndexOfSelectedItem(ui().recDevicesPopUp));
  EXPECT_EQ(panel->previewTimer(), timer);
  EXPECT_TRUE(timer->isValid());
  const auto mono = canonicalFloatFormat(48000, 1);
  // Sets the format on the channel itself, past the panel. The refusal shows that the channel is
  // previewing, not just that the panel thinks so.
  EXPECT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof mono, &mono),
            cantChangeWhilePreviewing); // the channel kept running
  panel->stopChannelPreview();
}

TEST_F(PanelMenusTest, ANewRecordDeviceClearsLayoutsAndCookieAndRebuildsTheRecordSide)
{
  scripted().setDevices({ScriptedAudioBackend::device("other", "Other Interface")});
  makePanel();
  // A layout of our own on both the device and the output.
  std::vector<uint8_t> layout(12 + 2 * 20, 0);
  // The layout has a 12-byte header followed by two 20-byte channel descriptions, 52 bytes in all.
  // The description count is the third 32-bit field, so its low byte is at offset 8.
  layout[8] = 2;
  // Both layouts must be accepted here, or the empty sizes checked after the device change would
  // prove nothing.
  ASSERT_EQ(track->setProperty(AUDR, fourcc("clay"), ByteCount(layout.size()), layout.data()), 0);
  ASSERT_EQ(track->setProperty(AUDO, fourcc("clay"), ByteCount(layout.size()), layout.data()), 0);
  buildAgainstSteadyList([&] { panel->updateAllControls(nullptr); });
  // The device is changed under a running preview, which must still be running at the end.
  panel->startChannelPreview();
  const int other =
      appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex("scripted:other"));
  ASSERT_GE(other, 0);
  choose(ui().recDevicesPopUp, other);
  EXPECT_EQ(uid(AUDR), "scripted:other");
  for (auto [cls, id] :
       {std::pair{AUDR, fourcc("clay")}, {AUDO, fourcc("clay")}, {AUDO, fourcc("kuki")}}) {
    // Starts at 1 so that a call which leaves the size untouched is not taken for an empty
    // property.
    ByteCount size = 1;
    ASSERT_EQ(track->getPropertyInfo(cls, id, nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 0u) << fourccString(cls) << "/" << fourccString(id);
  }
  // The record side shows the new device: its name, no inputs, no formats.
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().recDevicesPopUp), "Other Interface");
  EXPECT_EQ(items(ui().recDeviceInputsPopUp), (std::vector<Item>{{"None", 0, true}}));
  EXPECT_EQ(appkit::popUpNumberOfItems(ui().recDeviceFormatPopUp), 0);
  EXPECT_TRUE(panel->channelPreviewRunning());
  panel->stopChannelPreview();
}

TEST_F(PanelMenusTest, ANewPreviewDeviceKeepsTheGainOnTheSlider)
{
  makePanel();
  buildAgainstSteadyList([&] { panel->updateAllControls(nullptr); });
  // Moves the slider without choosing anything, so the gain of the new device can be compared with
  // what the user sees.
  ui().prevMasterGainSlider->setFloatValue(0.33f);
  const int silent =
      appkit::popUpIndexOfItemWithTag(ui().prevDevicesPopUp, deviceIndex("synthetic:1"));
  ASSERT_GE(silent, 0);
  choose(ui().prevDevicesPopUp, silent);
  EXPECT_EQ(uid(AUDP), "synthetic:1");
  // The new device must take over the slider's gain; if the slider followed the device instead,
  // 0.33 would be lost from both the slider and its text.
  EXPECT_NEAR(get<float>(AUDP, fourcc("mgan")), 0.33f, 1e-6);
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().prevDevicesPopUp), "Kestrova Silent Output");
  EXPECT_EQ(ui().prevMasterGainText->text(), "0.33");
  // The preview runs although this test did not start it itself, so it has to be stopped here.
  EXPECT_TRUE(panel->channelPreviewRunning());
  panel->stopChannelPreview();
}

// One failure to provoke: which operation fails for which property, the refresh that meets it, the
// menu it builds and the alert it must raise.
struct UnreadableCase {
  const char* operation;
  // Both are 0 for the sound description operations, whose cases name no property.
  OSType cls, id;
  void (SGAudioSettings::*refresh)(QObject*);
  // A pointer to member, so the table can be written before a panel exists and the widget is
  // looked up when the case runs.
  QComboBox* SGAudioSettingsLayout::*popUp;
  // A printf format whose one %d takes the status.
  const char* message;
  bool keepsItems; // the menu is left as it was (else it is emptied first)
};

TEST_F(PanelMenusTest, AListThatCannotBeReadIsReportedWithItsStatusAndThePanelStaysUsable)
{
  // The cases cover failures at several stages: reading the list, reading the current uid or
  // format, asking for the list's size, and building the description of a single format. Each must
  // end in the same kind of alert.
  const UnreadableCase cases[] = {
      {"QTGetComponentProperty", AUDO, fourcc("#dva"), &SGAudioSettings::updateRecordDevicesPopUp,
       &SGAudioSettingsLayout::recDevicesPopUp, "Trouble updating device list (Error %d)", true},
      {"QTGetComponentProperty", AUDP, fourcc("uid "), &SGAudioSettings::updatePreviewDevicesPopUp,
       &SGAudioSettingsLayout::prevDevicesPopUp, "Trouble updating device list (Error %d)", true},
      {"QTGetComponentProperty", AUDR, fourcc("#inp"),
       &SGAudioSettings::updateRecordDeviceInputPopUp, &SGAudioSettingsLayout::recDeviceInputsPopUp,
       "Trouble updating input list (Error %d)", false},
      {"QTGetComponentProperty", AUDP, fourcc("#otp"),
       &SGAudioSettings::updatePreviewDeviceOutputPopUp,
       &SGAudioSettingsLayout::prevDeviceOutputsPopUp, "Trouble updating input list (Error %d)",
       false},
      {"QTGetComponentProperty", AUDR, fourcc("frmt"),
       &SGAudioSettings::updateRecordDeviceFormatPopUp,
       &SGAudioSettingsLayout::recDeviceFormatPopUp, "Trouble updating format list (Error %d)",
       false},
      {"QTGetComponentPropertyInfo", AUDR, fourcc("#frm"),
       &SGAudioSettings::updateRecordDeviceFormatPopUp,
       &SGAudioSettingsLayout::recDeviceFormatPopUp, "Trouble updating format list (Error %d)",
       false},
      {"QTGetComponentProperty", AUDP, fourcc("#frm"),
       &SGAudioSettings::updatePreviewDeviceFormatPopUp,
       &SGAudioSettingsLayout::prevDeviceFormatPopUp, "Trouble updating format list (Error %d)",
       false},
      {"QTSoundDescriptionCreate", 0, 0, &SGAudioSettings::updateRecordDeviceFormatPopUp,
       &SGAudioSettingsLayout::recDeviceFormatPopUp, "Trouble updating format list (Error %d)",
       false},
      {"QTSoundDescriptionGetProperty", 0, 0, &SGAudioSettings::updateRecordDeviceFormatPopUp,
       &SGAudioSettingsLayout::recDeviceFormatPopUp, "Trouble updating format list (Error %d)",
       false},
  };
  makePanel();
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + fourccString(c.cls) + "/" + fourccString(c.id));
    QComboBox* popUp = ui().*c.popUp;
    std::vector<Item> before, whileFailing, after;
    std::vector<std::string> failingAlerts, afterAlerts;
    // Other tests add and remove devices on the shared sound server: a turn counts only
    // if the device list held still through it.
    bool steady = false;
    // A turn that saw the device list change is thrown away: each turn overwrites all five
    // results, so the checks below see the last one.
    for (int turn = 0; turn < 50 && !steady; ++turn) {
      const auto uids = deviceUIDs();
      panel->updateAllControls(nullptr);
      before = items(popUp);
      // Drops what the full refresh may have reported, so the next alerts come from the failing
      // refresh alone.
      appkit::clearAlertHistory();
      // Armed after the reference menu was taken and cleared before the second refresh, so the
      // failure hits just the refresh in between.
      kvfault::arm(c.operation, ioErr, c.cls, c.id);
      (panel.get()->*c.refresh)(nullptr);
      failingAlerts = alerts();
      whileFailing = items(popUp);
      kvfault::clear();
      // Still usable: the next refresh builds the menu as before.
      appkit::clearAlertHistory();
      (panel.get()->*c.refresh)(nullptr);
      after = items(popUp);
      afterAlerts = alerts();
      steady = deviceUIDs() == uids;
    }
    ASSERT_TRUE(steady) << "the device list never held still";
    // An empty menu would make "kept" and "emptied" look the same.
    ASSERT_FALSE(before.empty());
    char msg[96];
    std::snprintf(msg, sizeof msg, c.message, int(ioErr));
    // Exactly one alert is expected: a refresh that reports the same failure twice fails here too.
    EXPECT_EQ(failingAlerts, std::vector<std::string>{std::string("kestrova: ") + msg});
    if (c.keepsItems)
      EXPECT_EQ(whileFailing, before);
    else
      EXPECT_TRUE(whileFailing.empty());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(afterAlerts.empty());
  }
}

TEST_F(PanelMenusTest, ChoosingAnItemAfterTheListChangedChoosesTheDeviceItShows)
{
  using S = ScriptedAudioBackend;
  scripted().setDevices({S::device("a", "Interface A"), S::device("b", "Interface B")});
  makePanel();
  buildAgainstSteadyList([&] {
    panel->updateRecordDevicesPopUp(nullptr);
    panel->updatePreviewDevicesPopUp(nullptr);
  });
  // The row is taken while the menu and the list agree; after the change below, the tag of this
  // row no longer matches the device's place.
  const int recB = appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex("scripted:b"));
  const int prevA =
      appkit::popUpIndexOfItemWithTag(ui().prevDevicesPopUp, deviceIndex("scripted:a"));
  ASSERT_GE(recB, 0);
  ASSERT_GE(prevA, 0);
  ASSERT_EQ(appkit::popUpItemTitle(ui().recDevicesPopUp, recB), "Interface B");
  // A device is plugged in ahead of them before the menus are rebuilt: the items the user
  // sees still stand for the devices they name.
  scripted().setDevices({S::device("new", "Just Plugged"), S::device("a", "Interface A"),
                         S::device("b", "Interface B")});
  // Among the scripted devices B moves from place 1 to 2 and place 1 now belongs to A, so going by
  // the old place alone would choose "Interface A".
  choose(ui().recDevicesPopUp, recB);
  EXPECT_EQ(uid(AUDR), "scripted:b");
  // Likewise A moves from place 0 to 1, and its old place now belongs to "Just Plugged".
  choose(ui().prevDevicesPopUp, prevA);
  EXPECT_EQ(uid(AUDP), "scripted:a");
  panel->stopChannelPreview();
}

TEST_F(PanelMenusTest, NamesFromOutsideAreShownAsTheyAreAndElided)
{
  // Holds characters that rich text or a Qt menu could treat as markup or as a shortcut mark; the
  // title must keep them all.
  const std::string quoted = "Studio \"Live\" <b>Mic</b> & 'Co'";
  // Holds path parts, one backslash and printf conversions, which would be altered or expanded if
  // the name were ever used as a format.
  const std::string slashed = "../../etc/passwd /dev/snd\\pcm %s %n";
  // "END" is appended to these 500 letters, so a title cut short anywhere would lose it and fail
  // the comparison.
  const std::string longName(500, 'W');
  scripted().setDevices({ScriptedAudioBackend::device("q", quoted),
                         ScriptedAudioBackend::device("s", slashed),
                         ScriptedAudioBackend::device("l", longName + "END")});
  makePanel();
  buildAgainstSteadyList([&] { panel->updateRecordDevicesPopUp(nullptr); });
  for (auto& [u, name] : {std::pair{"scripted:q", quoted},
                          {"scripted:s", slashed},
                          {"scripted:l", longName + "END"}}) {
    const int i = appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex(u));
    ASSERT_GE(i, 0) << u;
    EXPECT_EQ(appkit::popUpItemTitle(ui().recDevicesPopUp, i), name);
  }
  // The menu does not grow with the name: a long one is elided to fit the column.
  ui().show();
  // 500 wide letters would need far more than 500 pixels, so a smaller hint means that the name
  // does not set the width, although the item keeps its full title.
  EXPECT_LT(ui().recDevicesPopUp->sizeHint().width(), 500);
  EXPECT_LE(ui().width(), 1280);

  // A name with quotes in the device-loss alert is quoted as it stands.
  setUID(AUDR, "scripted:q");
  panel->updateRecordDevicesPopUp(nullptr);
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->registerForNotifications(true);
  auto gone = ScriptedAudioBackend::device("q", quoted);
  gone.alive = false;
  // The list already says the device is not alive when the event is sent, so whoever looks it up
  // on hearing of its death finds it so.
  scripted().setDevices({gone});
  kvdev::AudioDeviceRegistry::instance().notify("scripted:q", kvdev::AudioDeviceEvent::Died);
  ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }));
  EXPECT_EQ(alerts().front(),
            "kestrova: \"" + quoted + "\" disappeared.  Please select a new record device.");
  panel->registerForNotifications(false);
  ui().hide();
}

TEST_F(PanelMenusTest, ChannelReportsRebuildTheMenusOnTheMainThreadOnlyInThePanelModes)
{
  makePanel();
  panel->updateAllControls(nullptr);
  panel->registerForNotifications(true);
  auto hasItem = [&](QComboBox* p, const std::string& title) {
    for (auto& i : items(p))
      if (i.title == title)
        return true;
    return false;
  };
  // A device comes, reported on another thread while the main loop is in the default mode:
  // nothing is touched until the loop runs in a panel mode. Judged once a call queued for
  // the main thread behind the panel's refresh has run (the report reaches observers in
  // the order they came, and queued calls run in order).
  std::atomic<bool> behind{false};
  auto& center = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken after(center, center.addObserver(SGAudioDeviceListChangedNotification,
                                                         nullptr, [&](const appkit::Notification&) {
                                                           // Queued in the common modes, so it runs in the
                                                           // default mode too, where the panel's own refresh
                                                           // has to wait.
                                                           appkit::performOnMainThread(
                                                               [&] { behind = true; },
                                                               appkit::kCommonRunLoopModes);
                                                         }));
  // Joined at once: the change is complete before the waiting starts, and what remains is its
  // delivery to the main thread.
  std::thread([&] {
    scripted().setDevices({ScriptedAudioBackend::device("new", "New Interface")});
  }).join();
  ASSERT_TRUE(spinUntil([&] { return behind.load(); }, 5000))
      << "the device list change is never told";
  // Later list changes must not run this observer again, since it has done its work.
  after.reset();
  EXPECT_FALSE(hasItem(ui().recDevicesPopUp, "New Interface"));
  {
    // Entering a panel mode is all that is needed: the refresh queued earlier now runs, without a
    // second device report.
    appkit::RunLoopModeScope tracking(appkit::kEventTrackingRunLoopMode);
    EXPECT_TRUE(spinUntil([&] {
      return hasItem(ui().recDevicesPopUp, "New Interface") &&
             hasItem(ui().prevDevicesPopUp, "New Interface");
    }));
  }
  // A record format change rebuilds the format menu's selection.
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  const auto mono = canonicalFloatFormat(96000, 1);
  // Set on the channel rather than through the menu, so the title can follow only by way of the
  // channel's report. This works because no preview is running.
  ASSERT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof mono, &mono), 0);
  EXPECT_TRUE(spinUntil([&] {
    return appkit::popUpSelectedTitle(ui().recDeviceFormatPopUp) == soundDescriptionText(mono);
  }));
  // An input change made elsewhere moves the input menu.
  synth->selectInput(kvdev::kSyntheticInputSilence);
  EXPECT_TRUE(
      spinUntil([&] { return appkit::popUpIndexOfSelectedItem(ui().recDeviceInputsPopUp) == 1; }));
  panel->registerForNotifications(false);
}

TEST_F(PanelMenusTest, ADeviceThatGoesIsReportedItsItemDisabledAndNothingElseChosen)
{
  // The cast is unchecked and relies on this uid belonging to the synthetic backend; setPresent is
  // needed on the device itself.
  auto silent = std::static_pointer_cast<kvdev::SyntheticAudioDevice>(
      kvdev::AudioDeviceRegistry::instance().open("synthetic:1"));
  // Record and preview use different devices, so losing one concerns one side and must give one
  // alert with that side's wording.
  for (bool record : {true, false}) {
    SCOPED_TRACE(record ? "record" : "preview");
    setUID(AUDR, "synthetic:0");
    setUID(AUDP, "synthetic:1");
    makePanel();
    panel->updateAllControls(nullptr);
    // An alert left from the panel's set-up or from the first turn would end the wait below too
    // early.
    appkit::clearAlertHistory();
    appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
    panel->registerForNotifications(true);
    (record ? synth : silent)->setPresent(false);
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }));
    QComboBox* popUp = record ? ui().recDevicesPopUp : ui().prevDevicesPopUp;
    const int sel = appkit::popUpIndexOfSelectedItem(popUp);
    EXPECT_FALSE(appkit::popUpItemEnabled(popUp, sel));
    EXPECT_EQ(alerts(), std::vector<std::string>{
                            record ? "kestrova: \"Kestrova Test Signal\" disappeared.  Please "
                                     "select a new record device."
                                   : "kestrova: \"Kestrova Silent Output\" disappeared.  Please "
                                     "select a new preview device."});
    // The channel keeps the lost device; the panel asks the user to select another and does not
    // pick one itself.
    EXPECT_EQ(uid(record ? AUDR : AUDP), record ? "synthetic:0" : "synthetic:1");
    // Unregistered before the device comes back, so its return is not reported to this panel.
    panel->registerForNotifications(false);
    (record ? synth : silent)->setPresent(true);
    // The next turn makes its own panel, with nothing carried over from this one.
    panel.reset();
  }
}

TEST_F(PanelMenusTest, AChangeOfDeviceOrADeviceComingBackIsNoLoss)
{
  scripted().setDevices({ScriptedAudioBackend::device("other", "Other Interface")});
  // Keeps the preview off synthetic:0, so its loss below concerns the record side alone.
  setUID(AUDP, "synthetic:1");
  makePanel();
  panel->updateAllControls(nullptr);
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->registerForNotifications(true);
  // Goes to another device and back first: neither step may count as a loss, and the later loss
  // must still be noticed once the original device is in use again.
  choose(ui().recDevicesPopUp,
         appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex("scripted:other")));
  choose(ui().recDevicesPopUp,
         appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex("synthetic:0")));
  ASSERT_EQ(uid(AUDR), "synthetic:0");
  synth->setPresent(false);
  ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }));
  synth->setPresent(true); // back: reported to the panel as a change of presence too
  // The menu shows the device enabled again once its list change is handled.
  EXPECT_TRUE(spinUntil([&] {
    const int sel = appkit::popUpIndexOfSelectedItem(ui().recDevicesPopUp);
    return sel >= 0 && appkit::popUpItemEnabled(ui().recDevicesPopUp, sel);
  }));
  // Still the one alert from the real loss: the two changes of device and the return added none.
  EXPECT_EQ(alerts(), std::vector<std::string>{"kestrova: \"Kestrova Test Signal\" disappeared.  "
                                               "Please select a new record device."});
  // A second loss is a new one.
  synth->setPresent(false);
  // The return must have reset whatever keeps a loss from being told twice, or the count would
  // stay at 1.
  EXPECT_TRUE(spinUntil([&] { return alerts().size() == 2; }));
  synth->setPresent(true);
  panel->registerForNotifications(false);
}

TEST_F(PanelMenusTest, ADeviceVanishingWhileItsMenuIsOpenIsHarmless)
{
  scripted().setDevices({ScriptedAudioBackend::device("a", "Going Away"),
                         ScriptedAudioBackend::device("b", "Staying")});
  makePanel();
  panel->updateAllControls(nullptr);
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  ui().show();
  panel->registerForNotifications(true);
  // Opening the menu puts the main loop into event tracking, one of the modes in which the panel
  // refreshes, so the rebuild happens under the open menu.
  ui().recDevicesPopUp->showPopup();
  EXPECT_EQ(appkit::RunLoop::main().currentMode(), appkit::kEventTrackingRunLoopMode);
  const int staleIndex =
      appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex("scripted:a"));
  ASSERT_GE(staleIndex, 0);
  std::thread([&] {
    scripted().setDevices({ScriptedAudioBackend::device("b", "Staying")});
  }).join();
  // Waits until the item is gone while the menu is still open; the other thread has finished, but
  // the refresh runs on this one.
  EXPECT_TRUE(spinUntil([&] {
    for (auto& i : items(ui().recDevicesPopUp))
      if (i.title == "Going Away")
        return false;
    return true;
  }));
  ui().recDevicesPopUp->hidePopup();
  // Closing the menu must restore the mode that was current before it opened, not the default one.
  EXPECT_EQ(appkit::RunLoop::main().currentMode(), appkit::kModalPanelRunLoopMode);
  // The user picks where the vanished device was: whatever is there now, or nothing.
  choose(ui().recDevicesPopUp, std::min(staleIndex, ui().recDevicesPopUp->count() - 1));
  // What is at the old place depends on the devices of the machine, so the check is just that the
  // vanished one was not chosen. The index is limited to the last row: with a stale index of 3 and
  // 3 items left, row 2 is chosen.
  EXPECT_NE(uid(AUDR), "scripted:a");
  panel->registerForNotifications(false);
  ui().hide();
}

} // namespace
