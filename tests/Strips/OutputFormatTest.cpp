// The output format: the movie-safe linear PCM form, the automatic update from the record
// format and channel map, and the standard audio compression dialog (offered choices,
// Cancel, refusals by the encoder and by the channel).
#include <QDialogButtonBox>
#include <QLabel>
#include <QStandardItemModel>
#include <QTimer>

#include "Codecs/AudioEncoder.h"
#include "Movies/StdAudioCompression.h"
#include "StripsFixture.h"

using namespace kvtest;

namespace {

// Builds a linear PCM description at 48000 Hz from the fields the cases vary. The last two
// arguments are bytes per packet, then bytes per frame. They are taken as given and not derived
// from bits and channels, so a case can describe padded or non-interleaved input.
AudioStreamBasicDescription pcm(uint32_t bits, uint32_t flags, uint32_t channels,
                                uint32_t bytesPerPacket, uint32_t bytesPerFrame)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags;
  d.mBitsPerChannel = bits;
  d.mChannelsPerFrame = channels;
  d.mBytesPerPacket = bytesPerPacket;
  d.mBytesPerFrame = bytesPerFrame;
  // Linear PCM has one frame per packet. Starting from 7 makes the later check for 1 prove that
  // the field was rewritten and not just left alone.
  d.mFramesPerPacket = 7;
  return d;
}

TEST(MakeASBDMovieSafe, EveryListedDescription)
{
  constexpr uint32_t F = kAudioFormatFlagIsFloat, BE = kAudioFormatFlagIsBigEndian,
                     S = kAudioFormatFlagIsSignedInteger, P = kAudioFormatFlagIsPacked,
                     H = kAudioFormatFlagIsAlignedHigh, NI = kAudioFormatFlagIsNonInterleaved;
  // One input description and the three values that must come out. Bytes per packet has no column
  // because it must equal bytes per frame once a packet is one frame.
  struct Case {
    const char* what;
    AudioStreamBasicDescription in;
    uint32_t bits, flags, bytesPerFrame;
  };
  // Expected bytes per frame are channels times the resulting bits / 8, whatever the input says.
  // Two channels of 24 bits in 4-byte containers go from 8 to 2 * 3 = 6, and 12 bits widen to 16,
  // giving 2 for one channel. Float ends at 32 or 64 bits: 16 goes up to 32, 80 comes down to 64.
  // The signed flag is added to the 16- and 24-bit integers but not to the 8-bit ones, and is
  // dropped from float. In the last row bit 31 survives while 0x40 is cleared.
  const Case cases[] = {
      {"32-bit float, non-interleaved, 2 ch", pcm(32, F | P | NI, 2, 4, 4), 32, F | P, 8},
      {"24-bit signed, aligned high in 4 bytes", pcm(24, S | H, 2, 8, 8), 24, S | P, 6},
      {"12-bit integers, 1 ch", pcm(12, 0, 1, 2, 2), 16, S | P, 2},
      {"8-bit integers", pcm(8, P, 2, 2, 2), 8, P, 2},
      {"16-bit float", pcm(16, F | S, 2, 4, 4), 32, F | P, 8},
      {"64-bit float stays", pcm(64, F | P, 2, 16, 16), 64, F | P, 16},
      {"80-bit float", pcm(80, F, 1, 10, 10), 64, F | P, 8},
      {"big-endian 16-bit and bit 31 kept", pcm(16, BE | P | 0x80000000u | 0x40, 2, 4, 4), 16,
       BE | P | S | 0x80000000u, 4},
  };
  for (const auto& c : cases) {
    // Works on a copy because the conversion writes in place and the input's channel count is
    // still needed for the last check.
    auto d = c.in;
    SGAudioSettings::makeASBDMovieSafe(&d);
    EXPECT_EQ(d.mBitsPerChannel, c.bits) << c.what;
    EXPECT_EQ(d.mFormatFlags, c.flags) << c.what;
    EXPECT_EQ(d.mBytesPerFrame, c.bytesPerFrame) << c.what;
    EXPECT_EQ(d.mBytesPerPacket, c.bytesPerFrame) << c.what;
    EXPECT_EQ(d.mFramesPerPacket, 1u) << c.what;
    EXPECT_EQ(d.mChannelsPerFrame, c.in.mChannelsPerFrame) << c.what;
  }
  // Not linear PCM: nothing changes, not even frames per packet.
  auto aac = pcm(0, 0, 2, 0, 0);
  aac.mFormatID = kAudioFormatMPEG4AAC;
  const auto before = aac;
  SGAudioSettings::makeASBDMovieSafe(&aac);
  // Compares the whole structure byte by byte, so a change to a field that the table above does
  // not look at would show here too.
  EXPECT_EQ(std::memcmp(&aac, &before, sizeof aac), 0);
  // A null pointer is accepted. There is nothing to compare afterwards, so the check is simply
  // that the call returns.
  SGAudioSettings::makeASBDMovieSafe(nullptr);
}

