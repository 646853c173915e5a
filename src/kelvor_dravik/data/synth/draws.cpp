#include "draws.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyobj.h"

#include "kd/npy_bitgen.h"

extern "C" {
// NumPy's distribution functions (libnpyrandom), the ones Generator uses.
double random_uniform(bitgen_t* bitgen_state, double lower, double range);
double random_normal(bitgen_t* bitgen_state, double loc, double scale);
double random_standard_normal(bitgen_t* bitgen_state);
void random_bounded_uint64_fill(bitgen_t* bitgen_state, uint64_t off, uint64_t rng, intptr_t cnt, bool use_masked,
                                uint64_t* out);
}

namespace kd {
namespace synth {

namespace {
bitgen_t* as_bitgen(void* p) { return static_cast<bitgen_t*>(p); }

// ---------------------------------------------------------------- fast normals
//
// rng.normal fills its array one random_standard_normal() at a time, every
// raw draw an indirect call into the bit generator.  For the PCG64 bit
// generator this loop runs inline instead: the PCG64 step on the generator's
// own state, and the ziggurat's fast path with NumPy's tables (read back from
// NumPy's own function at start-up); the rare slow path is NumPy's own code,
// fed the raw draw already taken.  Both are checked against NumPy once per
// process and left unused when they disagree.

struct Pcg128 {
  unsigned __int128 state, inc;
};
// NumPy's pcg64_state: the PCG state, then the buffered half draw.
struct Pcg64State {
  Pcg128* pcg;
  int has_uint32;
  uint32_t uinteger;
};

constexpr unsigned __int128 kPcgMult =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

// The XSL-RR output of a PCG64 state.
inline uint64_t pcg64_output(unsigned __int128 state) {
  const uint64_t x = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
  const unsigned rot = static_cast<unsigned>(state >> 122);
  return (x >> rot) | (x << ((64u - rot) & 63u));
}

inline uint64_t pcg64_next(Pcg128* r) {
  r->state = r->state * kPcgMult + r->inc;
  return pcg64_output(r->state);
}

// The state `delta` steps on (the LCG's jump ahead by squaring).
void pcg64_advance(Pcg128* r, uint64_t delta) {
  unsigned __int128 acc_mult = 1, acc_plus = 0, cur_mult = kPcgMult, cur_plus = r->inc;
  while (delta) {
    if (delta & 1) {
      acc_mult *= cur_mult;
      acc_plus = acc_plus * cur_mult + cur_plus;
    }
    cur_plus = (cur_mult + 1) * cur_plus;
    cur_mult *= cur_mult;
    delta >>= 1;
  }
  r->state = acc_mult * r->state + acc_plus;
}

// The raw draws of a PCG64 from `start`, generated ahead in four interleaved
// runs (each its own dependency chain) and handed out in stream order.
class RawStream {
 public:
  RawStream(const Pcg128& start, size_t expected) : start_(start), tail_(start) {
    constexpr size_t kRuns = 4;
    const size_t run = (expected + kRuns - 1) / kRuns;
    buf_.resize(run * kRuns);
    unsigned __int128 st[kRuns];
    Pcg128 at = start;
    for (size_t j = 0; j < kRuns; ++j) {
      st[j] = at.state;
      pcg64_advance(&at, run);
    }
    tail_ = at;  // the state after the last value generated
    const unsigned __int128 inc = start.inc;
    uint64_t* out = buf_.data();
    for (size_t i = 0; i < run; ++i) {
      for (size_t j = 0; j < kRuns; ++j) {
        st[j] = st[j] * kPcgMult + inc;
        out[j * run + i] = pcg64_output(st[j]);
      }
    }
  }
  uint64_t next() {
    if (__builtin_expect(pos_ == buf_.size(), 0)) buf_.push_back(pcg64_next(&tail_));
    return buf_[pos_++];
  }
  void unread() { --pos_; }
  // The generator's state after the values handed out.
  unsigned __int128 state_after() const {
    Pcg128 r = start_;
    pcg64_advance(&r, pos_);
    return r.state;
  }

