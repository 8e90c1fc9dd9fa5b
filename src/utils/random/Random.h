#pragma once

// Portable random draws over the standard engines.
//
// The standard fixes std::mt19937's output but not the algorithms of the
// distributions or of std::shuffle, and libstdc++ draws differently from
// libc++. Saved hash tables, shuffles and sampled positions must come out the
// same on every platform, so these helpers reproduce libc++'s algorithms
// exactly; never call the standard distributions directly.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/ParallelLoop.h"

namespace kestrin::random {

namespace detail {

// Concatenates the low bits of as many engine draws as needed into w bits,
// rejecting draws that would bias the result.
template <class Engine, class UInt>
class IndependentBits {
  using EngineResult = typename Engine::result_type;
  using Working = std::conditional_t<sizeof(EngineResult) <= sizeof(UInt), UInt, EngineResult>;

  static constexpr Working kRange = Working(Engine::max() - Engine::min()) + Working(1);
  static constexpr size_t kWorkingDigits = std::numeric_limits<Working>::digits;
  static constexpr size_t kEngineDigits = std::numeric_limits<EngineResult>::digits;
  static constexpr size_t kBitsPerDraw =
      kRange == 0 ? kWorkingDigits : size_t(std::bit_width(kRange)) - 1;

 public:
  IndependentBits(Engine& engine, size_t w) : _engine(engine), _w(w) {
    _n = _w / kBitsPerDraw + (_w % kBitsPerDraw != 0);
    _w0 = _w / _n;
    _y0 = limitFor(_w0);
    if (kRange - _y0 > _y0 / _n) {
      ++_n;
      _w0 = _w / _n;
      _y0 = limitFor(_w0);
    }
    _n0 = _n - _w % _n;
    _y1 = _w0 < kWorkingDigits - 1 ? (kRange >> (_w0 + 1)) << (_w0 + 1) : 0;
    _mask0 = _w0 > 0 ? EngineResult(~EngineResult(0)) >> (kEngineDigits - _w0) : EngineResult(0);
    _mask1 = _w0 < kEngineDigits - 1 ? EngineResult(~EngineResult(0)) >> (kEngineDigits - (_w0 + 1))
                                     : EngineResult(~EngineResult(0));
  }

  UInt operator()() {
    if constexpr (kRange == 0) {
      return static_cast<UInt>(_engine() & _mask0);
    } else {
      constexpr size_t kResultDigits = std::numeric_limits<UInt>::digits;
      UInt s = 0;
      for (size_t k = 0; k < _n0; ++k) {
        EngineResult u;
        do {
          u = _engine() - Engine::min();
        } while (u >= _y0);
        s = _w0 < kResultDigits ? UInt(s << _w0) : UInt(0);
        s += u & _mask0;
      }
      for (size_t k = _n0; k < _n; ++k) {
        EngineResult u;
        do {
          u = _engine() - Engine::min();
        } while (u >= _y1);
        s = _w0 < kResultDigits - 1 ? UInt(s << (_w0 + 1)) : UInt(0);
        s += u & _mask1;
      }
      return s;
    }
  }

 private:
  static Working limitFor(size_t w0) {
    if (kRange == 0) {
      return kRange;
    }
    return w0 < kWorkingDigits ? (kRange >> w0) << w0 : 0;
  }

  Engine& _engine;
  size_t _w;
  size_t _w0 = 0;
  size_t _n = 0;
  size_t _n0 = 0;
  Working _y0 = 0;
  Working _y1 = 0;
  EngineResult _mask0 = 0;
  EngineResult _mask1 = 0;
};

}  // namespace detail

// A uniform integer in [a, b]: the low w bits of a draw, w being the bit
// length of b − a, redrawn until in range.
template <class T, class Engine>
T uniformInt(Engine& engine, T a, T b) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using UInt = std::conditional_t<sizeof(T) <= sizeof(uint32_t), uint32_t, std::make_unsigned_t<T>>;
  constexpr size_t kDigits = std::numeric_limits<UInt>::digits;
  using Bits = detail::IndependentBits<Engine, UInt>;

  const UInt range = UInt(b) - UInt(a) + UInt(1);
  if (range == 1) {
    return a;
  }
  if (range == 0) {
    return static_cast<T>(Bits(engine, kDigits)());
  }
  size_t w = kDigits - std::countl_zero(range) - 1;
  if ((range & (std::numeric_limits<UInt>::max() >> (kDigits - w))) != 0) {
    ++w;
  }
  Bits bits(engine, w);
  UInt u;
  do {
    u = bits();
  } while (u >= range);
  return static_cast<T>(u + UInt(a));
}

// Front-to-back Fisher–Yates: position p swaps with p + j, j uniform in
// [0, remaining − 1].
template <class Iter, class Engine>
void shuffle(Iter first, Iter last, Engine& engine) {
  using Diff = typename std::iterator_traits<Iter>::difference_type;
  Diff d = last - first;
  if (d <= 1) {
    return;
  }
  for (--last, --d; first < last; ++first, --d) {
    Diff j = uniformInt<std::ptrdiff_t>(engine, 0, d);
    if (j != Diff(0)) {
      std::iter_swap(first, first + j);
    }
  }
}

// Selection sampling: copies `n` items of the range (all of them when it
// holds fewer) to `out`, in range order, in one walk. With `left` items not
// yet visited and `need` still to take, the current item is taken when a
// uniform draw from [0, left − 1] falls below `need`, so every subset of n
// items is equally likely. `Int`, the type of the draws, fixes which engine
// outputs they consume.
template <class Int, std::ranges::sized_range Range, class Out, class Engine>
Out sample(const Range& range, Int n, Out out, Engine& engine) {
  static_assert(std::is_unsigned_v<Int>);
  auto left = static_cast<Int>(std::ranges::size(range));
  Int need = std::min(n, left);
  for (auto item = std::ranges::begin(range); need > 0; ++item, --left) {
    if (uniformInt<Int>(engine, 0, left - 1) < need) {
      *out++ = *item;
      --need;
    }
  }
  return out;
}