class OutputFormatTest : public PanelFixture {
protected:
  // Runs `fn` on the compression dialog once it is open (polled, not slept on).
  void whenDialogOpens(std::function<void(QDialog&)> fn)
  {
    // The callback has to be armed before the call that opens the dialog, since that call does not
    // return until the dialog is closed. The timer fires from the dialog's own event loop, which
    // is how the test gets to act while its own code is still waiting.
    auto* t = new QTimer;
    t->setInterval(10);
    // The callback is captured by value, so it outlives this function. Anything the caller's
    // lambda holds by reference must last until the dialog has closed, which holds for locals of a
    // test that is waiting in the opening call.
    QObject::connect(t, &QTimer::timeout, [t, fn] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w);
            d && d->objectName() == "StdAudioDialog" && d->isVisible()) {
          // The timer stops before the callback runs, so events processed inside the callback
          // cannot start it a second time. Deletion is deferred because the closure now running
          // belongs to the timer's connection and would be destroyed with it.
          t->stop();
          t->deleteLater();
          fn(*d);
          return;
        }
    });
    t->start();
  }
  // Picks an entry by the value stored with it rather than by its text or position. A missing
  // combo box or value is a test failure, but the assertion leaves only this helper: the calling
  // lambda carries on with its next step.
  static void choose(QDialog& d, const char* combo, const QVariant& value)
  {
    auto* c = d.findChild<QComboBox*>(combo);
    ASSERT_TRUE(c) << combo;
    const int at = c->findData(value, Qt::UserRole);
    ASSERT_GE(at, 0) << combo << " " << value.toString().toStdString();
    c->setCurrentIndex(at);
    // Qt emits activated only for a user's choice, not when the index is set from code. Emitting
    // it by hand lets the dialog react as it would to a real pick.
    emit c->activated(at);
  }
  static QPushButton* ok(QDialog& d)
  {
    return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  }
  static QPushButton* cancel(QDialog& d)
  {
    return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
  }
};

