// kelvor_dravik.data.splits: grouping keys, the leakage-free group-stratified
// split of an annotation document and the split writer.
//
// The user's grouping expression runs on the interpreter's own `re`, compiled
// once per call at its first use.  The random draws go through the generator
// that np.random.default_rng gives at the call: its shuffle is called once,
// and for NumPy's own Generator class every tie-break draw reads its bit
// generator through the C interface exactly as Generator.choice would
// (assign.cpp), so a seed gives the split the plain Python version gives; any
// other generator has its choice method called.  Files are written through
// kd/pyio.h.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "assign.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/gcpause.h"
#include "kd/npy_bitgen.h"
#include "kd/pyio.h"
#include "kd/pyjson.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "keys.h"

namespace py = pybind11;
using kd::splits::Span;

namespace {

struct State {
  kd::ModuleNamespace ns;  // the module's globals (np is read at each call)
  py::object strategies;   // ("group", "spatial", "random")
  py::object re_compile;   // re.compile
  py::object generator;    // numpy.random.Generator
  py::object path_type;    // pathlib.Path
  py::object s_group, s_spatial, s_random;
};
State& state() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

py::list list_of(py::handle seq) { return py::reinterpret_steal<py::list>(kd::steal(PySequence_List(seq.ptr())).release()); }

[[noreturn]] void raise_value_error_obj(py::object msg) {
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  kd::raise_pending();
}

// ------------------------------------------------------------------ keys

template <class F>
auto with_text(PyObject* s, F&& f) {
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return f(PyUnicode_1BYTE_DATA(s));
    case PyUnicode_2BYTE_KIND: return f(PyUnicode_2BYTE_DATA(s));
    default: return f(PyUnicode_4BYTE_DATA(s));
  }
}

bool unicode_decimal(uint32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }

py::object substr(PyObject* s, Span sp) { return kd::steal(PyUnicode_Substring(s, sp.begin, sp.end)); }

// The user expression: compiled with `re` at its first use, then kept.
struct UserRegex {
  py::object source;
  bool active = false;
  py::object search;
  Py_ssize_t groups = 0;

  explicit UserRegex(py::object src) : source(std::move(src)) { active = !source.is_none() && kd::truth(source); }
  void compile() {
    py::object pat = state().re_compile(source);
    search = kd::attr(pat, "search");
    groups = static_cast<Py_ssize_t>(kd::to_int64(kd::attr(pat, "groups")));
  }
};

py::object heuristic_key(py::handle file_name, UserRegex& rx) {
  PyObject* s = file_name.ptr();
  if (!PyUnicode_Check(s))
    kd::raise_type_error(std::string("_heuristic_key: file_name must be a text, got ") + Py_TYPE(s)->tp_name);
  if (PyUnicode_READY(s) < 0) kd::raise_pending();
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  const Span base = with_text(s, [&](auto p) { return kd::splits::base_name(p, n); });
  if (rx.active) {
    if (!rx.search) rx.compile();
    py::object path = kd::steal(PyUnicode_Replace(s, py::str("\\").ptr(), py::str("/").ptr(), -1));
    py::object m = rx.search(path);
    if (!m.is_none()) {
      if (rx.groups == 0) return kd::attr(m, "group")(0);
      py::object g = kd::attr(m, "group")(1);
      if (!g.is_none()) return g;  // a group left out of the match gives no key: the rules below decide
    }
  }
  Span sp;
  if (with_text(s, [&](auto p) { return kd::splits::export_prefix(p, base, &sp); })) return substr(s, sp);
  if (with_text(s, [&](auto p) { return kd::splits::find_date(p, n, unicode_decimal, &sp); })) return substr(s, sp);
  return substr(s, with_text(s, [&](auto p) { return kd::splits::stem(p, base); }));
}

enum class Strategy { group, spatial, random };

Strategy resolve_strategy(py::handle strategy) {
  const State& st = state();
  if (!kd::contains(st.strategies, strategy))
    raise_value_error_obj(kd::steal(
        PyUnicode_FromFormat("strategy must be one of %R, got %R", st.strategies.ptr(), strategy.ptr())));
  if (kd::rich_compare(strategy, st.s_random, Py_EQ)) return Strategy::random;
  if (kd::rich_compare(strategy, st.s_spatial, Py_EQ)) return Strategy::spatial;
  return Strategy::group;
}