 private:
  Pcg128 start_, tail_;
  std::vector<uint64_t> buf_;
  size_t pos_ = 0;
};

// Fast-path tables of the ziggurat: x = rabs * wi[idx] whenever rabs < ki[idx].
struct Ziggurat {
  uint64_t ki[256];
  double wi[256];
  bool ok = false;
};

// A bit generator that answers the probes below.
struct Probe {
  uint64_t first = 0;
  int calls64 = 0, calls_double = 0;
};
uint64_t probe_u64(void* st) {
  auto* p = static_cast<Probe*>(st);
  return ++p->calls64 == 1 ? p->first : 0ULL;  // then x = 0 from the base strip
}
uint32_t probe_u32(void* st) { return static_cast<uint32_t>(probe_u64(st)); }
double probe_double(void* st) {
  ++static_cast<Probe*>(st)->calls_double;
  return 0.5;
}
uint64_t probe_raw(void* st) { return probe_u64(st); }

// random_standard_normal for the raw draw of (rabs, sign, idx); `fast` tells
// whether it returned from its first draw alone.
double probe(uint64_t rabs, int sign, int idx, bool* fast) {
  Probe p;
  p.first = (rabs << 9) | (static_cast<uint64_t>(sign) << 8) | static_cast<uint64_t>(idx);
  bitgen_t bg{&p, probe_u64, probe_u32, probe_double, probe_raw};
  const double x = random_standard_normal(&bg);
  *fast = p.calls64 == 1 && p.calls_double == 0;
  return x;
}

const Ziggurat& ziggurat() {
  static const Ziggurat z = [] {
    Ziggurat t;
    const uint64_t top = 1ULL << 52;
    for (int idx = 0; idx < 256; ++idx) {
      bool fast;
      // Smallest rabs that leaves the fast path.
      uint64_t lo = 0, hi = top;
      probe(0, 0, idx, &fast);
      if (!fast) {  // a strip that always takes the slow path
        t.ki[idx] = 0;
        t.wi[idx] = 0.0;
        continue;
      }
      while (lo + 1 < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        probe(mid, 0, idx, &fast);
        (fast ? lo : hi) = mid;
      }
      t.ki[idx] = hi;  // rabs <= lo is fast, rabs >= hi is not (or hi == 2^52)
      if (t.ki[idx] < 2) {  // only rabs 0, giving 0 whatever the width
        t.wi[idx] = 0.0;
        continue;
      }
      t.wi[idx] = probe(1, 0, idx, &fast);
      if (!fast) return t;
    }
    // Spot checks of both signs across the range.
    for (int idx = 0; idx < 256; idx += 5) {
      if (t.ki[idx] < 2) continue;
      for (uint64_t rabs : {uint64_t(1), t.ki[idx] / 3, t.ki[idx] - 1}) {
        for (int sign = 0; sign < 2; ++sign) {
          bool fast;
          const double x = probe(rabs, sign, idx, &fast);
          double y = static_cast<double>(rabs) * t.wi[idx];
          if (sign) y = -y;
          if (!fast || x != y) return t;
        }
      }
    }
    t.ok = true;
    return t;
  }();
  return z;
}

// The slow path: NumPy's own function, drawing from the stream (its first
// raw draw is the one the fast path already looked at, put back).
struct Replay {
  RawStream* raw;
  Pcg64State* real;
};
uint64_t replay_u64(void* st) { return static_cast<Replay*>(st)->raw->next(); }
uint32_t replay_u32(void* st) {
  // PCG64's 32-bit draws: halves of one 64-bit draw, the upper one kept.
  auto* r = static_cast<Replay*>(st);
  if (r->real->has_uint32) {
    r->real->has_uint32 = 0;
    return r->real->uinteger;
  }
  const uint64_t v = r->raw->next();
  r->real->has_uint32 = 1;
  r->real->uinteger = static_cast<uint32_t>(v >> 32);
  return static_cast<uint32_t>(v & 0xffffffffULL);
}
double replay_double(void* st) {
  return static_cast<double>(static_cast<Replay*>(st)->raw->next() >> 11) * (1.0 / 9007199254740992.0);
}
uint64_t replay_raw(void* st) { return replay_u64(st); }

__attribute__((noinline)) double slow_normal(RawStream& raw, Pcg64State* real) {
  raw.unread();
  Replay rp{&raw, real};
  bitgen_t bg{&rp, replay_u64, replay_u32, replay_double, replay_raw};
  return random_standard_normal(&bg);
}

inline double standard_normal_from(RawStream& raw, const Ziggurat& z, Pcg64State* real) {
  const uint64_t r = raw.next();
  const int idx = static_cast<int>(r & 0xff);
  const uint64_t rest = r >> 8;
  const uint64_t rabs = (rest >> 1) & 0x000fffffffffffffULL;
  if (__builtin_expect(rabs < z.ki[idx], 1)) {
    // rabs < 2^52: the signed conversion is exact and a single instruction
    // and the sign set without a branch (it is a coin toss): -x flips the
    // sign bit, for zero as well
    const double x = static_cast<double>(static_cast<int64_t>(rabs)) * z.wi[idx];
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= (rest & 1) << 63;
    double signed_x;
    std::memcpy(&signed_x, &bits, sizeof bits);
    return signed_x;
  }
  return slow_normal(raw, real);
}

// n float32 values of normal(0, scale) from the PCG64 state `st`, which is
// advanced past every raw draw used.
void fast_normals(Pcg64State* st, double scale, float* out, size_t n, const Ziggurat& z) {
  RawStream raw(*st->pcg, n + n / 64 + 64);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.0 + scale * standard_normal_from(raw, z, st));
  st->pcg->state = raw.state_after();
}

// Whether `bg` is a PCG64 whose steps the inline loop reproduces, checked
// once against a scratch PCG64.
bool pcg64_inline_ok() {
  static const bool ok = [] {
    try {
      py::object pcg = import_attr("numpy.random", "PCG64");
      py::object a = pcg(20240601), b = pcg(20240601);
      py::object ca = a.attr("capsule"), cb = b.attr("capsule");
      auto* ba = static_cast<bitgen_t*>(PyCapsule_GetPointer(ca.ptr(), "BitGenerator"));
      auto* bb = static_cast<bitgen_t*>(PyCapsule_GetPointer(cb.ptr(), "BitGenerator"));
      if (!ba || !bb) {
        PyErr_Clear();
        return false;
      }
      Pcg128* rb = static_cast<Pcg64State*>(bb->state)->pcg;
      for (int i = 0; i < 1000; ++i)
        if (ba->next_uint64(ba->state) != pcg64_next(rb)) return false;
      if (!rich_compare(a.attr("state"), b.attr("state"), Py_EQ)) return false;
      // The generated-ahead normals against NumPy's own, value by value.
      const Ziggurat& z = ziggurat();
      if (!z.ok) return true;
      const size_t n = 20011;
      std::vector<float> fast(n);
      fast_normals(static_cast<Pcg64State*>(bb->state), 3.5, fast.data(), n, z);
      for (size_t i = 0; i < n; ++i)
        if (fast[i] != static_cast<float>(random_normal(ba, 0.0, 3.5))) return false;
      return rich_compare(a.attr("state"), b.attr("state"), Py_EQ);
    } catch (py::error_already_set&) {
      PyErr_Clear();
      return false;
    }
  }();
  return ok;
}

// The bounds check of Generator.integers (endpoint excluded).
void check_bounds(int64_t low, int64_t high) {
  if (low >= high) raise_value_error("low >= high");
}

void check_range(double low, double high) {
  if (!std::isfinite(high - low)) raise(PyExc_OverflowError, "high - low range exceeds valid bounds");
}
}  // namespace

Draws::Draws(py::handle rng) : rng_(rng) {
  // Only NumPy's own Generator class is driven natively: a subclass may
  // override the drawing methods.
  static py::handle gen_type = import_attr("numpy.random", "Generator").release();
  if (Py_TYPE(rng.ptr()) != reinterpret_cast<PyTypeObject*>(gen_type.ptr())) return;
  py::object bg = rng.attr("bit_generator");
  py::object cap = bg.attr("capsule");
  void* p = PyCapsule_GetPointer(cap.ptr(), "BitGenerator");
  if (!p) {
    PyErr_Clear();
    return;
  }
  py::object lock = bg.attr("lock");
  acquire_ = lock.attr("acquire");
  release_ = lock.attr("release");
  bit_generator_ = bg;
  capsule_ = std::move(cap);
  bitgen_ = p;
  static py::handle pcg_type = import_attr("numpy.random", "PCG64").release();
  pcg64_ = Py_TYPE(bg.ptr()) == reinterpret_cast<PyTypeObject*>(pcg_type.ptr()) && pcg64_inline_ok();
}

Draws::Locked::Locked(const Draws& d) : d_(d) { d_.acquire_(); }

Draws::Locked::~Locked() {
  // Runs during unwinding too: keep a pending exception, drop release()'s own.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallNoArgs(d_.release_.ptr());
  if (r) Py_DECREF(r);
  else PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

int64_t Draws::integers(int64_t low, int64_t high) {
  int64_t v;
  integers(low, high, &v, 1);
  return v;
}

void Draws::integers(int64_t low, int64_t high, int64_t* out, size_t n) {
  if (!bitgen_) {
    py::object r = n == 1 ? rng_.attr("integers")(low, high) : rng_.attr("integers")(low, high, n);
    if (n == 1) {
      out[0] = to_int64(r);
      return;
    }
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> a(r);
    if (static_cast<size_t>(a.size()) != n) raise_value_error("integers: the generator returned the wrong count");
    for (size_t i = 0; i < n; ++i) out[i] = a.data()[i];
    return;
  }
  check_bounds(low, high);
  const uint64_t rng = static_cast<uint64_t>(high - 1) - static_cast<uint64_t>(low);
  std::vector<uint64_t> tmp(n);
  Locked hold(*this);
  random_bounded_uint64_fill(as_bitgen(bitgen_), static_cast<uint64_t>(low), rng, static_cast<intptr_t>(n), false,
                             tmp.data());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(tmp[i]);
}

double Draws::uniform(double low, double high) {
  if (!bitgen_) return to_float(rng_.attr("uniform")(low, high));
  check_range(low, high);
  Locked hold(*this);
  return random_uniform(as_bitgen(bitgen_), low, high - low);
}

void Draws::uniform(double low, double high, double* out, size_t n) {
  if (!bitgen_) {
    py::array_t<double, py::array::c_style | py::array::forcecast> a(rng_.attr("uniform")(low, high, n));
    if (static_cast<size_t>(a.size()) != n) raise_value_error("uniform: the generator returned the wrong count");
    for (size_t i = 0; i < n; ++i) out[i] = a.data()[i];
    return;
  }
  check_range(low, high);
  const double range = high - low;
  bitgen_t* bg = as_bitgen(bitgen_);
  Locked hold(*this);
  for (size_t i = 0; i < n; ++i) out[i] = random_uniform(bg, low, range);
}

void Draws::normal_f32(double scale, float* out, size_t n) {
  if (!bitgen_) {
    py::array_t<double, py::array::c_style | py::array::forcecast> a(
        rng_.attr("normal")(0.0, scale, py::make_tuple(n)));
    if (static_cast<size_t>(a.size()) != n) raise_value_error("normal: the generator returned the wrong count");
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(a.data()[i]);
    return;
  }
  if (std::signbit(scale) && !std::isnan(scale)) raise_value_error("scale < 0");
  bitgen_t* bg = as_bitgen(bitgen_);
  const Ziggurat& z = ziggurat();
  Locked hold(*this);
  if (pcg64_ && z.ok) {
    fast_normals(static_cast<Pcg64State*>(bg->state), scale, out, n, z);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(random_normal(bg, 0.0, scale));
}

}  // namespace synth
}  // namespace kd
