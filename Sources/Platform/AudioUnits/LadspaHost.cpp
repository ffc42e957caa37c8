/*
 * Finds LADSPA plugins on disk and wraps those that fit as effect units. scan() drives the search:
 * it lists the libraries, has the helper probe them, filters the records through fittingPlugins()
 * and judge(), then opens the survivors and compares them with what was probed. Each one becomes a
 * component whose factory makes a LadspaUnit. When a format is set up, the unit's reserve()
 * creates one plugin instance per channel and ties its ports to fixed buffers, which process()
 * then fills, runs and reads back. The port numbers recorded by judge() link the unit's parameters
 * to the plugin's controls.
 */
#include "LadspaHost.h"

#include <dlfcn.h>
#include <ladspa.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "Base/ErrorLog.h"

namespace fs = std::filesystem;

namespace ladspa {
namespace {

constexpr double kRangeRate = 48000; // rate-relative bounds are shown at this rate
// Port buffers have this fixed size, so ports are connected once in reserve() and longer buffers
// are split up.
constexpr uint32_t kChunk = 1024;    // frames handed to a plugin at once

// The plugin instances of one format: one per channel, with their port buffers.
struct Instances : AudioUnitRecord::Resources {
  // Must be set before a handle is added, because the destructor calls through it.
  const LADSPA_Descriptor* d = nullptr;
  std::vector<LADSPA_Handle> handles;
  std::vector<float> in, out;     // kChunk frames per channel
  // The plugins keep pointers into these vectors, so none may be resized once the ports are
  // connected.
  std::vector<float> controls;    // one per port, shared by the instances (inputs)
  std::vector<float> controlOuts; // one per port per instance
  // Also cleans up after a reserve() that failed halfway, for the handles made so far. The vectors
  // are destroyed after this body, so the port buffers still exist during deactivate and cleanup.
  ~Instances() override
  {
    for (auto h : handles) {
      if (d->deactivate)
        d->deactivate(h);
      if (d->cleanup)
        d->cleanup(h);
    }
  }
};

// Runs a one-in, one-out plugin on any number of channels by giving each channel its own instance.
// It keeps a copy of the probe's description, while the descriptor pointer leads into the loaded
// library, which must stay open as long as the unit lives.
class LadspaUnit final : public AudioUnitRecord {
public:
  LadspaUnit(const FittingPlugin& p, const LADSPA_Descriptor* d)
      : AudioUnitRecord(p.subType, p.name), mPlugin(p), mDesc(d)
  {
    for (auto& info : p.parameters)
      addParameter(info);
  }

protected:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription& f) override
  {
    auto r = std::make_unique<Instances>();
    r->d = mDesc;
    const uint32_t n = f.mChannelsPerFrame, ports = mPlugin.portCount;
    r->in.assign(size_t(n) * kChunk, 0.f);
    r->out.assign(size_t(n) * kChunk, 0.f);
    r->controls.assign(ports, 0.f);
    r->controlOuts.assign(size_t(n) * ports, 0.f);
    // Control inputs hold their defaults before any plugin is activated; process() replaces them
    // with the current parameter values.
    for (size_t i = 0; i < mPlugin.controlPorts.size(); ++i)
      r->controls[mPlugin.controlPorts[i]] = mPlugin.parameters[i].defaultValue;
    for (uint32_t ch = 0; ch < n; ++ch) {
      LADSPA_Handle h = mDesc->instantiate(mDesc, (unsigned long)std::lround(f.mSampleRate));
      if (!h) {
        sysLog("LADSPA plugin \"%s\" (%s) could not be instantiated at %.0f Hz",
               mPlugin.name.c_str(), mPlugin.path.c_str(), f.mSampleRate);
        // Dropping r here releases the instances already made for earlier channels.
        return nullptr;
      }
      // Stored at once, so that the destructor owns the handle from here on.
      r->handles.push_back(h);
      // LADSPA wants every port connected before run(), including the control outputs that are not
      // read here. Control inputs point to one shared value, but each instance gets its own
      // outputs: with 5 ports, port 3 of channel 1 writes to element 8.
      for (uint32_t port = 0; port < ports; ++port) {
        float* at;
        const LADSPA_PortDescriptor pd = mDesc->PortDescriptors[port];
        if (port == mPlugin.audioIn)
          at = r->in.data() + size_t(ch) * kChunk;
        else if (port == mPlugin.audioOut)
          at = r->out.data() + size_t(ch) * kChunk;
        else if (LADSPA_IS_PORT_INPUT(pd))
          at = &r->controls[port];
        else
          at = &r->controlOuts[size_t(ch) * ports + port];
        mDesc->connect_port(h, port, at);
      }
      if (mDesc->activate)
        mDesc->activate(h);
    }
    return r;
  }
  void reset(Resources&) override {}
  // real-time
  void process(Resources& res, float* x, uint32_t frames) override
  {
    auto& r = static_cast<Instances&>(res);
    // The parameter number is a position in controlPorts, not a port number: with control ports 0
    // and 3, parameter 1 goes to port 3. One write reaches all channels, since the instances share
    // these values.
    for (size_t i = 0; i < mPlugin.controlPorts.size(); ++i)
      r.controls[mPlugin.controlPorts[i]] = param(AudioUnitParameterID(i));
    const uint32_t n = uint32_t(r.handles.size());
    for (uint32_t at = 0; at < frames; at += kChunk) {
      // A buffer of 2500 frames is run as 1024, 1024 and 452.
      const uint32_t len = std::min(kChunk, frames - at);
      float* block = x + size_t(at) * n;
      for (uint32_t ch = 0; ch < n; ++ch) {
        // Each channel is copied out of the interleaved block, run, and copied back. Separate
        // input and output buffers also suit plugins that cannot work in place.
        float* in = r.in.data() + size_t(ch) * kChunk;
        for (uint32_t f = 0; f < len; ++f)
          in[f] = block[size_t(f) * n + ch];
        mDesc->run(r.handles[ch], len);
        const float* out = r.out.data() + size_t(ch) * kChunk;
        for (uint32_t f = 0; f < len; ++f)
          block[size_t(f) * n + ch] = out[f];
      }
    }
  }

private:
  FittingPlugin mPlugin;
  const LADSPA_Descriptor* mDesc;
};

bool finite(float v) { return std::isfinite(v); }

// The parameter of a control input port, or false when its range makes no sense.
bool controlParameter(const PortRecord& port, AudioUnitParameterInfo& p, std::string& why)
{
  const uint32_t h = port.hints;
  const bool below = LADSPA_IS_HINT_BOUNDED_BELOW(h), above = LADSPA_IS_HINT_BOUNDED_ABOVE(h);
  if ((below && !finite(port.lower)) || (above && !finite(port.upper))) {
    why = "a control port (\"" + port.name + "\") has a bound that is not a number";
    return false;
  }
  // A missing bound is filled in so that the range is never empty: no bounds give 0 to 1, only a
  // lower bound of 5 gives 5 to 6, only an upper bound of 10 gives 0 to 10, and only an upper
  // bound of -3 gives -4 to -3.
  float lo = below ? port.lower : 0.f, hi = above ? port.upper : 1.f;
  if (below && !above)
    hi = std::max(lo + 1.f, 1.f);
  if (above && !below)
    lo = std::min(hi - 1.f, 0.f);
  // Bounds with this hint are fractions of the sample rate, so 0.5 becomes 24000. This comes after
  // the filling in, so an assumed bound is scaled too.
  if (LADSPA_IS_HINT_SAMPLE_RATE(h)) {
    lo = float(lo * kRangeRate);
    hi = float(hi * kRangeRate);
  }
  if (LADSPA_IS_HINT_TOGGLED(h))
    lo = 0, hi = 1;
  // Written as a negation so that a NaN fails as well. Finiteness is tested again because the
  // scaling can overflow.
  if (!(lo <= hi) || !finite(lo) || !finite(hi)) {
    why = "a control port (\"" + port.name + "\") has its minimum above its maximum";
    return false;
  }
  // A logarithmic scale needs a minimum above zero; otherwise the range is treated as linear and
  // not flagged as logarithmic.
  const bool log = LADSPA_IS_HINT_LOGARITHMIC(h) && lo > 0;
  auto mix = [&](float t) {
    // Halfway between 20 and 20000 is about 632 on the logarithmic scale but 10010 on the linear
    // one.
    return log ? float(std::exp(std::log(lo) * (1 - t) + std::log(hi) * t)) : lo * (1 - t) + hi * t;
  };
  float def = lo;
  switch (h & LADSPA_HINT_DEFAULT_MASK) {
  case LADSPA_HINT_DEFAULT_MINIMUM: def = lo; break;
  case LADSPA_HINT_DEFAULT_LOW: def = mix(0.25f); break;
  case LADSPA_HINT_DEFAULT_MIDDLE: def = mix(0.5f); break;
  case LADSPA_HINT_DEFAULT_HIGH: def = mix(0.75f); break;
  case LADSPA_HINT_DEFAULT_MAXIMUM: def = hi; break;
  case LADSPA_HINT_DEFAULT_0: def = 0; break;
  case LADSPA_HINT_DEFAULT_1: def = 1; break;
  case LADSPA_HINT_DEFAULT_100: def = 100; break;
  case LADSPA_HINT_DEFAULT_440: def = 440; break;
  // Without a default hint, zero is taken when the range includes it, else the minimum.
  default: def = (lo <= 0 && hi >= 0) ? 0.f : lo; break;
  }
  std::snprintf(p.name, sizeof p.name, "%s", port.name.c_str());
  p.unit = LADSPA_IS_HINT_TOGGLED(h)       ? kAudioUnitParameterUnit_Boolean
           : LADSPA_IS_HINT_SAMPLE_RATE(h) ? kAudioUnitParameterUnit_Hertz
                                           : kAudioUnitParameterUnit_Generic;
  p.minValue = lo;
  p.maxValue = hi;
  // The fixed defaults may lie outside the range: 440 in a range of 0 to 1 becomes 1. The clamp
  // relies on lo <= hi, checked above.
  p.defaultValue = std::clamp(def, lo, hi);
  if (log)
    p.flags |= kAudioUnitParameterFlag_IsLogarithmic;
  return true;
}

// Why a probed plugin does not fit, or empty when it does (filling `out`).
std::string judge(const std::string& path, const PluginRecord& p, FittingPlugin& out)
{
  // The record's own consistency is checked first, since the loop below relies on it. A refusal
  // later on leaves `out` partly filled, so callers use it only when the answer is empty.
  if (!p.instantiated)
    return "it could not be instantiated";
  if (p.portCount > kMaxPorts)
    return "it has " + std::to_string(p.portCount) + " ports";
  if (p.ports.size() != p.portCount)
    return "its ports could not be read";
  out = {};
  out.path = path;
  out.index = p.index;
  out.uniqueId = p.uniqueId;
  out.subType = subtypeForUniqueId(p.uniqueId);
  out.name = p.name.empty() ? p.label : p.name;
  out.portCount = uint32_t(p.portCount);
  int ins = 0, outs = 0;
  for (uint32_t i = 0; i < p.ports.size(); ++i) {
    const auto& port = p.ports[i];
    const uint32_t d = port.descriptor;
    const bool input = LADSPA_IS_PORT_INPUT(d), output = LADSPA_IS_PORT_OUTPUT(d);
    const bool audio = LADSPA_IS_PORT_AUDIO(d), control = LADSPA_IS_PORT_CONTROL(d);
    // Equal flags mean that both or neither are set, so the port's role is unclear.
    if (input == output || audio == control)
      return "a port is neither clearly an input or output, nor audio or control";
    // With several audio ports of one direction the last index wins, but the count then rejects
    // the plugin below.
    if (audio) {
      (input ? out.audioIn : out.audioOut) = i;
      ++(input ? ins : outs);
    } else if (input) {
      AudioUnitParameterInfo info;
      std::string why;
      if (!controlParameter(port, info, why))
        return why;
      // Both lists grow together; reserve() and process() rely on entry i of one belonging to
      // entry i of the other.
      out.controlPorts.push_back(i);
      out.parameters.push_back(info);
    }
  }
  if (ins != 1 || outs != 1)
    return "it has " + std::to_string(ins) + " audio inputs and " + std::to_string(outs) +
           " audio outputs, not one of each";
  return {};
}

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

} // namespace

