// The built-in effects. Every process() here is real-time: per-format state was made in
// reserve(); parameters are read once per buffer.
#include "BuiltinEffects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

using Info = AudioUnitParameterInfo;

// The name is cut to fit the fixed field of the parameter record, and snprintf still ends it with
// a zero.
Info describe(const char* name, uint32_t unit, float lo, float hi, float def, bool expert = false)
{
  Info p;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.unit = unit;
  p.minValue = lo;
  p.maxValue = hi;
  p.defaultValue = def;
  if (expert)
    p.flags |= kAudioUnitParameterFlag_ExpertMode;
  return p;
}

// Turning the decibels into a power of two needs one exp2 call: -20 dB gives 2^-3.32, which is
// 0.1.
float dbToGain(float db) { return std::exp2(db * 0.16609640474f); } // 10^(db/20)
// The floor of 1e-12 keeps silence away from log2(0); a level of 0 reads as -240 dB instead of
// minus infinity.
float gainToDb(float g) { return 6.0205999133f * std::log2(std::max(g, 1e-12f)); }
// One-pole smoothing coefficient for a time constant in milliseconds.
float timeCoeff(float ms, double rate)
{
  // The result is the share of the old value kept at each sample, so about 37% of a step remains
  // after the given time. With 10 ms at 48000 Hz it is exp(-1/480), about 0.9979. The floor of
  // 0.01 ms prevents a division by zero.
  return float(std::exp(-1.0 / (std::max(ms, 0.01f) * 0.001 * rate)));
}

// Memory that must survive from one buffer to the next, a few floats per channel. The filters use
// all four slots, the noise gate two, the compressor and the limiter one.
struct ChannelState : AudioUnitRecord::Resources {
  explicit ChannelState(uint32_t channels, size_t perChannel = 4)
      : chans(channels), state(size_t(channels) * perChannel, 0.f), per(perChannel)
  {
  }
  uint32_t chans;
  std::vector<float> state;
  size_t per;
  float* of(uint32_t ch) { return state.data() + ch * per; }
};

// Shared base that pairs reserve() with reset(): both deal in ChannelState, and the process()
// methods cast to it unchecked. A subclass that reserves another type must override reset() as
// well, as Delay does.
class Effect : public AudioUnitRecord {
public:
  using AudioUnitRecord::AudioUnitRecord;

protected:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription& f) override
  {
    return std::make_unique<ChannelState>(f.mChannelsPerFrame);
  }
  void reset(Resources& r) override
  {
    auto& s = static_cast<ChannelState&>(r);
    std::fill(s.state.begin(), s.state.end(), 0.f);
  }
  uint32_t channels() const { return format().mChannelsPerFrame; }
  double rate() const { return format().mSampleRate; }
};

// ---- gain ----
class Gain final : public Effect {
public:
  Gain() : Effect(kBuiltinGain, "Gain")
  {
    addParameter(describe("Gain", kAudioUnitParameterUnit_Decibels, -40, 24, 0));
  }
  // Channels are interleaved and share one gain, so the buffer is scaled as one flat run of frames
  // times channels. The numbers given to param() follow the order of the addParameter() calls in
  // the constructor, here and in the other effects.
  void process(Resources&, float* x, uint32_t frames) override
  {
    const float g = dbToGain(param(0));
    const size_t n = size_t(frames) * channels();
    for (size_t i = 0; i < n; ++i)
      x[i] *= g;
  }
};

