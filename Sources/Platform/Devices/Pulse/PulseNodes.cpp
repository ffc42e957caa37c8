/*
 * Copies libpulse's descriptions of sinks, sources and cards into records of our own, and derives
 * formats, ports and gains from those. The copies matter because libpulse's structures last only
 * for the callback that hands them over. nodeRecord fills what sinks and sources share, and
 * sinkRecord and sourceRecord add what tells them apart.
 */
#include "Devices/Pulse/PulseNodes.h"

#include <algorithm>
#include <cstdlib>

namespace kvdev {

namespace {

// The whole text has to be a number from 0 to 1023: "2" gives 2, while "2a" gives -1 because
// parsing stops at the letter. An overflowing number fails the upper bound.
int propInt(pa_proplist* p, const char* key)
{
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v || !*v)
    return -1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == 0 && n >= 0 && n < 1024) ? int(n) : -1;
}

std::string propString(pa_proplist* p, const char* key)
{
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// The fields pa_sink_info and pa_source_info share.
template <class Info>
NodeRec nodeRecord(const Info& i)
{
  NodeRec n;
  n.index = i.index;
  n.name = i.name ? i.name : "";
  n.description = i.description ? i.description : n.name;
  n.card = i.card;
  n.spec = i.sample_spec;
  n.map = i.channel_map;
  n.volume = i.volume;
  for (uint32_t p = 0; p < i.n_ports; ++p)
    if (i.ports && i.ports[p])
      n.ports.push_back({i.ports[p]->name ? i.ports[p]->name : "",
                         i.ports[p]->description ? i.ports[p]->description : ""});
  if (i.active_port && i.active_port->name)
    n.activePort = i.active_port->name;
  n.busPath = propString(i.proplist, "device.bus_path");
  n.alsaCard = propInt(i.proplist, "alsa.card");
  return n;
}

} // namespace

NodeRec sinkRecord(const pa_sink_info& i)
{
  NodeRec n = nodeRecord(i);
  n.isSink = true;
  return n;
}

NodeRec sourceRecord(const pa_source_info& i)
{
  NodeRec n = nodeRecord(i);
  // For a source that is no monitor libpulse gives PA_INVALID_INDEX, which is kPulseNone.
  n.monitorOf = i.monitor_of_sink;
  return n;
}

CardRec cardRecord(const pa_card_info& i)
{
  CardRec c;
  c.index = i.index;
  c.name = i.name ? i.name : "";
  c.description = propString(i.proplist, "device.description");
  if (c.description.empty())
    c.description = c.name;
  c.busPath = propString(i.proplist, "device.bus_path");
  c.alsaCard = propInt(i.proplist, "alsa.card");
  return c;
}

std::vector<AudioStreamBasicDescription> nodeFormats(const NodeRec& n)
{
  std::vector<uint32_t> rates = {44100, 48000, 96000};
  // A rate outside the usual three is added: 192000 makes four formats, 48000 leaves three.
  // Sorting keeps the order fixed, which sameFormatList relies on as it compares position by
  // position.
  if (n.spec.rate && std::find(rates.begin(), rates.end(), n.spec.rate) == rates.end())
    rates.push_back(n.spec.rate);
  std::sort(rates.begin(), rates.end());
  std::vector<AudioStreamBasicDescription> list;
  for (uint32_t r : rates)
    list.push_back(canonicalFloatFormat(r, n.spec.channels));
  return list;
}

AudioStreamBasicDescription nativeFormat(const NodeRec& n)
{
  return canonicalFloatFormat(n.spec.rate, n.spec.channels);
}

// Port ids are positions counted from 1: with ports a, b, c and b active, *selected is 2. It stays
// 1 when no port matches. A node without ports shows one, named after itself.
std::vector<AudioPort> nodePorts(const NodeRec& n, uint32_t* selected)
{
  std::vector<AudioPort> ports;
  *selected = 1;
  if (n.ports.empty()) {
    ports.push_back({n.description, 1});
    return ports;
  }
  for (size_t i = 0; i < n.ports.size(); ++i) {
    ports.push_back({n.ports[i].description, uint32_t(i + 1)});
    if (n.ports[i].name == n.activePort)
      *selected = uint32_t(i + 1);
  }
  return ports;
}

bool sameFormatList(const std::vector<AudioStreamBasicDescription>& a,
                    const std::vector<AudioStreamBasicDescription>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameStreamFormat(a[i], b[i]))
      return false;
  return true;
}

float linearGain(const pa_cvolume& v, uint32_t channel)
{
  // The caller keeps channel within v.channels, as nothing here checks it. The linear scale is
  // cubic: half of PA_VOLUME_NORM gives 0.125. Amplification above the norm is cut to 1.
  const pa_volume_t raw = channel == 0 ? pa_cvolume_max(&v) : v.values[channel - 1];
  return float(std::min(1.0, pa_sw_volume_to_linear(raw)));
}

// pa_cvolume_equal answers false for an invalid volume, which a side the device lacks has:
// compare by hand.
bool sameVolume(const pa_cvolume& a, const pa_cvolume& b)
{
  // Two absent volumes both have 0 channels, so the loop does not run and they count as the same.
  if (a.channels != b.channels)
    return false;
  for (uint8_t c = 0; c < a.channels && c < PA_CHANNELS_MAX; ++c)
    if (a.values[c] != b.values[c])
      return false;
  return true;
}

bool quotable(const std::string& s) { return s.find_first_of("\"'\\") == std::string::npos; }

} // namespace kvdev