std::vector<std::string> searchFolders()
{
  std::vector<std::string> out;
  if (const char* env = std::getenv("LADSPA_PATH"); env && *env) {
    std::string_view s(env);
    while (!s.empty()) {
      const size_t c = s.find(':');
      // Empty entries are dropped, so "a::b" gives two folders. A variable holding only ":" gives
      // no folders at all, not the usual ones.
      if (c != 0)
        out.emplace_back(s.substr(0, c));
      if (c == std::string_view::npos)
        break;
      s.remove_prefix(c + 1);
    }
    return out;
  }
  return {"/usr/local/lib/ladspa", "/usr/lib/ladspa", "/usr/lib/x86_64-linux-gnu/ladspa"};
}

std::vector<std::string> librariesIn(const std::vector<std::string>& folders)
{
  std::vector<std::string> out;
  // Holds resolved paths, so a library reached through a link or a folder listed twice appears
  // once, under the path found first.
  std::set<fs::path> seen;
  for (auto& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> here;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".so" || !it->is_regular_file(ec))
        continue;
      here.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result the same on every run.
    std::sort(here.begin(), here.end());
    for (auto& p : here) {
      const fs::path canon = fs::weakly_canonical(p, ec);
      if (seen.insert(ec ? p : canon).second)
        out.push_back(p.string());
    }
  }
  return out;
}