py::object group_key(py::handle img, Strategy strategy, py::handle block, UserRegex& rx) {
  if (strategy == Strategy::random) return kd::steal(PyObject_Str(kd::attr(img, "id").ptr()));
  if (strategy == Strategy::spatial) {
    py::object parent = kd::attr(img, "parent");
    if (kd::truth(parent)) {
      py::int_ zero(0);
      py::object x0 = kd::to_int(kd::get_or(parent, "x0", zero));
      py::object y0 = kd::to_int(kd::get_or(parent, "y0", zero));
      py::object b = kd::to_int(block);
      py::int_ one(1);
      if (kd::rich_compare(b, one, Py_LT)) b = one;
      py::object bx = kd::steal(PyNumber_FloorDivide(x0.ptr(), b.ptr()));
      py::object by = kd::steal(PyNumber_FloorDivide(y0.ptr(), b.ptr()));
      py::object image = kd::get_or(parent, "image", py::str(""));
      return kd::steal(PyUnicode_FromFormat("%S/blk_%S_%S", image.ptr(), bx.ptr(), by.ptr()));
    }
  }
  py::object group = kd::attr(img, "group");
  if (kd::truth(group)) return kd::steal(PyObject_Str(group.ptr()));
  return heuristic_key(kd::attr(img, "file_name"), rx);
}

// ------------------------------------------------------------------ _deficit, _cid

py::object py_deficit(py::object split, py::object cur, py::object total, py::object target) {
  py::str per_class("per_class"), images("images");
  py::object t = kd::getitem(target, split);
  py::object running = kd::getitem(cur, split);
  py::object run_pc = kd::getitem(running, per_class);
  py::object d = py::float_(0.0);
  py::int_ zero(0);
  py::object items = kd::attr(kd::getitem(total, per_class), "items")();
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object c = kv[0], tot = kv[1];
    if (!kd::rich_compare(tot, zero, Py_GT)) continue;
    py::object n = kd::get_or(run_pc, c.ptr(), zero);
    py::object q = kd::steal(PyNumber_TrueDivide(n.ptr(), tot.ptr()));
    py::object term = kd::steal(PyNumber_Subtract(t.ptr(), q.ptr()));
    d = kd::steal(PyNumber_Add(d.ptr(), term.ptr()));
  }
  py::object ti = kd::getitem(total, images);
  if (kd::rich_compare(ti, zero, Py_GT)) {
    py::object q = kd::steal(PyNumber_TrueDivide(kd::getitem(running, images).ptr(), ti.ptr()));
    py::object term = kd::steal(PyNumber_Subtract(t.ptr(), q.ptr()));
    d = kd::steal(PyNumber_Add(d.ptr(), term.ptr()));
  }
  return py::float_(kd::to_float(d));
}

py::object cid_of(py::handle doc, py::handle name) {
  for (py::handle rec : list_of(kd::attr(doc, "categories"))) {
    py::object text = kd::to_str(kd::getitem(rec, py::str("name")));
    if (kd::rich_compare(text, name, Py_EQ)) return kd::to_int(kd::getitem(rec, py::str("id")));
  }
  return py::int_(-1);
}

// ------------------------------------------------------------------ split_doc

// The position of `key` in `index` (a dict of key -> position, insertion
// ordered); a new key gets `next`, and `added` tells.
size_t index_of(py::dict& index, py::handle key, size_t next, bool* added) {
  PyObject* found = PyDict_GetItemWithError(index.ptr(), key.ptr());
  *added = !found;
  if (found) return PyLong_AsSize_t(found);
  if (PyErr_Occurred()) kd::raise_pending();
  if (PyDict_SetItem(index.ptr(), key.ptr(), py::int_(next).ptr()) < 0) kd::raise_pending();
  return next;
}

py::object fraction_text(py::handle v) { return kd::steal(PyObject_Format(v.ptr(), py::str("").ptr())); }

