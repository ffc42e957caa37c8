#pragma once
// The ALSA backend: hw PCM devices ("alsa:hw:<card>,<device>"), one device per PCM device
// number with its capture and/or playback stream.
//
// - Cards that a PulseAudio server runs are left out (they are listed once, as "pulse:"
//   devices; opening their hw PCM here would only find it busy).
// - Formats: each stream's hw parameter space (sample formats x channel counts x
//   standard rates), probed with a non-blocking open at enumeration.
// - A PCM another process holds (EBUSY at the probe) is "hogged" by that process: the pid
//   whose /proc/<pid>/fd has a link to /dev/snd/pcmC<c>D<d><c|p> (see alsaPcmHolder). A
//   holder we cannot see (another user's process) leaves hogPid -1 but marks it in use.
// - Hardware gain: the card mixer's "Capture" volume (else the first element with a
//   capture volume) for the record side, "Master"/"PCM" for the preview side, mapped
//   linearly over the element's raw range.
// - Capture and preview each run on their own thread, waking at most every 100 ms to see
//   a stop request; a vanished device (ENODEV) ends the thread and posts Died.
// The device list is taken once, when the backend is made; with no cards the backend is
// not made and one line goes to stderr.
#include <memory>
#include <set>

#include "Devices/AudioDevice.h"

namespace kvdev {

std::unique_ptr<AudioDeviceBackend> makeAlsaAudioBackend(AudioDeviceRegistry& registry,
                                                         const std::set<int>& skipCards);

} // namespace kvdev