std::string probeHelperPath()
{
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  const fs::path bin = self.parent_path();
  // The first executable match wins. lexically_normal() folds any ".." in the joined path as text,
  // without consulting the disk.
  for (const fs::path& dir :
       {(bin / KV_PROBE_FROM_BIN).lexically_normal(), bin, bin.parent_path()}) {
    const fs::path helper = dir / "kestrova-ladspa-probe";
    if (access(helper.c_str(), X_OK) == 0)
      return helper.string();
  }
  return {};
}

OSType subtypeForUniqueId(uint64_t id)
{
  // Three base-62 digits hold 238328 values, so the id is reduced to that range first. Id 1000 has
  // the digits 0, 16 and 8, which gives "L0G8".
  const uint64_t v = id % (62 * 62 * 62);
  return (OSType('L') << 24) | (OSType(uint8_t(kDigits[v / 3844])) << 16) |
         (OSType(uint8_t(kDigits[(v / 62) % 62])) << 8) | OSType(uint8_t(kDigits[v % 62]));
}

std::vector<FittingPlugin> fittingPlugins(const std::vector<LibraryRecord>& libraries)
{
  std::vector<FittingPlugin> out;
  for (auto& lib : libraries) {
    // A library that did not finish is skipped whole, even if some of its plugins were recorded.
    if (!lib.leftOut.empty() || !lib.finished) {
      sysLog("LADSPA library %s left out: %s", lib.path.c_str(),
             lib.leftOut.empty() ? "it failed while being probed" : lib.leftOut.c_str());
      continue;
    }
    for (auto& p : lib.plugins) {
      FittingPlugin fit;
      const std::string why = judge(lib.path, p, fit);
      if (!why.empty()) {
        sysLog("LADSPA plugin \"%s\" (%s) left out: %s", p.name.c_str(), lib.path.c_str(),
               why.c_str());
        continue;
      }
      out.push_back(std::move(fit));
    }
  }
  return out;
}