py::tuple split_doc(py::object doc, py::object strategy, py::object val_frac, py::object test_frac, py::object block,
                    py::object seed, py::object regex, py::object val_groups) {
  const State& st = state();
  // 1. fractions
  py::float_ f0(0.0), f1(1.0);
  const bool ok = kd::rich_compare(f0, val_frac, Py_LE) && kd::rich_compare(val_frac, f1, Py_LT) &&
                  kd::rich_compare(f0, test_frac, Py_LE) && kd::rich_compare(test_frac, f1, Py_LT) &&
                  kd::rich_compare(kd::steal(PyNumber_Add(val_frac.ptr(), test_frac.ptr())), f1, Py_LT);
  if (!ok)
    raise_value_error_obj(kd::steal(PyUnicode_FromFormat("invalid fractions val=%U test=%U",
                                                         fraction_text(val_frac).ptr(),
                                                         fraction_text(test_frac).ptr())));
  // 2. splits and targets
  const bool has_test = kd::rich_compare(test_frac, py::int_(0), Py_GT);
  std::vector<py::str> names{py::str("train"), py::str("val")};
  if (has_test) names.emplace_back("test");
  const size_t S = names.size();
  const double t_train =
      kd::to_float(kd::steal(PyNumber_Subtract(kd::steal(PyNumber_Subtract(f1.ptr(), val_frac.ptr())).ptr(),
                                               test_frac.ptr())));
  std::vector<double> targets{t_train, kd::to_float(val_frac)};
  if (has_test) targets.push_back(kd::to_float(test_frac));
  // 3. generator
  py::object rng = st.ns("np").attr("random").attr("default_rng")(kd::to_int(seed));
  // 4. forced groups
  py::object forced_set = kd::steal(PySet_New(nullptr));
  if (!val_groups.is_none() && kd::truth(val_groups)) forced_set = kd::steal(PySet_New(val_groups.ptr()));
  // 5. annotations per image.  The collector stays off from here on: the
  // lists, keys and documents made below are not cyclic garbage, and a
  // collection would walk the whole document again and again.
  kd::GcPause gc_pause;
  py::object by_img = kd::attr(doc, "anns_by_image")();

  // 6, 7. the document's layout: every image's group (keys in first-occurrence
  // order) and its annotations' classes (category ids in first-occurrence order)
  py::list images = list_of(kd::attr(doc, "images"));
  UserRegex rx(regex);
  bool have_strategy = false;
  Strategy strat = Strategy::group;
  kd::splits::Layout layout;
  py::dict key_index;
  std::vector<py::object> keys;
  std::vector<py::object> image_ids;
  image_ids.reserve(images.size());
  py::dict class_index;  // category id -> class index
  py::object last_cid;   // the id object met last (held): equal ids often are one object
  uint32_t last_class = 0;
  py::list no_anns;
  for (py::handle img : images) {
    if (!have_strategy) {
      strat = resolve_strategy(strategy);
      have_strategy = true;
    }
    py::object key = group_key(img, strat, block, rx);
    bool added;
    const size_t gi = index_of(key_index, key, keys.size(), &added);
    if (added) keys.push_back(key);
    py::object img_id = kd::attr(img, "id");
    image_ids.push_back(img_id);
    layout.add_image(gi);
    py::object anns;
    if (PyDict_Check(by_img.ptr())) {
      PyObject* a = PyDict_GetItemWithError(by_img.ptr(), img_id.ptr());
      if (!a && PyErr_Occurred()) kd::raise_pending();
      anns = a ? kd::borrow(a) : py::object(no_anns);
    } else {
      anns = kd::get_or(by_img, img_id.ptr(), no_anns);
    }
    // A copy: reading an annotation's fields can run Python code that changes
    // the mapping's list.
    py::object seq = kd::steal(PySequence_Tuple(anns.ptr()));
    const Py_ssize_t na = PyTuple_GET_SIZE(seq.ptr());
    for (Py_ssize_t k = 0; k < na; ++k) {
      py::object cid = kd::attr(PyTuple_GET_ITEM(seq.ptr(), k), "category_id");
      if (!cid.is(last_cid)) {
        bool new_class;
        last_class = static_cast<uint32_t>(index_of(class_index, cid, layout.classes, &new_class));
        if (new_class) ++layout.classes;
        last_cid = cid;
      }
      layout.add_annotation(last_class);
    }
  }
  const size_t G = keys.size();
  layout.groups = G;
  std::vector<char> forced(G, 0);
  for (size_t i = 0; i < G; ++i) {
    const int r = PySet_Contains(forced_set.ptr(), keys[i].ptr());
    if (r < 0) kd::raise_pending();
    forced[i] = static_cast<char>(r);
  }

  // 8. one shuffle of the group indices by the generator; only a permutation
  // of the groups is a visiting order (a generator of another kind shuffles
  // through its own code)
  std::vector<size_t> shuffled(G);
  {
    py::list idx(G);
    for (size_t i = 0; i < G; ++i) PyList_SET_ITEM(idx.ptr(), i, py::int_(i).release().ptr());
    kd::attr(rng, "shuffle")(idx);
    shuffled.assign(static_cast<size_t>(PyList_GET_SIZE(idx.ptr())), G);
    for (size_t i = 0; i < shuffled.size(); ++i) {
      PyObject* item = PyList_GET_ITEM(idx.ptr(), i);
      if (!PyLong_CheckExact(item)) continue;
      shuffled[i] = PyLong_AsSize_t(item);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        shuffled[i] = G;
      }
    }
    if (!kd::splits::is_permutation(shuffled, G))
      kd::raise_runtime_error("split_doc: the generator's shuffle did not permute the groups");
  }

  // 9. assignment.  NumPy's Generator draws choice's integer from its bit
  // generator's C interface, whatever the bit generator; the same draw is
  // made here on it.  A generator of any other type (a subclass included)
  // is asked through its choice method.
  kd::splits::Pick pick;
  kd::splits::Bits bits;
  py::object capsule;  // keeps the bit generator's interface alive
  if (kd::is_exact(rng, st.generator.ptr())) {
    capsule = kd::attr(kd::attr(rng, "bit_generator"), "capsule");
    bitgen_t* bg = kd::capsule_bitgen(capsule);
    bits = kd::splits::Bits{bg->state, bg->next_uint32};
    pick = [&bits](const std::vector<uint32_t>& tied) { return kd::splits::pick_bounded(bits, tied); };
  } else {
    py::object choice_fn = kd::attr(rng, "choice");
    pick = [choice_fn, S](const std::vector<uint32_t>& tied) {
      py::array_t<int64_t> cand(static_cast<py::ssize_t>(tied.size()));
      std::copy(tied.begin(), tied.end(), cand.mutable_data());
      // splits[int(rng.choice(candidates))]
      int64_t v = kd::to_int64(kd::to_int(choice_fn(cand)));
      if (v < 0) v += static_cast<int64_t>(S);
      if (v < 0 || v >= static_cast<int64_t>(S)) kd::raise_index_error("list index out of range");
      return static_cast<size_t>(v);
    };
  }
  const kd::splits::Outcome out = kd::splits::split(layout, forced, std::move(shuffled), targets, 1, pick);

  // 10, 11. split documents
  std::vector<py::object> docs;
  py::str split_key("split");
  for (size_t s = 0; s < S; ++s) {
    py::list ids(out.images[s].size());
    for (size_t j = 0; j < out.images[s].size(); ++j)
      PyList_SET_ITEM(ids.ptr(), j, image_ids[out.images[s][j]].inc_ref().ptr());
    py::object d = kd::attr(doc, "subset")(ids);
    py::object info = kd::attr(d, "info");
    py::object copy = PyDict_Check(info.ptr()) ? kd::steal(PyDict_Copy(info.ptr()))
                                               : kd::steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, info.ptr()));
    if (PyDict_SetItem(copy.ptr(), split_key.ptr(), names[s].ptr()) < 0) kd::raise_pending();
    if (PyObject_SetAttrString(d.ptr(), "info", copy.ptr()) < 0) kd::raise_pending();
    docs.push_back(d);
  }

  // 12. counts; categories sharing a name share one entry holding the sum of
  // their ids' counts (each id counted once)
  py::dict name_index;
  std::vector<py::object> class_names;
  std::vector<std::vector<int>> name_classes;  // class index per distinct id of the name (-1: no instance)
  std::vector<std::vector<py::object>> name_ids;
  py::object category_name = kd::attr(doc, "category_name");
  for (py::handle rec : list_of(kd::attr(doc, "categories"))) {
    py::object cid = kd::to_int(kd::getitem(rec, py::str("id")));
    py::object name = category_name(cid);
    bool added;
    const size_t ni = index_of(name_index, name, class_names.size(), &added);
    if (added) {
      class_names.push_back(name);
      name_classes.emplace_back();
      name_ids.emplace_back();
    }
    bool seen = false;
    for (const py::object& other : name_ids[ni]) seen = seen || kd::rich_compare(other, cid, Py_EQ);
    if (seen) continue;
    name_ids[ni].push_back(cid);
    PyObject* ci = PyDict_GetItemWithError(class_index.ptr(), cid.ptr());
    if (!ci && PyErr_Occurred()) kd::raise_pending();
    name_classes[ni].push_back(ci ? static_cast<int>(PyLong_AsSize_t(ci)) : -1);
  }
  const kd::splits::Summary sm = kd::splits::summarize(out, name_classes, 1, 3);
  py::dict counts;
  for (size_t s = 0; s < S; ++s) {
    py::dict per_class;
    for (size_t ni = 0; ni < class_names.size(); ++ni) per_class[class_names[ni]] = py::int_(sm.per_name[s][ni]);
    py::dict c;
    c["images"] = py::int_(out.cur[s].images);
    c["annotations"] = py::int_(out.cur[s].annotations);
    c["groups"] = py::int_(out.cur[s].groups);
    c["per_class"] = per_class;
    counts[names[s]] = c;
  }

  // 13, 14. warnings
  py::list warns;
  for (size_t s : sm.few_groups)
    warns.append(kd::steal(PyUnicode_FromFormat("split %R has only %lld group(s)", names[s].ptr(),
                                                static_cast<long long>(out.cur[s].groups))));
  for (size_t ni : sm.none_in_val)
    warns.append(kd::steal(PyUnicode_FromFormat("class %R has 0 instances in val", class_names[ni].ptr())));
  for (py::handle w : warns)
    if (PyErr_WarnFormat(PyExc_UserWarning, 1, "split_doc: %U", w.ptr()) < 0) kd::raise_pending();

  // 15. manifest
  std::vector<size_t> by_key(G);
  for (size_t i = 0; i < G; ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](size_t a, size_t b) {
    return PyUnicode_Compare(keys[a].ptr(), keys[b].ptr()) < 0;
  });
  if (PyErr_Occurred()) kd::raise_pending();
  py::dict assignment;
  for (size_t i : by_key) assignment[keys[i]] = names[static_cast<size_t>(out.choice[i])];
  py::dict manifest;
  manifest["strategy"] = strategy;
  manifest["seed"] = kd::to_int(seed);
  manifest["val_frac"] = py::float_(kd::to_float(val_frac));
  manifest["test_frac"] = py::float_(kd::to_float(test_frac));
  manifest["block"] = kd::to_int(block);
  manifest["regex"] = regex;
  manifest["n_groups"] = py::int_(G);
  manifest["groups"] = assignment;
  manifest["counts"] = counts;
  manifest["warnings"] = warns;
  return py::make_tuple(docs[0], docs[1], has_test ? docs[2] : py::none(), manifest);
}