// A real in [0, 1) built from enough draws to fill the mantissa.
template <class Real, class Engine>
Real generateCanonical(Engine& engine) {
  constexpr size_t kBits = std::numeric_limits<Real>::digits;
  constexpr uint64_t kRange = uint64_t(Engine::max() - Engine::min()) + uint64_t(1);
  constexpr size_t kLogRange = kRange == 0 ? 64 : size_t(std::bit_width(kRange)) - 1;
  constexpr size_t kDraws = kBits / kLogRange + (kBits % kLogRange != 0);

  const Real range = static_cast<Real>(Engine::max() - Engine::min()) + Real(1);
  Real base = range;
  Real sum = engine() - Engine::min();
  for (size_t i = 1; i < kDraws; ++i, base *= range) {
    sum += (engine() - Engine::min()) * base;
  }
  return sum / base;
}

template <class Real, class Engine>
Real uniformReal(Engine& engine, Real a, Real b) {
  return (b - a) * generateCanonical<Real>(engine) + a;
}

template <class Engine>
bool bernoulli(Engine& engine, double p) {
  return uniformReal<double>(engine, 0.0, 1.0) < p;
}

// Marsaglia's polar method; each accepted pair yields two draws, the second
// kept for the next call, so one distribution object must be reused.
template <class Real>
class NormalDistribution {
 public:
  NormalDistribution(Real mean, Real stddev) : _mean(mean), _stddev(stddev) {}

  template <class Engine>
  Real operator()(Engine& engine) {
    Real draw;
    if (_has_spare) {
      _has_spare = false;
      draw = _spare;
    } else {
      Real u, v, s;
      do {
        u = uniformReal<Real>(engine, -1, 1);
        v = uniformReal<Real>(engine, -1, 1);
        s = u * u + v * v;
      } while (s > 1 || s == 0);
      Real factor = std::sqrt(-2 * std::log(s) / s);
      _spare = v * factor;
      _has_spare = true;
      draw = u * factor;
    }
    return draw * _stddev + _mean;
  }

  // `n` draws into `out`, those n calls would give (the spare included), for
  // arrays of millions: the engine's draws and the rejections run in order,
  // and the logarithm, division and square root of each accepted pair, a
  // block at a time, on the OpenMP pool.
  // The bytes `fill` of `n` draws allocates for its working blocks.
  static constexpr uint64_t fillBytes(uint64_t n) {
    return 3 * std::min<uint64_t>(kPairsPerBlock, n / 2) * sizeof(Real);
  }

  template <class Engine>
  void fill(Engine& engine, Real* out, size_t n) {
    size_t k = 0;
    if (_has_spare && n > 0) {
      _has_spare = false;
      out[k++] = _spare * _stddev + _mean;
    }
    std::vector<Real> u, v, s;
    while (n - k >= 2) {
      const size_t pairs = std::min(kPairsPerBlock, (n - k) / 2);
      u.resize(pairs);
      v.resize(pairs);
      s.resize(pairs);
      for (size_t p = 0; p < pairs; p++) {
        do {
          u[p] = uniformReal<Real>(engine, -1, 1);
          v[p] = uniformReal<Real>(engine, -1, 1);
          s[p] = u[p] * u[p] + v[p] * v[p];
        } while (s[p] > 1 || s[p] == 0);
      }
      Real* block = out + k;
      const size_t chunks = (pairs + kPairsPerChunk - 1) / kPairsPerChunk;
      parallel::forEach(chunks, [&](size_t chunk) {
        const size_t end = std::min(pairs, (chunk + 1) * kPairsPerChunk);
        for (size_t p = chunk * kPairsPerChunk; p < end; p++) {
          Real factor = std::sqrt(-2 * std::log(s[p]) / s[p]);
          block[2 * p] = u[p] * factor * _stddev + _mean;
          block[2 * p + 1] = v[p] * factor * _stddev + _mean;
        }
      });
      k += 2 * pairs;
    }
    if (k < n) {
      out[k] = (*this)(engine);
    }
  }

 private:
  // A block's draws stay in a core's cache; chunks of it go to the threads.
  static constexpr size_t kPairsPerBlock = size_t{1} << 16;
  static constexpr size_t kPairsPerChunk = size_t{1} << 12;

  Real _mean;
  Real _stddev;
  Real _spare = 0;
  bool _has_spare = false;
};

// Draws index i with probability weights[i] / sum(weights).
template <class Int = int>
class DiscreteDistribution {
 public:
  explicit DiscreteDistribution(const std::vector<double>& weights) {
    if (weights.size() <= 1) {
      return;
    }
    double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::vector<double> normalised(weights.size());
    for (size_t i = 0; i < weights.size(); i++) {
      normalised[i] = weights[i] / sum;
    }
    _cumulative.resize(weights.size() - 1);
    std::partial_sum(normalised.begin(), normalised.end() - 1, _cumulative.begin());
  }

  template <class Engine>
  Int operator()(Engine& engine) const {
    double u = uniformReal<double>(engine, 0.0, 1.0);
    return static_cast<Int>(std::upper_bound(_cumulative.begin(), _cumulative.end(), u) -
                            _cumulative.begin());
  }

 private:
  std::vector<double> _cumulative;
};

}  // namespace kestrin::random
