#pragma once
// The frequency of a steady tone, measured from its rising zero crossings (interpolated
// between samples), for checks that a recording kept its pitch second by second.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kvtest {

// Hz over samples [from, from + count) of `x`, or 0 when fewer than three crossings.
// Crossings within 3 ms after a sample beyond `clickLevel` in magnitude are left out (the
// synthetic interface's whole-second clicks); the cycles between the first and last
// crossing kept are counted from the median period, so a crossing left out costs nothing.
inline double toneFrequency(const std::vector<float>& x, double rate, size_t from, size_t count,
                            float clickLevel = 0.7f)
{
  const size_t end = std::min(x.size(), from + count);
  const size_t skip = size_t(0.003 * rate) + 1;
  std::vector<double> times;
  size_t lastClick = size_t(-1);
  for (size_t i = std::max<size_t>(from, 1); i < end; ++i) {
    if (x[i] > clickLevel || x[i] < -clickLevel)
      lastClick = i;
    if (lastClick != size_t(-1) && i - lastClick < skip)
      continue;
    if (x[i - 1] < 0 && x[i] >= 0)
      times.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
  }
  if (times.size() < 3)
    return 0;
  std::vector<double> periods;
  for (size_t i = 1; i < times.size(); ++i)
    periods.push_back(times[i] - times[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
  const double period = periods[periods.size() / 2];
  const double spanSamples = times.back() - times.front();
  const double cycles = std::round(spanSamples / period);
  return cycles * rate / spanSamples;
}

// The tone's frequency in each whole second of `x` (clicks and the first and last 50 ms of
// each second left out).
inline std::vector<double> toneFrequencyPerSecond(const std::vector<float>& x, double rate)
{
  std::vector<double> out;
  const size_t second = size_t(rate), margin = size_t(0.05 * rate);
  for (size_t s = 0; (s + 1) * second <= x.size(); ++s)
    out.push_back(toneFrequency(x, rate, s * second + margin, second - 2 * margin));
  return out;
}

} // namespace kvtest