// ------------------------------------------------------------------ write_split

py::dict write_split(py::object out_dir, py::object train_doc, py::object val_doc, py::object test_doc,
                     py::object manifest) {
  // The manifest is encoded before anything is touched: a value the encoder
  // refuses leaves the folder as it was.
  std::string text;
  {
    kd::json::Writer w = kd::make_json_writer(text, py::int_(2));
    kd::write_json(w, manifest);
  }
  py::object dir = state().path_type(out_dir);
  kd::attr(dir, "mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::dict paths;
  const std::pair<const char*, py::object*> parts[] = {{"train", &train_doc}, {"val", &val_doc}, {"test", &test_doc}};
  for (const auto& [name, d] : parts) {
    if (d->is_none()) continue;
    py::object p = kd::steal(PyNumber_TrueDivide(dir.ptr(), py::str(std::string(name) + ".dravik.json").ptr()));
    kd::attr(*d, "save")(p);
    paths[name] = p;
  }
  if (test_doc.is_none()) {
    // A test part left by an earlier split would sit beside a manifest that
    // says there is none.
    py::object p = kd::steal(PyNumber_TrueDivide(dir.ptr(), py::str("test.dravik.json").ptr()));
    const std::string fs = kd::fs_path(p);
    if (::unlink(fs.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      kd::raise_os_error(err, py::str(p).cast<std::string>());
    }
  }
  py::object mp = kd::steal(PyNumber_TrueDivide(dir.ptr(), py::str("split.json").ptr()));
  kd::write_file(mp, text);
  paths["manifest"] = mp;
  return paths;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Leakage-free data-set splits: grouping keys, the group-stratified split of an annotation document "
            "and the split writer.";
  State& st = state();
  st.ns.bind(m);
  py::module_ re = py::module_::import("re");
  m.attr("json") = py::module_::import("json");
  m.attr("re") = re;
  m.attr("warnings") = py::module_::import("warnings");
  st.path_type = py::module_::import("pathlib").attr("Path");
  m.attr("Path") = st.path_type;
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  py::module_ dj = py::module_::import("kelvor_dravik.data.dravik_json");
  m.attr("DravikDoc") = dj.attr("DravikDoc");
  m.attr("DravikImage") = dj.attr("DravikImage");
  st.re_compile = re.attr("compile");
  st.generator = np.attr("random").attr("Generator");
  st.s_group = py::str("group");
  st.s_spatial = py::str("spatial");
  st.s_random = py::str("random");
  st.strategies = py::make_tuple(st.s_group, st.s_spatial, st.s_random);

  m.attr("STRATEGIES") = st.strategies;
  m.attr("_ROBOFLOW_RE") = st.re_compile(R"(^(.*?)\.rf\.)");
  m.attr("_DATE_RE") = st.re_compile(R"(\d{4}-\d{2}-\d{2})");

  m.def(
      "_heuristic_key",
      [](py::object file_name, py::object regex) {
        UserRegex rx(std::move(regex));
        return heuristic_key(file_name, rx);
      },
      py::arg("file_name"), py::arg("regex") = py::none(),
      "The group key of a file name: the user expression, the export prefix before \".rf.\", a capture date, "
      "or the base name's stem.");
  m.def(
      "group_key_for_image",
      [](py::object img, py::object strategy, py::object block, py::object regex) {
        const Strategy s = resolve_strategy(strategy);
        UserRegex rx(std::move(regex));
        return group_key(img, s, block, rx);
      },
      py::arg("img"), py::arg("strategy") = "group", py::arg("block") = 4096, py::arg("regex") = py::none(),
      "The group key of an image under a strategy of STRATEGIES.");
  m.def("_deficit", &py_deficit, py::arg("split"), py::arg("cur"), py::arg("total"), py::arg("target"),
        "How far a split lags behind its target: the summed class and image shortfalls.");
  m.def("split_doc", &split_doc, py::arg("doc"), py::arg("strategy") = "group", py::arg("val_frac") = 0.2,
        py::arg("test_frac") = 0.0, py::arg("block") = 4096, py::arg("seed") = 0, py::arg("regex") = py::none(),
        py::arg("val_groups") = py::none(),
        "(train, val, test or None, manifest): whole groups of images assigned greedily to the split that lags "
        "most, ties broken by the seeded generator.");
  m.def("_cid", &cid_of, py::arg("doc"), py::arg("name"),
        "The integer id of the first category named `name`, -1 when there is none.");
  m.def("write_split", &write_split, py::arg("out_dir"), py::arg("train_doc"), py::arg("val_doc"),
        py::arg("test_doc"), py::arg("manifest"),
        "Writes the split documents and split.json into out_dir; returns the written paths by name.");
}