// ---- biquad filters (direct form I, coefficients from the audio EQ cookbook) ----
struct Biquad {
  // Coefficients already divided by a0, which is why a0 has no field. The feedback terms a1 and a2
  // are subtracted in process().
  float b0, b1, b2, a1, a2;
};
class Filter : public Effect {
public:
  using Effect::Effect;
  // Subclasses supply only the coefficients. Each channel is run through the whole buffer in turn,
  // with its two last inputs and two last outputs held in locals and stored back at the end, so
  // the filter continues without a break in the next buffer.
  void process(Resources& r, float* x, uint32_t frames) override
  {
    const Biquad c = coefficients();
    auto& s = static_cast<ChannelState&>(r);
    const uint32_t n = channels();
    for (uint32_t ch = 0; ch < n; ++ch) {
      float* st = s.of(ch);
      float x1 = st[0], x2 = st[1], y1 = st[2], y2 = st[3];
      for (uint32_t f = 0; f < frames; ++f) {
        float& v = x[size_t(f) * n + ch];
        const float y = c.b0 * v + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        // The input must be saved before v is overwritten below, because v refers to the sample in
        // the buffer itself.
        x1 = v;
        y2 = y1;
        y1 = y;
        v = y;
      }
      // Denormals fade to zero instead of slowing the filter down.
      auto flush = [](float v) { return std::fabs(v) < 1e-25f ? 0.f : v; };
      st[0] = flush(x1), st[1] = flush(x2), st[2] = flush(y1), st[3] = flush(y2);
    }
  }

protected:
  // Called once per buffer from process(), so an override has to be fit for real-time use too.
  virtual Biquad coefficients() const = 0;
  // w0, cos and alpha of a frequency and Q at the present rate.
  void shape(float hz, float q, double& cosw, double& alpha) const
  {
    // Keeping the frequency below half the rate holds w0 under pi, so the sine and alpha stay
    // positive and the filter stable. At 32000 Hz a cutoff of 20000 Hz is taken as 15680 Hz.
    const double w0 = 2 * std::numbers::pi * std::clamp(double(hz), 1.0, 0.49 * rate()) / rate();
    cosw = std::cos(w0);
    alpha = std::sin(w0) / (2 * std::max(double(q), 0.05));
  }
  static Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2)
  {
    // The divisions are done in double and only the results are narrowed to float.
    return {float(b0 / a0), float(b1 / a0), float(b2 / a0), float(a1 / a0), float(a2 / a0)};
  }
};

class HighPass final : public Filter {
public:
  HighPass() : Filter(kBuiltinHighPass, "High-pass filter")
  {
    addParameter(describe("Cutoff frequency", kAudioUnitParameterUnit_Hertz, 10, 20000, 80));
    addParameter(
        describe("Resonance (Q)", kAudioUnitParameterUnit_Generic, 0.1f, 10, 0.7071f, true));
  }
  Biquad coefficients() const override
  {
    double c, a;
    shape(param(0), param(1), c, a);
    // The three b terms add up to zero, so a constant signal is blocked, while at half the sample
    // rate the gain is 1.
    return normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + a, -2 * c, 1 - a);
  }
};

class LowPass final : public Filter {
public:
  LowPass() : Filter(kBuiltinLowPass, "Low-pass filter")
  {
    addParameter(describe("Cutoff frequency", kAudioUnitParameterUnit_Hertz, 10, 20000, 8000));
    addParameter(
        describe("Resonance (Q)", kAudioUnitParameterUnit_Generic, 0.1f, 10, 0.7071f, true));
  }
  Biquad coefficients() const override
  {
    double c, a;
    shape(param(0), param(1), c, a);
    // Here the b terms and the a terms have the same sum, 2 - 2c, so a constant signal passes at
    // gain 1; at half the sample rate the output is zero.
    return normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + a, -2 * c, 1 - a);
  }
};

class ParametricEQ final : public Filter {
public:
  ParametricEQ() : Filter(kBuiltinParametricEQ, "Parametric EQ band")
  {
    addParameter(describe("Center frequency", kAudioUnitParameterUnit_Hertz, 20, 20000, 1000));
    addParameter(describe("Gain", kAudioUnitParameterUnit_Decibels, -24, 24, 0));
    addParameter(describe("Bandwidth (Q)", kAudioUnitParameterUnit_Generic, 0.1f, 20, 1));
  }
  Biquad coefficients() const override
  {
    double c, a;
    shape(param(0), param(2), c, a);
    // A is the square root of the linear gain, since it multiplies alpha above and divides it
    // below: +12 dB gives A of about 2 and a peak of about 4. At 0 dB A is 1, both halves are
    // equal and the signal passes unchanged.
    const double A = std::pow(10.0, param(1) / 40.0);
    return normalised(1 + a * A, -2 * c, 1 - a * A, 1 + a / A, -2 * c, 1 - a / A);
  }
};

