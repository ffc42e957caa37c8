// The channel kinds the grabber can make. Each kind's backend file provides its register
// function; this is the one place that lists them.
#include "ChannelComponent.h"
#include "Codecs/MovieWriter.h"
#include "StdAudioCompression.h"
#include "UserData.h"
#include "Movies/Video/VideoChannel.h"

void registerAudioChannelType(); // AudioChannel.cpp

void registerBuiltinChannelTypes()
{
  registerAudioChannelType();
  kvcodec::registerMovieWriter();
  registerLegacySoundChannelType();
  registerVideoChannelType();
  registerStdAudioCompression(); // not a channel, but one of the movie services' components
}