std::vector<ScannedComponent> scan(const std::vector<std::string>& folders,
                                   const std::string& helper, std::vector<LeftOutLibrary>* leftOut)
{
  std::vector<ScannedComponent> out;
  const auto libs = librariesIn(folders);
  if (libs.empty())
    return out;
  if (helper.empty()) {
    sysLog("LADSPA plugins left out: the plugin probe (kestrova-ladspa-probe) is missing");
    if (leftOut)
      leftOut->push_back({"", "the plugin probe (kestrova-ladspa-probe) is not installed"});
    return out;
  }
  const auto probed = probeLibraries(helper, libs);
  if (leftOut)
    for (auto& lib : probed)
      if (!lib.leftOut.empty())
        leftOut->push_back({lib.path, lib.leftOut});
  // Each library is opened once however many plugins it has. A failed open is remembered as null,
  // so it is not retried, and each of its plugins gets its own log line.
  std::map<std::string, void*> loaded;
  for (auto& plugin : fittingPlugins(probed)) {
    auto it = loaded.find(plugin.path);
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of processing.
    // RTLD_LOCAL keeps the libraries apart, as all of them export the same entry point.
    if (it == loaded.end())
      it = loaded.emplace(plugin.path, dlopen(plugin.path.c_str(), RTLD_NOW | RTLD_LOCAL)).first;
    void* lib = it->second;
    auto fn = lib ? reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"))
                  : nullptr;
    const LADSPA_Descriptor* d = fn ? fn(plugin.index) : nullptr;
    // The file may have changed since the probe. The port count matters most, since reserve()
    // sizes its buffers and connects ports by the probed number.
    if (!d || d->UniqueID != plugin.uniqueId || d->PortCount != plugin.portCount ||
        !d->instantiate || !d->connect_port || !d->run) {
      sysLog("LADSPA plugin \"%s\" (%s) left out: it is not as probed", plugin.name.c_str(),
             plugin.path.c_str());
      continue;
    }
    ScannedComponent c;
    c.description.componentType = kAudioUnitType_Effect;
    c.description.componentSubType = plugin.subType;
    c.description.componentManufacturer = kLadspaManufacturer;
    c.name = plugin.name;
    // The factory holds its own copy of the plugin's description, so it outlives this loop; d
    // stays valid because the library is not closed.
    c.factory = [plugin, d] { return std::make_unique<LadspaUnit>(plugin, d); };
    out.push_back(std::move(c));
  }
  return out;
}

} // namespace ladspa