// ---- delay ----
struct DelayLine : AudioUnitRecord::Resources {
  DelayLine(uint32_t channels, size_t length)
      : chans(channels), len(length), line(size_t(channels) * length, 0.f)
  {
  }
  uint32_t chans;
  size_t len;
  std::vector<float> line; // interleaved, a ring of len frames
  // The frame written next, which is also the oldest one in the ring.
  size_t pos = 0;
};
class Delay final : public Effect {
public:
  static constexpr float kMaxMs = 2000;
  Delay() : Effect(kBuiltinDelay, "Delay")
  {
    addParameter(describe("Delay time", kAudioUnitParameterUnit_Milliseconds, 0, kMaxMs, 250));
    addParameter(describe("Feedback", kAudioUnitParameterUnit_Percent, 0, 95, 30));
    addParameter(describe("Dry/wet mix", kAudioUnitParameterUnit_Percent, 0, 100, 50));
  }
  // The ring is sized for the longest delay, so changing the time never allocates in process().
  // The extra frame lets that delay be read without meeting the write position: at 48000 Hz there
  // are 96001 frames for a delay of 96000.
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription& f) override
  {
    return std::make_unique<DelayLine>(f.mChannelsPerFrame,
                                       size_t(std::ceil(f.mSampleRate * kMaxMs / 1000.0)) + 1);
  }
  void reset(Resources& r) override
  {
    auto& d = static_cast<DelayLine&>(r);
    std::fill(d.line.begin(), d.line.end(), 0.f);
    d.pos = 0;
  }
  void process(Resources& r, float* x, uint32_t frames) override
  {
    auto& d = static_cast<DelayLine&>(r);
    const uint32_t n = d.chans;
    // 250 ms at 48000 Hz is 12000 frames. The cap keeps the read position inside the ring.
    const size_t delay = std::min(size_t(std::lround(param(0) * 0.001 * rate())), d.len - 1);
    const float fb = param(1) * 0.01f, wet = param(2) * 0.01f, dry = 1 - wet;
    for (uint32_t f = 0; f < frames; ++f) {
      // Adding len first keeps the unsigned subtraction from wrapping below zero: pos 0 with a
      // delay of 12000 in 96001 frames reads frame 84001.
      const size_t readAt = (d.pos + d.len - delay) % d.len;
      float* w = d.line.data() + d.pos * n;
      const float* rd = d.line.data() + readAt * n;
      float* v = x + size_t(f) * n;
      for (uint32_t ch = 0; ch < n; ++ch) {
        const float in = v[ch];
        // With no delay the read position equals the write position, which still holds the oldest
        // frame, so the input is used directly.
        const float delayed = delay ? rd[ch] : in;
        // Feedback goes into the line, not straight to the output. At 30% the repeats come back at
        // 1, 0.3 and 0.09 of the input, before the mix; the 95% limit makes them die away.
        w[ch] = in + delayed * fb;
        v[ch] = in * dry + delayed * wet;
      }
      d.pos = (d.pos + 1) % d.len;
    }
  }
};

// ---- dynamics ----
class Compressor final : public Effect {
public:
  Compressor() : Effect(kBuiltinCompressor, "Compressor")
  {
    addParameter(describe("Threshold", kAudioUnitParameterUnit_Decibels, -60, 0, -20));
    addParameter(describe("Ratio", kAudioUnitParameterUnit_Ratio, 1, 20, 4));
    addParameter(
        describe("Attack time", kAudioUnitParameterUnit_Milliseconds, 0.1f, 200, 10, true));
    addParameter(
        describe("Release time", kAudioUnitParameterUnit_Milliseconds, 5, 2000, 100, true));
    addParameter(describe("Makeup gain", kAudioUnitParameterUnit_Decibels, 0, 24, 0));
  }
  void process(Resources& r, float* x, uint32_t frames) override
  {
    auto& s = static_cast<ChannelState&>(r);
    // The slope is the part of the overshoot to remove. At ratio 4 it is 0.75, so a level 12 dB
    // over the threshold is lowered by 9 dB and ends 3 dB over; at ratio 1 nothing is removed.
    const float thr = param(0), slope = 1 - 1 / param(1), makeup = param(4);
    const float att = timeCoeff(param(2), rate()), rel = timeCoeff(param(3), rate());
    const uint32_t n = channels();
    for (uint32_t ch = 0; ch < n; ++ch) {
      float env = s.of(ch)[0];
      for (uint32_t f = 0; f < frames; ++f) {
        float& v = x[size_t(f) * n + ch];
        const float a = std::fabs(v);
        // A rising level follows the attack time, a falling one the release time.
        env = a > env ? att * env + (1 - att) * a : rel * env + (1 - rel) * a;
        const float over = gainToDb(env) - thr;
        // Makeup gain is added below the threshold as well, so quiet passages are raised too.
        v *= dbToGain((over > 0 ? -over * slope : 0.f) + makeup);
      }
      s.of(ch)[0] = env < 1e-25f ? 0.f : env;
    }
  }
};

