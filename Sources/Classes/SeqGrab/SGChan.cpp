/*
 * Forwards a track's calls to the platform channel in mChan and disposes of that channel when the
 * track dies.
 */
#include "SGChan.h"

#include "Base/ErrorLog.h"
#include "SeqGrab.h"

SGChan::~SGChan()
{
  // Null after platformChannelGone or a failed creation, so a channel disposed of elsewhere isn't
  // disposed of again.
  if (mChan && mSG)
    SGDisposeChannel(mSG->seqGrabComponent(), mChan);
}

OSStatus SGChan::setUsage(int32_t usage) { return SGSetChannelUsage(mChan, usage); }

int32_t SGChan::usage() const
{
  long usage = 0;
  SGGetChannelUsage(mChan, &usage);
  return int32_t(usage);
}

OSStatus SGChan::setPreviewFlags(int32_t flags) { return SGSetChannelPlayFlags(mChan, flags); }

int32_t SGChan::previewFlags() const
{
  long flags = 0;
  if (SGGetChannelPlayFlags(mChan, &flags) != 0)
    return 0;
  return int32_t(flags);
}

OSStatus SGChan::showSettingsDialog()
{
  return SGSettingsDialog(mSG->seqGrabComponent(), mChan, 0, nullptr, 0, nullptr, 0);
}
