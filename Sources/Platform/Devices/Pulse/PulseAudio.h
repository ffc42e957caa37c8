#pragma once
// The PulseAudio backend (libpulse, threaded main loop).
//
// Devices: sinks and sources grouped into one device each by, in this order, the sink a
// monitor source watches (a null sink and its monitor are one device), the card, the
// device.bus_path property, or else the node's own name. uids: "pulse:<card name>",
// "pulse:bus:<bus path>", "pulse:<sink or source name>". The record side is the group's
// first source that is not a monitor, else its monitor; the preview side its first sink.
// Ports are the inputs and outputs (a node without ports gets one named after it).
// Formats: 32-bit float at 44.1, 48, 96 kHz and the node's own rate, in the node's own
// channel count and map (so the server never remixes). The source's volume is the record
// side's hardware gain; the preview side has none: a sink's volume is every program's on
// the desktop, so the preview's gain is applied to our own sound, never to the sink.
// Play-through is a module-loopback from the device's source to its sink (not offered
// where the source is the sink's own monitor: that would feed back).
//
// Threads: the main loop runs libpulse callbacks and calls input procs (real-time: procs
// must not call back into the device). Events go out on the backend's notifier thread,
// never with a Pulse lock held. Setters send their request and update the cached state at
// once; a refusal by the server puts the server's state back (with its event).
//
// No server: makePulseAudioBackend gives null after one stderr line, within the connect
// timeout. A server that goes away: every device posts Died, streams stop delivering,
// stopInput/stopOutput still return at once, and the backend tries the same server again
// by itself after a growing wait (ReconnectBackoff: 0.1 s doubling to 2 s, no log line per
// attempt); once it answers, devices still held are Revived and the rest are listed again.
// A capture that hands over nothing for more than a second (a frozen server) posts Died for
// its device, which reads not alive until data flows again (Revived) or, once nobody
// captures from it, the server answers a request again.
//
// Requests: one context and one subscription per connection; the server's events are
// coalesced for 30 ms and answered by one batch of introspection requests (a node's own
// request, or its kind's whole list when several changed) and one refresh.
// A node that goes away takes its device with it (Died); a stream the server moves
// elsewhere is corked and delivers nothing, so a device never records another node. When
// the node comes back (Revived) the client starts its streams again.
#include <memory>
#include <set>

#include "Devices/AudioDevice.h"

namespace kvdev {

struct PulseTraffic {
  // Sink, source, card and server events that announce a new or changed object: before
  // coalescing, each of them was answered by a request of its own.
  uint64_t serverEvents = 0;
  uint64_t requests = 0;    // introspection requests sent
  uint64_t refreshes = 0;   // times the mirror was turned into device events
  uint64_t connections = 0; // contexts made: the first, then each reconnection attempt
};

class PulseAudioBackend : public AudioDeviceBackend {
public:
  // ALSA card numbers of the cards this server runs ("alsa.card"): the ALSA backend leaves
  // them to us.
  virtual std::set<int> alsaCards() const = 0;
  // False while the server is away.
  virtual bool connected() const = 0;
  // What the client asked of the server so far (tests, measurements).
  virtual PulseTraffic traffic() const = 0;
};

std::unique_ptr<PulseAudioBackend> makePulseAudioBackend(AudioDeviceRegistry& registry,
                                                         int connectTimeoutMs = 1500);

} // namespace kvdev