TEST_F(OutputFormatTest, EightChannelDeviceWithTwoMappedGivesTwoChannels)
{
  // 24-bit integers in 4 bytes on the device: bytes per frame scale from its 4 per channel.
  auto devFormat = canonicalFloatFormat(48000, 8);
  open(8);
  // The map lists device channels, so the output gets one channel per entry: two here, even though
  // the highest index is 6 and the device has 8.
  setMap({3, 6});
  panel->updateOutputFormat();
  const auto out = format(AUDO);
  EXPECT_EQ(out.mChannelsPerFrame, 2u);
  // Dividing the device's frame by its 8 channels gives the bytes of one sample, and times 2 gives
  // the frame of the two mapped channels.
  EXPECT_EQ(out.mBytesPerFrame, devFormat.mBytesPerFrame / 8 * 2);
  EXPECT_EQ(out.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);

  // The dialog is told the same input.
  ComponentInstance c = nullptr;
  ASSERT_EQ(panel->openAndConfigureStdAudio(&c), 0);
  ASSERT_TRUE(c);
  // The dialog has not been opened yet; opening the component only configured it.
  // SCRequestImageSettings below shows it, and this callback then inspects it and closes it.
  whenDialogOpens([](QDialog& d) {
    EXPECT_EQ(d.windowTitle().toStdString(), "Output Format");
    EXPECT_EQ(d.findChild<QLabel*>("input")->text().toStdString(), "2 channels at 48000 Hz");
    // Exactly the five formats, in order.
    auto* formats = d.findChild<QComboBox*>("format");
    ASSERT_EQ(formats->count(), 5);
    const OSType expect[] = {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC, kAudioFormatAppleLossless,
                             kAudioFormatAMR, kAudioFormatAppleIMA4};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(formats->itemData(i).toUInt(), expect[i]);
    // 23 layouts, the first the discrete one for 2 channels; only 2-channel ones pickable.
    auto* layouts = d.findChild<QComboBox*>("layout");
    ASSERT_EQ(layouts->count(), 23);
    // The low 16 bits of a channel layout tag hold its channel count, so the discrete tag for two
    // channels is made by OR-ing in 2.
    EXPECT_EQ(layouts->itemData(0, Qt::UserRole).toUInt(),
              kAudioChannelLayoutTag_DiscreteInOrder | 2);
    auto* model = qobject_cast<QStandardItemModel*>(layouts->model());
    EXPECT_TRUE(model->item(3)->isEnabled());  // stereo
    EXPECT_FALSE(model->item(2)->isEnabled()); // mono
    EXPECT_FALSE(model->item(9)->isEnabled()); // 5.1
    d.reject();
  });
  // Rejecting the dialog comes back as userCanceledErr. The component is still open after that,
  // and closing it is left to the caller.
  EXPECT_EQ(SCRequestImageSettings(c), userCanceledErr);
  CloseComponent(c);
}

