// Multi-process runs: one process per device, started by torchrun.
//
// Everything here works on PyTorch's own default process group, so the
// trainer, its data loading and any other caller share one group.  The module
// keeps no state: whether the run is distributed is asked from
// torch.distributed at every call, and every collective is a no-op when no
// group exists.  torch is reached through its Python objects and looked up at
// each call (attribute by attribute), so nothing here outlives a change made
// to torch's module objects.
#include <pybind11/pybind11.h>

#include <string>

#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::object torch_mod() { return py::module_::import("torch"); }
py::object dist_mod() { return py::module_::import("torch.distributed"); }
py::object cuda_mod() { return torch_mod().attr("cuda"); }

// The interpreter's process environment, os.environ, looked up at each call.
py::object environ() { return py::module_::import("os").attr("environ"); }


// The run is distributed when the package is usable and the default group
// exists.
bool distributed() {
  py::object dist = dist_mod();
  return kd::truth(dist.attr("is_available")()) && kd::truth(dist.attr("is_initialized")());
}

// True when CUDA is present and the default group runs on NCCL: then
// collectives must use the process's current CUDA device.
bool nccl_on_cuda() {
  if (!kd::truth(cuda_mod().attr("is_available")())) return false;
  return kd::rich_compare(dist_mod().attr("get_backend")(), py::str("nccl"), Py_EQ);
}

py::object setup_distributed(py::handle dist_info, py::object timeout_s) {
  py::object env = environ();
  py::object world_size = kd::to_int(kd::get_or(env, "WORLD_SIZE", py::str("1")));
  if (kd::rich_compare(world_size, py::int_(1), Py_LE)) return dist_info();

  py::object rank = kd::to_int(env[py::str("RANK")]);  // KeyError 'RANK' when unset
  py::object local_rank = kd::to_int(kd::get_or(env, "LOCAL_RANK", rank));

  py::object dist = dist_mod();
  if (!kd::truth(dist.attr("is_initialized")())) {
    py::object cuda = cuda_mod();
    const char* backend = "gloo";
    if (kd::truth(cuda.attr("is_available")()) && kd::truth(dist.attr("is_nccl_available")())) backend = "nccl";
    // The device is chosen before the group exists, whichever backend runs.
    if (kd::truth(cuda.attr("is_available")())) cuda.attr("set_device")(local_rank);
    py::object timeout = kd::import_attr("datetime", "timedelta")("seconds"_a = timeout_s);
    dist.attr("init_process_group")(backend, "timeout"_a = timeout);
  }
  return dist_info("rank"_a = rank, "local_rank"_a = local_rank, "world_size"_a = world_size);
}

void cleanup() {
  if (!distributed()) return;
  dist_mod().attr("destroy_process_group")();
}

void barrier(py::object /*info*/) {
  if (!distributed()) return;
  py::object dist = dist_mod();
  if (nccl_on_cuda()) {
    py::list ids;
    ids.append(cuda_mod().attr("current_device")());
    dist.attr("barrier")("device_ids"_a = ids);
  } else {
    dist.attr("barrier")();
  }
}

py::object broadcast_object(py::object obj, py::object src) {
  if (!distributed()) return obj;
  py::list box;
  box.append(obj);
  dist_mod().attr("broadcast_object_list")(box, "src"_a = src);
  return box[0];
}

py::object reduce_scalars(py::object values) {
  if (!distributed()) return values;
  PyObject* k = PySequence_List(values.ptr());
  if (!k) kd::raise_pending();
  py::list keys = py::reinterpret_steal<py::list>(k);
  if (PyList_Sort(keys.ptr()) < 0) kd::raise_pending();

  py::object torch = torch_mod();
  py::object device = nccl_on_cuda() ? torch.attr("device")("cuda", cuda_mod().attr("current_device")())
                                     : torch.attr("device")("cpu");
  // Every value is converted before the collective is entered, so a bad
  // value fails on its own rank without leaving the others waiting halfway.
  py::list floats;
  for (py::handle key : keys) floats.append(py::float_(kd::to_float(values[key])));
  py::object t = torch.attr("tensor")(floats, "dtype"_a = torch.attr("float64"), "device"_a = device);

  // One all-reduce for all the scalars together.
  py::object dist = dist_mod();
  dist.attr("all_reduce")(t, "op"_a = dist.attr("ReduceOp").attr("SUM"));
  PyObject* q = PyNumber_InPlaceTrueDivide(t.ptr(), dist.attr("get_world_size")().ptr());
  if (!q) kd::raise_pending();
  t = py::reinterpret_steal<py::object>(q);

  py::list means = t.attr("tolist")();
  py::dict out;
  for (size_t i = 0; i < keys.size(); ++i) out[keys[i]] = means[i];
  return out;
}

