#pragma once
// The base of every track: one platform channel of the grabber, with usage, preview flags
// and the platform's own settings dialog forwarded to it.
//
// Made through SGChan::create<T>(grabber[, existing platform channel]); the subclass's
// initWithSeqGrab creates (or adopts) the platform channel and adds the track to the
// grabber, whose list then owns it. Main thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>
#include <string>

#include "Movies/SequenceGrabber.h"

class SeqGrab;

class SGChan : public std::enable_shared_from_this<SGChan> {
public:
  virtual ~SGChan(); // disposes of the platform channel

  // initWithSeqGrab: / initWithSeqGrab:channelComponent:. None with no grabber or when the
  // subclass's initialisation fails.
  template <class T>
  static std::shared_ptr<T> create(SeqGrab* grabber, SGChannel existing = nullptr)
  {
    if (!grabber)
      return nullptr;
    std::shared_ptr<T> chan(new T(grabber));
    chan->mChan = existing;
    if (!chan->initWithSeqGrab())
      return nullptr;
    return chan;
  }

  virtual OSType channelType() const { return 0; }
  virtual OSStatus setUsage(int32_t usage);
  virtual int32_t usage() const;
  OSStatus setPreviewFlags(int32_t flags);
  int32_t previewFlags() const;
  virtual OSStatus showSettingsDialog();
  virtual std::string summaryString() const { return "(implemented by sub-classes)"; }
  // What the track itself keeps in a setup beyond its platform channel's settings (empty
  // for none), and taking it back. The bytes are untrusted: a form that does not read
  // changes nothing.
  virtual std::vector<uint8_t> trackSettings() const { return {}; }
  virtual OSStatus setTrackSettings(std::span<const uint8_t>) { return 0; }
  virtual bool isVideoChannel() const { return false; }
  virtual bool isAudioChannel() const { return false; }
  SeqGrab* grabber() const { return mSG; }
  // The grabber is about to dispose of this track's platform channel while the object
  // lives on (someone else holds it): undo what refers to the channel and forget it. The
  // track then answers every call with a status, and its destruction disposes nothing.
  virtual void platformChannelGone() { mChan = nullptr; }
  SGChannel chanComponent() const { return mChan; }

protected:
  explicit SGChan(SeqGrab* grabber) : mSG(grabber) {}
  // Base initialisation; subclasses call it first and then make their platform channel.
  virtual bool initWithSeqGrab() { return mSG != nullptr; }

  SeqGrab* mSG;              // not owned; outlives its channels
  SGChannel mChan = nullptr; // owned
};
