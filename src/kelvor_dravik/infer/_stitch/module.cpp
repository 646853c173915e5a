// kelvor_dravik.infer._stitch: the kernel of kelvor_dravik.infer.stitch.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kd/checked.h"
#include "kd/errors.h"
#include "stitch.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Inputs of another dtype or memory layout are converted to a dense row-major array of T, which is
// what lets the code below walk data() as one flat run.
template <class T>
using Arr = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The comparisons are negated so that NaN, for which every comparison is false, is refused as
// well. Zero passes unless `positive` is set.
void check_param(const char* name, double v, bool positive) {
  if (!(v >= 0) || (positive && !(v > 0)))
    kd::raise_value_error(std::string("stitch: ") + name + " must be " + (positive ? "positive" : "at least 0") +
                          ", got " + std::to_string(v));
}

// Validates the arguments, cuts the flat vertex array into per-fragment views, runs the kernel
// without the GIL and turns its lines into Python tuples. Bad input raises before the kernel
// starts.
py::list stitch_lines(const Arr<double>& xy, const Arr<int64_t>& counts, const Arr<int64_t>& categories,
                      const Arr<double>& scores, const Arr<bool>& cuts, const kd::stitch::Params& p) {
  check_param("dedupe_px", p.dedupe_px, true);
  // The kernel divides lengths by sample_px to get sample counts, so zero cannot be let through.
  check_param("sample_px", p.sample_px, true);
  check_param("join_px", p.join_px, false);
  check_param("bridge_px", p.bridge_px, false);
  check_param("simplify_px", p.simplify_px, false);
  check_param("min_overlap_px", p.min_overlap_px, false);
  // Up to 90 degrees the cosine the kernel compares direction products with does not go below
  // zero.
  if (!(p.max_angle_deg >= 0 && p.max_angle_deg <= 90))
    kd::raise_value_error("stitch: max_angle_deg must lie in [0, 90], got " + std::to_string(p.max_angle_deg));
  const py::ssize_t k = counts.size();
  // Each ndim test stands before the shape() calls that rely on it, since asking for an axis that
  // does not exist throws a different error.
  if (counts.ndim() != 1 || categories.ndim() != 1 || scores.ndim() != 1 || categories.size() != k ||
      scores.size() != k || cuts.ndim() != 2 || cuts.shape(0) != k || cuts.shape(1) != 2)
    kd::raise_value_error("stitch: counts, categories and scores must be k values and cuts k x 2");
  if (xy.ndim() != 2 || xy.shape(1) != 2) kd::raise_value_error("stitch: xy must be an n x 2 array");
  // Copies of everything read: the kernel runs without the GIL on data of its own.
  std::vector<double> pts(xy.data(), xy.data() + xy.size());
  std::vector<kd::stitch::Fragment> frags(static_cast<size_t>(k));
  int64_t off = 0;
  for (py::ssize_t i = 0; i < k; ++i) {
    const int64_t n = counts.data()[i];
    // The sum checks alone would miss this: counts 2, -1, 2 over 3 vertices give offsets 2, 1, 3,
    // all in range, yet -1 cast to size_t is huge.
    if (n < 0) kd::raise_value_error("stitch: a vertex count is negative");
    off = kd::checked_sum({off, n}, "stitch: the vertex count");
    if (off > static_cast<int64_t>(xy.shape(0)))
      kd::raise_value_error("stitch: the vertex counts exceed the " + std::to_string(xy.shape(0)) + " vertices given");
    auto& f = frags[static_cast<size_t>(i)];
    f.n = static_cast<size_t>(n);
    // off already includes this fragment, so its start is off - n: with counts 3 and 2, the second
    // has off = 5 and starts at vertex 3, which is pts[6]. The pointer borrows from pts, which
    // must be neither resized nor destroyed before the kernel returns.
    f.xy = pts.data() + 2 * (off - n);
    f.category = categories.data()[i];
    f.score = scores.data()[i];
    f.cut0 = cuts.data()[2 * i];
    f.cut1 = cuts.data()[2 * i + 1];
  }
  // Vertices left over mean that counts and xy do not belong together.
  if (off != static_cast<int64_t>(xy.shape(0)))
    kd::raise_value_error("stitch: the vertex counts sum to " + std::to_string(off) + ", not to the " +
                          std::to_string(xy.shape(0)) + " vertices given");
  std::vector<kd::stitch::Line> lines;
  {
    // No Python object may be touched in this scope. Its end takes the GIL back, also when the
    // kernel throws, before the list below is built.
    py::gil_scoped_release nogil;
    lines = kd::stitch::stitch(frags, p);
  }
  py::list out;
  // Lines come in ascending category order, not in the order of the fragments, because the kernel
  // works through its classes in a sorted map.
  for (const auto& l : lines) {
    py::object points = py::none();
    // A negative source marks a merged line, the only kind that carries its own points.
    if (l.source < 0) {
      Arr<double> a({static_cast<py::ssize_t>(l.xy.size() / 2), py::ssize_t(2)});
      std::copy(l.xy.begin(), l.xy.end(), a.mutable_data());
      points = std::move(a);
    }
    out.append(py::make_tuple(l.source < 0 ? py::object(py::none()) : py::object(py::int_(l.source)), points,
                              l.category, l.score, l.cut0, l.cut1, l.parts));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "The geometric kernel of fragment stitching: fragments resampled along their length, related by\n"
      "overlap (same-way samples within dedupe_px) and by ends continuing into ends (join_px, or\n"
      "bridge_px where one end is cut), and every group of related fragments merged into lines.";
  // The names after the lambda bind to its parameters by position, so both lists must keep the
  // same order. Seven of the parameters are plain doubles, and a swap would compile unnoticed.
  m.def(
      "stitch_lines",
      [](const Arr<double>& xy, const Arr<int64_t>& counts, const Arr<int64_t>& categories, const Arr<double>& scores,
         const Arr<bool>& cuts, double dedupe_px, double join_px, double bridge_px, double max_angle_deg,
         double sample_px, double simplify_px, double min_overlap_px) {
        kd::stitch::Params p;
        p.dedupe_px = dedupe_px;
        p.join_px = join_px;
        p.bridge_px = bridge_px;
        p.max_angle_deg = max_angle_deg;
        p.sample_px = sample_px;
        p.simplify_px = simplify_px;
        p.min_overlap_px = min_overlap_px;
        return stitch_lines(xy, counts, categories, scores, cuts, p);
      },
      "xy"_a, "counts"_a, "categories"_a, "scores"_a, "cuts"_a, py::kw_only(), "dedupe_px"_a, "join_px"_a,
      "bridge_px"_a, "max_angle_deg"_a, "sample_px"_a, "simplify_px"_a, "min_overlap_px"_a,
      "stitch_lines(xy, counts, categories, scores, cuts, *, dedupe_px, join_px, bridge_px, max_angle_deg,\n"
      "             sample_px, simplify_px, min_overlap_px) -> list\n\n"
      "xy: the fragments' vertices one after another (n x 2 float64), counts[i] of them for fragment i;\n"
      "categories, scores: one per fragment; cuts: k x 2 cut flags.  Returns one tuple per line\n"
      "(source, points, category, score, cut0, cut1, parts): source is the fragment index of a line\n"
      "that is one fragment unchanged (points None), otherwise None with the merged n x 2 points;\n"
      "score is the length-weighted mean of the merged fragments' scores.");
}
