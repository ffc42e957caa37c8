// The audio settings panel: creation, the property-setting wrapper and the channel
// preview (provisional; the rest of the panel arrives with its own work).
#include "SGAudioSettings.h"

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "AppKit/RunLoop.h"
#include "DeviceChannelStrip.h"
#include "NSOpaqueGrayRulerView.h"
#include "SGAudio.h"

SGAudioSettings::SGAudioSettings(SGAudio* chan) : mChan(chan)
{
  auto* panel = new QDialog;
  panel->setObjectName("SGAudioSettings");
  auto* column = new QVBoxLayout(panel);
  mUseHardwareGainButton = new QCheckBox("Use hardware gain controls");
  mRecDeviceChannelsScrollView = new QScrollArea;
  mRecDeviceChannelsScrollView->setObjectName("recDeviceChannelsScrollView");
  mRecDeviceChannelsScrollView->setFrameShape(QFrame::NoFrame);
  mRecDeviceChannelsScrollView->setFixedSize(kDeviceChannelStripWidth + 16, 204);
  mRecDeviceChannelsScrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mRecDeviceChannelsScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mRecDeviceChannelsScrollView->verticalScrollBar()->setAttribute(Qt::WA_MacSmallSize);
  mOutputFormatButton = new QPushButton("Output Format...");
  mOutputFormatText = new QLineEdit;
  mOutputFormatText->setReadOnly(true);
  column->addWidget(mUseHardwareGainButton);
  column->addWidget(mRecDeviceChannelsScrollView);
  column->addWidget(mOutputFormatButton);
  column->addWidget(mOutputFormatText);
  mSettingsPanel = panel;

  mRecDeviceChannelsContainerView = new NSOpaqueGrayRulerView;
  mRecDeviceChannelsContainerView->resize(mRecDeviceChannelsScrollView->size());
  mRecDeviceChannelsScrollView->setWidget(mRecDeviceChannelsContainerView);
  mRecDeviceChannelsScrollView->setWidgetResizable(false);
  QObject::connect(mOutputFormatButton, &QPushButton::clicked, panel,
                   [this] { selectOutputFormat(mOutputFormatButton); });
}

SGAudioSettings::~SGAudioSettings()
{
  stopChannelPreview();
  for (auto& s : mRecDeviceChannelStrips)
    s->stopMetering();
  mRecDeviceChannelStrips.clear();
  delete mSettingsPanel.data();
}

bool SGAudioSettings::usingHardwareGainControls() const
{
  return mUseHardwareGainButton && mUseHardwareGainButton->isChecked();
}

uint32_t SGAudioSettings::enabledChannelsCount() const
{
  uint32_t n = 0;
  for (const auto& s : mRecDeviceChannelStrips)
    n += s->isEnabled() ? 1 : 0;
  return n;
}

OSStatus SGAudioSettings::setSGAudioPropertyWithClass(OSType cls, OSType id, ByteCount size,
                                                      const void* address)
{
  OSStatus st = mChan->setProperty(cls, id, size, address);
  if (st == cantChangeWhilePreviewing) {
    stopChannelPreview();
    st = mChan->setProperty(cls, id, size, address);
    startChannelPreview();
  }
  return st;
}

void SGAudioSettings::updateOutputControls(QObject* sender) { updateOutputFormatText(sender); }

void SGAudioSettings::startChannelPreview()
{
  if (!mPreviewTimer)
    mPreviewTimer = appkit::Timer::scheduled(
        0.0, 0.05, true, appkit::kModalPanelRunLoopMode | appkit::kEventTrackingRunLoopMode,
        [this](appkit::Timer&) { idleTimer(); });
  SGPrepare(mChan->chanComponent(), true, false);
  SGStartPreview(mChan->chanComponent());
}

void SGAudioSettings::stopChannelPreview()
{
  if (mPreviewTimer) {
    mPreviewTimer->invalidate();
    mPreviewTimer.reset();
  }
  SGStop(mChan->chanComponent());
  SGRelease(mChan->chanComponent());
}

void SGAudioSettings::idleTimer() { SGIdle(mChan->chanComponent()); }