TEST_F(OutputFormatTest, CancelChangesNothing)
{
  open(2);
  panel->startChannelPreview();
  const auto before = format(AUDO);
  const auto layoutBefore = layout(AUDO);
  whenDialogOpens([](QDialog& d) {
    // A different format is picked first so that Cancel has something to discard. Without it, an
    // unchanged output would prove little.
    choose(d, "format", kAudioFormatMPEG4AAC);
    cancel(d)->click();
  });
  StderrCapture err;
  panel->selectOutputFormat(nullptr);
  const std::string log = err.take();
  EXPECT_TRUE(sameStreamFormat(format(AUDO), before));
  EXPECT_EQ(layout(AUDO), layoutBefore);
  // Cancel travels the error path as -128 and is logged, but it must not raise an alert. The
  // preview must be running afterwards, and the format must not count as the user's choice.
  EXPECT_TRUE(appkit::alertHistory().empty());
  EXPECT_TRUE(panel->channelPreviewRunning());
  EXPECT_FALSE(panel->outputFormatWasSetByUser());
  EXPECT_NE(log.find(":-[SGAudioSettings selectOutputFormat:] ### Err -128\n"), std::string::npos)
      << log;
  // Counts the error lines, stepping one character past each hit so the search moves on. Exactly
  // one means the cancellation is reported at a single place and not again by a caller.
  size_t lines = 0;
  for (size_t at = log.find("### Err"); at != std::string::npos; at = log.find("### Err", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(OutputFormatTest, AChosenFormatIsAppliedAndStaysWhileStripsChange)
{
  open(3);
  panel->startChannelPreview();
  whenDialogOpens([](QDialog& d) {
    choose(d, "format", kAudioFormatLinearPCM);
    // False stands for integer samples here and, two lines on, true for big-endian, as the flags
    // checked after the dialog show.
    choose(d, "sampleType", false);
    choose(d, "depth", 24u);
    choose(d, "byteOrder", true);
    choose(d, "rate", 44100.0);
    ASSERT_TRUE(ok(d)->isEnabled());
    ok(d)->click();
  });
  panel->selectOutputFormat(nullptr);
  auto out = format(AUDO);
  EXPECT_EQ(out.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(out.mBitsPerChannel, 24u);
  EXPECT_EQ(out.mSampleRate, 44100.0);
  EXPECT_EQ(out.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                  kAudioFormatFlagIsBigEndian);
  // Three channels of packed 24-bit samples take 3 * 3 = 9 bytes.
  EXPECT_EQ(out.mBytesPerFrame, 9u);
  // This flag separates a format picked in the dialog from one derived from the record format.
  // Once it is set, changes to the strips no longer recompute the output.
  EXPECT_TRUE(panel->outputFormatWasSetByUser());
  EXPECT_TRUE(panel->channelPreviewRunning());
  EXPECT_EQ(panel->layout()->outputFormatText->text().toStdString(),
            "Linear PCM, 24-bit big-endian signed integer, 3 channels, 44100 Hz");
  // Enabling or disabling a strip now leaves the output format alone.
  clickEnable(2);
  EXPECT_EQ(map(), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(sameStreamFormat(format(AUDO), out));
}

TEST_F(OutputFormatTest, AacBitRateAndLayoutComeBack)
{
  open(2);
  whenDialogOpens([](QDialog& d) {
    choose(d, "format", kAudioFormatMPEG4AAC);
    choose(d, "bitRate", 192000u);
    choose(d, "layout", kAudioChannelLayoutTag_Stereo);
    ok(d)->click();
  });
  panel->selectOutputFormat(nullptr);
  EXPECT_EQ(format(AUDO).mFormatID, kAudioFormatMPEG4AAC);
  EXPECT_EQ(labels(AUDO),
            (std::vector<uint32_t>{kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
  // A stream description has no field for the bit rate, so the rate is read back from the
  // encoder's cookie stored on the channel.
  EXPECT_EQ(kvcodec::bitRateOfCookie(readArray<uint8_t>(AUDO, fourcc("kuki"))), 192000u);
  EXPECT_EQ(panel->layout()->outputFormatText->text().toStdString(), "AAC, 2 channels, 48000 Hz");
}

TEST_F(OutputFormatTest, TheDialogRefusesWhatTheEncoderCannotWrite)
{
  open(9);
  const auto before = format(AUDO);
  // Set inside the callback and checked after the dialog closes, so the test also fails if the
  // callback never ran.
  bool sawRefusal = false;
  whenDialogOpens([&](QDialog& d) {
    choose(d, "format", kAudioFormatMPEG4AAC);
    auto* refusal = d.findChild<QLabel*>("refusal");
    // Read straight after the format is picked: the refusal must appear and OK must go grey at
    // that moment, not only when OK is pressed.
    sawRefusal = refusal->isVisible() && !ok(d)->isEnabled();
    EXPECT_NE(refusal->text().toStdString().find("cannot write AAC with 9 channels"),
              std::string::npos)
        << refusal->text().toStdString();
    ok(d)->click(); // disabled: the dialog stays open
    EXPECT_TRUE(d.isVisible());
    // Linear PCM takes 9 channels: the refusal goes.
    choose(d, "format", kAudioFormatLinearPCM);
    EXPECT_FALSE(refusal->isVisible());
    EXPECT_TRUE(ok(d)->isEnabled());
    cancel(d)->click();
  });
  panel->selectOutputFormat(nullptr);
  EXPECT_TRUE(sawRefusal);
  EXPECT_TRUE(sameStreamFormat(format(AUDO), before));
  // The same rules outside the window: AMR takes one channel only.
  StdAudioSetup setup;
  setup.formats = {kAudioFormatAMR};
  setup.layoutTags = {kAudioChannelLayoutTag_Stereo};
  setup.input = canonicalFloatFormat(48000, 2);
  // The initial choice may itself be one that is refused. Here the 48000 Hz input is moved to 8000
  // Hz, but the stereo layout is kept and the refusal then explains the problem.
  auto choice = stdAudioInitialChoice(setup);
  EXPECT_EQ(choice.sampleRate, 8000.0); // the one rate AMR has
  EXPECT_EQ(choice.layoutTag, kAudioChannelLayoutTag_Stereo);
  EXPECT_NE(stdAudioRefusal(setup, choice).find("one channel"), std::string::npos);
  setup.input = canonicalFloatFormat(48000, 1);
  setup.layoutTags = {kAudioChannelLayoutTag_Mono};
  // The choice is computed again because it depends on the input and layouts just replaced. An
  // empty refusal means the choice can be accepted.
  choice = stdAudioInitialChoice(setup);
  EXPECT_EQ(stdAudioRefusal(setup, choice), "");
  EXPECT_EQ(stdAudioResultFor(setup, choice).format.mSampleRate, 8000.0);
}

// AMR records at 8000 Hz only; going back to a format of many rates brings the rate chosen
// before AMR, in the same dialog, or else the device's (it kept 8000 Hz).
TEST_F(OutputFormatTest, LeavingAMRBringsBackTheRateChosenBeforeOrTheDevicesRate)
{
  open(1);
  struct Case {
    const char* what;
    bool amrAlreadyChosen; // the output is AMR when the dialog opens
    double rateBefore;     // chosen in the dialog before AMR (0: none)
    OSType back;           // the format gone back to
    double expected;
  };
  const Case cases[] = {
      {"Linear PCM at 44100 Hz, AMR, Linear PCM", false, 44100, kAudioFormatLinearPCM, 44100},
      {"AAC at 22050 Hz, AMR, IMA 4:1", false, 22050, kAudioFormatAppleIMA4, 22050},
      {"AMR kept, then Linear PCM", true, 0, kAudioFormatLinearPCM, 48000},
      {"AMR kept, then AAC", true, 0, kAudioFormatMPEG4AAC, 48000},
  };
  // The cases share one panel, so each starts from the output the one before it left. The third
  // follows an output at 22050 Hz and still expects 48000, which shows that the remembered rate
  // belongs to one dialog and is not carried into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // AMR is accepted in a dialog of its own, so the next one opens on AMR with no earlier choice
    // of rate to return to.
    if (c.amrAlreadyChosen) {
      whenDialogOpens([](QDialog& d) {
        choose(d, "format", kAudioFormatAMR);
        ok(d)->click();
      });
      panel->selectOutputFormat(nullptr);
      ASSERT_EQ(format(AUDO).mFormatID, kAudioFormatAMR);
    }
    double shownOnAMR = 0, shownBack = 0;
    whenDialogOpens([&](QDialog& d) {
      if (c.rateBefore) {
        // For IMA 4:1 the rate is first chosen under AAC, which shows that it is remembered across
        // formats and not separately for each. In the other case the same format is used before
        // and after AMR.
        choose(d, "format", c.back == kAudioFormatAppleIMA4 ? kAudioFormatMPEG4AAC : c.back);
        choose(d, "rate", c.rateBefore);
        choose(d, "format", kAudioFormatAMR);
      }
      shownOnAMR = d.findChild<QComboBox*>("rate")->currentData().toDouble();
      choose(d, "format", c.back);
      // Read before OK, so the rate shown in the dialog is checked as well as the one that reaches
      // the channel.
      shownBack = d.findChild<QComboBox*>("rate")->currentData().toDouble();
      ok(d)->click();
    });
    panel->selectOutputFormat(nullptr);
    EXPECT_EQ(shownOnAMR, 8000.0);
    EXPECT_EQ(shownBack, c.expected);
    EXPECT_EQ(format(AUDO).mFormatID, c.back);
    EXPECT_EQ(format(AUDO).mSampleRate, c.expected);
    EXPECT_TRUE(appkit::alertHistory().empty());
  }
}

TEST_F(OutputFormatTest, EnablingAChannelTheChosenFormatCannotTakeSaysSoAtOnce)
{
  open(2);
  // Clicking toggles the strip. This turns channel 1 off, leaving the single channel that AMR can
  // take, so the dialog can be accepted.
  clickEnable(1);
  whenDialogOpens([](QDialog& d) {
    choose(d, "format", kAudioFormatAMR);
    ok(d)->click();
  });
  panel->selectOutputFormat(nullptr);
  ASSERT_EQ(format(AUDO).mFormatID, kAudioFormatAMR);
  ASSERT_TRUE(appkit::alertHistory().empty());
  // A second recorded channel: AMR cannot take it. The format stays, the panel says so.
  clickEnable(1);
  EXPECT_EQ(map(), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(format(AUDO).mFormatID, kAudioFormatAMR);
  // The alert comes from the click itself, with no dialog open. The map has already grown to two
  // channels, so the strip change stands although the format does not fit it.
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "kestrova");
  EXPECT_NE(appkit::alertHistory()[0].message.find("AMR Narrowband records one channel; 2 are"),
            std::string::npos)
      << appkit::alertHistory()[0].message;
  // Back to one: nothing more to say.
  clickEnable(1);
  // The history keeps the earlier alert, so a size still at 1 means that this click added none.
  EXPECT_EQ(appkit::alertHistory().size(), 1u);
}

TEST_F(OutputFormatTest, AFormatTheChannelRefusesLeavesThePreviewStopped)
{
  open(2);
  panel->startChannelPreview();
  // The dialog accepts the format and the failure comes only when it is written to the output. The
  // preview is started before the fault is armed, so the start cannot run into it.
  kvfault::arm("QTSetComponentProperty", formatNotSupported, AUDO, fourcc("frmt"));
  whenDialogOpens([](QDialog& d) {
    choose(d, "format", kAudioFormatAppleLossless);
    ok(d)->click();
  });
  StderrCapture err;
  panel->selectOutputFormat(nullptr);
  EXPECT_NE(err.take().find(":-[SGAudioSettings selectOutputFormat:] ### Err -9412"),
            std::string::npos);
  // Unlike Cancel, a failed write leaves the preview off. The format must not be marked as the
  // user's either, or automatic updates would stop for a choice that never took effect.
  EXPECT_FALSE(panel->channelPreviewRunning());
  EXPECT_FALSE(panel->outputFormatWasSetByUser());
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "kestrova");
  EXPECT_EQ(appkit::alertHistory()[0].message, "Trouble setting output format (Error -9412)");
  EXPECT_NE(format(AUDO).mFormatID, kAudioFormatAppleLossless);
}

TEST_F(OutputFormatTest, AFailedSummaryShowsItsAlertAndKeepsTheText)
{
  open(2);
  panel->updateOutputFormatText(nullptr);
  const QString before = panel->layout()->outputFormatText->text();
  // The text must not be empty to begin with, or finding it unchanged after the failure would say
  // nothing.
  EXPECT_FALSE(before.isEmpty());
  // Only the read of this one output property fails. That is enough to abandon the whole summary,
  // so no partly built text replaces the old one.
  kvfault::arm("QTGetComponentProperty", paramErr, AUDO, fourcc("snds"));
  StderrCapture err;
  panel->updateOutputFormatText(nullptr);
  EXPECT_NE(err.take().find(":-[SGAudioSettings updateOutputFormatText:] ### Err -50"),
            std::string::npos);
  EXPECT_EQ(panel->layout()->outputFormatText->text(), before);
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].message, "Trouble updating output format (Error -50)");
}

} // namespace