py::list shard_indices(py::object order, py::object rank_obj, py::object world_size_obj) {
  const Py_ssize_t world_size = kd::index_value(world_size_obj);
  if (world_size <= 1) {
    PyObject* copy = PySequence_List(order.ptr());
    if (!copy) kd::raise_pending();
    return py::reinterpret_steal<py::list>(copy);
  }
  if (!PyList_Check(order.ptr()))
    kd::raise_type_error("shard_indices: order must be a list, got " + kd::utf8(py::type::of(order).attr("__name__")));
  const Py_ssize_t rank = kd::index_value(rank_obj);
  // A rank outside the run would take another rank's stride (or a shifted
  // one) and silently train on duplicated elements.
  if (rank < 0 || rank >= world_size)
    kd::raise_value_error("shard_indices: rank must lie in 0 .. world_size - 1, got rank " + std::to_string(rank) +
                          " for world_size " + std::to_string(world_size));

  PyObject* src = order.ptr();
  const Py_ssize_t n = PyList_GET_SIZE(src);
  // ceil(n / world_size) and the stride walk, both free of overflow for any
  // world_size up to the index limit.
  const Py_ssize_t target = n / world_size + (n % world_size != 0 ? 1 : 0);
  py::list shard;
  for (Py_ssize_t pos = rank; pos < n; pos = (world_size < n - pos) ? pos + world_size : n)
    shard.append(PyList_GET_ITEM(src, pos));
  // Ranks whose stride is one short repeat elements from the start of their
  // own stride, so that every rank runs the same number of batches.
  for (Py_ssize_t i = 0; static_cast<Py_ssize_t>(shard.size()) < target && n > 0; ++i)
    shard.append(PyList_GET_ITEM(src, (rank + i * world_size) % n));
  return shard;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Distributed-run set-up and collectives on torch.distributed's default process group.\n\n"
      "A multi-device run is one process per device started by torchrun, which sets WORLD_SIZE,\n"
      "RANK and LOCAL_RANK.  Without it setup_distributed reports a single-process run and every\n"
      "collective does nothing.";

  // Loading needs the tensor library and its distributed package.
  kd::import_modules({"torch", "torch.distributed"});

  kd::RecordOptions opts;
  opts.frozen = true;
  opts.doc =
      "DistInfo(rank=0, local_rank=0, world_size=1)\n\n"
      "This process's place in the run: its global rank, its rank on this machine (the index of\n"
      "the CUDA device it uses) and the number of processes.  The defaults describe a\n"
      "single-process run.";
  py::object dist_info = kd::make_record(
      m, "DistInfo",
      {kd::with_default("rank", py::int_(0)), kd::with_default("local_rank", py::int_(0)),
       kd::with_default("world_size", py::int_(1))},
      opts);
  kd::def_property_readonly(
      dist_info, "is_main",
      [](py::object self) -> py::object {
        return kd::compare_object(self.attr("rank"), py::int_(0), Py_EQ);
      },
      "True on rank 0.");
  kd::def_property_readonly(
      dist_info, "enabled",
      [](py::object self) -> py::object {
        return kd::compare_object(self.attr("world_size"), py::int_(1), Py_GT);
      },
      "True when the run has more than one process.");

  m.def(
      "setup_distributed",
      [dist_info](py::object timeout_s) { return setup_distributed(dist_info, std::move(timeout_s)); },
      py::arg("timeout_s") = 1800,
      "setup_distributed(timeout_s=1800) -> DistInfo\n\n"
      "Reads WORLD_SIZE, RANK and LOCAL_RANK as torchrun sets them and, when WORLD_SIZE is above 1,\n"
      "joins the default process group (NCCL when CUDA and NCCL are available, Gloo otherwise)\n"
      "with a time-out of timeout_s seconds.  With CUDA, device LOCAL_RANK becomes the current\n"
      "device first.  A repeated call while the group exists creates nothing.  The rendezvous\n"
      "address comes from MASTER_ADDR and MASTER_PORT.");
  m.def("cleanup", &cleanup, "cleanup() -> None\n\nDestroys the default process group, if there is one.");
  m.def("barrier", &barrier, py::arg("info") = py::none(),
        "barrier(info=None) -> None\n\n"
        "Waits until every rank has entered (bound to the current CUDA device under NCCL).\n"
        "A no-op when the run is not distributed; info is accepted and not read.");
  m.def("broadcast_object", &broadcast_object, py::arg("obj"), py::arg("src") = 0,
        "broadcast_object(obj, src=0) -> object\n\n"
        "Returns rank src's obj on every rank (obj itself when the run is not distributed).\n"
        "Every rank must call it with the same src.\n\n"
        "Security: the object travels pickled and every receiving rank unpickles what the source\n"
        "rank sends, which can run arbitrary code.  Run the rendezvous (MASTER_ADDR/MASTER_PORT)\n"
        "only on a trusted network, between processes you trust.");
  m.def("reduce_scalars", &reduce_scalars, py::arg("values"),
        "reduce_scalars(values) -> dict\n\n"
        "The mean over all ranks of each named scalar, as floats, keys in sorted order; values itself\n"
        "when the run is not distributed.  One all-reduce per call in 64-bit floats.  Every rank\n"
        "must pass the same set of keys: values are paired by their position in sorted key order.");
  m.def("shard_indices", &shard_indices, py::arg("order"), py::arg("rank"), py::arg("world_size"),
        "shard_indices(order, rank, world_size) -> list\n\n"
        "This rank's share of order: the elements at rank, rank + world_size, ..., padded from the\n"
        "start of its own stride to ceil(len(order) / world_size) elements, so that every rank gets\n"
        "the same number.  A copy of order when world_size is at most 1.  rank must lie in\n"
        "0 .. world_size - 1.");
}