class NoiseGate final : public Effect {
public:
  NoiseGate() : Effect(kBuiltinNoiseGate, "Noise gate")
  {
    addParameter(describe("Threshold", kAudioUnitParameterUnit_Decibels, -90, 0, -50));
    addParameter(describe("Attack time", kAudioUnitParameterUnit_Milliseconds, 0.1f, 100, 1, true));
    addParameter(
        describe("Release time", kAudioUnitParameterUnit_Milliseconds, 5, 2000, 100, true));
  }
  void process(Resources& r, float* x, uint32_t frames) override
  {
    auto& s = static_cast<ChannelState&>(r);
    // The threshold is converted once to a linear level, which spares a logarithm per sample.
    const float thr = dbToGain(param(0));
    const float att = timeCoeff(param(1), rate()), rel = timeCoeff(param(2), rate());
    const float detect = timeCoeff(5, rate());
    const uint32_t n = channels();
    for (uint32_t ch = 0; ch < n; ++ch) {
      float env = s.of(ch)[0], g = s.of(ch)[1];
      for (uint32_t f = 0; f < frames; ++f) {
        float& v = x[size_t(f) * n + ch];
        const float a = std::fabs(v);
        // The detector jumps up at once but decays over 5 ms, so the zero crossings of a wave do
        // not shut the gate.
        env = a > env ? a : detect * env + (1 - detect) * a;
        const bool open = env >= thr;
        // The gain glides towards 1 while open and towards 0 while closed, which avoids clicks.
        // After a reset it is 0, so the first sound fades in over the attack time.
        g = open ? att * g + (1 - att) : rel * g;
        v *= g;
      }
      s.of(ch)[0] = env < 1e-25f ? 0.f : env;
      s.of(ch)[1] = g < 1e-25f ? 0.f : g;
    }
  }
};

class Limiter final : public Effect {
public:
  Limiter() : Effect(kBuiltinLimiter, "Limiter")
  {
    addParameter(describe("Ceiling", kAudioUnitParameterUnit_Decibels, -24, 0, -1));
    addParameter(describe("Release time", kAudioUnitParameterUnit_Milliseconds, 1, 1000, 50, true));
  }
  void process(Resources& r, float* x, uint32_t frames) override
  {
    auto& s = static_cast<ChannelState&>(r);
    const float ceiling = dbToGain(param(0)), rel = timeCoeff(param(1), rate());
    const uint32_t n = channels();
    for (uint32_t ch = 0; ch < n; ++ch) {
      // The envelope rises at once with the signal, so no sample passes the ceiling.
      float env = s.of(ch)[0];
      for (uint32_t f = 0; f < frames; ++f) {
        float& v = x[size_t(f) * n + ch];
        // The envelope is never below the present sample, so scaling by ceiling / env cannot
        // exceed the ceiling. With -1 dB (0.891) a sample of 2.0 comes out as 0.891, and later
        // samples stay lowered while the envelope falls back.
        env = std::max(std::fabs(v), rel * env);
        if (env > ceiling)
          v *= ceiling / env;
      }
      s.of(ch)[0] = env < 1e-25f ? 0.f : env;
    }
  }
};

// Each call of the factory builds a new unit with its own parameters.
template <class T>
AudioUnitFactory make()
{
  return [] { return std::make_unique<T>(); };
}

} // namespace

const std::vector<BuiltinEffect>& builtinEffects()
{
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The names repeat those in the constructors and have to be changed together.
  static const std::vector<BuiltinEffect> list = {
      {kBuiltinGain, "Gain", make<Gain>()},
      {kBuiltinHighPass, "High-pass filter", make<HighPass>()},
      {kBuiltinLowPass, "Low-pass filter", make<LowPass>()},
      {kBuiltinParametricEQ, "Parametric EQ band", make<ParametricEQ>()},
      {kBuiltinDelay, "Delay", make<Delay>()},
      {kBuiltinCompressor, "Compressor", make<Compressor>()},
      {kBuiltinNoiseGate, "Noise gate", make<NoiseGate>()},
      {kBuiltinLimiter, "Limiter", make<Limiter>()},
  };
  return list;
}
