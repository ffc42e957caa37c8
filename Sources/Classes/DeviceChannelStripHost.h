#pragma once
// What a channel strip asks of the panel that holds it (SGAudioSettings): the track, its
// sibling strips and their shared levels, the one way to change a track property, and the
// panel's channel preview and output format, which a strip's change may have to restart or
// refresh. A strip knows its panel through this alone.
//
// Threads: main thread only.
#include <memory>
#include <vector>

#include "Base/Components.h"
#include "Base/FourCC.h"
#include "Base/Status.h"

class DeviceChannelLevels;
class DeviceChannelStrip;
class QObject;
class SGAudio;

class DeviceChannelStripHost {
public:
  virtual ~DeviceChannelStripHost() = default;

  virtual SGAudio* sgchan() const = 0;
  // Every strip of the record device, the asking one too.
  virtual std::vector<std::shared_ptr<DeviceChannelStrip>>& recDeviceChannelStrips() = 0;
  // The record device's levels, read once for all the strips that poll together.
  virtual DeviceChannelLevels& recordLevels() = 0;
  virtual bool usingHardwareGainControls() const = 0;
  // A change refused while the channel preview runs is made again with it stopped.
  virtual OSStatus setSGAudioProperty(OSType cls, OSType id, ByteCount size,
                                      const void* address) = 0;
  virtual void startChannelPreview() = 0;
  virtual void stopChannelPreview() = 0;
  // The channel map or layout changed: the output format follows, and its controls.
  virtual void updateOutputFormat() = 0;
  virtual void updateOutputControls(QObject* sender) = 0;
};
