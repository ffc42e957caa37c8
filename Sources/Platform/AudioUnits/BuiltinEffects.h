#pragma once
// The effects that come with Kestrova (manufacturer "Kstr"), in the order the effect menu
// lists them. Each processes every channel on its own.
#include <vector>

#include "AudioComponents.h"

struct BuiltinEffect {
  OSType subType;
  const char* name;
  AudioUnitFactory factory;
};
const std::vector<BuiltinEffect>& builtinEffects();

// Subtypes (stable: stored setups name effects by them).
inline constexpr OSType kBuiltinGain = fourcc("gain");
inline constexpr OSType kBuiltinHighPass = fourcc("hpas");
inline constexpr OSType kBuiltinLowPass = fourcc("lpas");
inline constexpr OSType kBuiltinParametricEQ = fourcc("pmeq");
inline constexpr OSType kBuiltinDelay = fourcc("dely");
inline constexpr OSType kBuiltinCompressor = fourcc("comp");
inline constexpr OSType kBuiltinNoiseGate = fourcc("gate");
inline constexpr OSType kBuiltinLimiter = fourcc("lmtr");
