// kelvor_dravik.data.viz: the visualisation pieces the data tools rely on:
// the number of fractional bits of sub-pixel drawing and the RGB image writer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <climits>
#include <stdexcept>
#include <string>

#include "kd/errors.h"
#include "kd/pyio.h"
#include "png.h"

namespace py = pybind11;

namespace kd {
namespace viz {
namespace {

// Fractional bits of the fixed-point vertices handed to OpenCV's drawing
// (cv::polylines and friends accept at most 16).
constexpr int kShift = 4;

void save_rgb(py::object path, py::object image) {
  if (!py::isinstance<py::array>(image)) raise_type_error("save_rgb: the image must be a NumPy array");
  py::array img = py::reinterpret_borrow<py::array>(image);
  if (img.ndim() != 3 || img.shape(2) != 3 || !py::isinstance<py::array_t<uint8_t>>(img))
    raise_value_error("save_rgb: the image must be a rows x columns x 3 uint8 RGB array");
  if (img.shape(0) < 1 || img.shape(1) < 1 || img.shape(0) > INT_MAX / 3 || img.shape(1) > INT_MAX / 3)
    raise_value_error("save_rgb: cannot store an image of " + std::to_string(img.shape(0)) + " x " +
                      std::to_string(img.shape(1)) + " pixels as PNG");
  const std::string fs = fs_path(path);
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> rgb(img);
  std::string png;
  std::string failure;
  {
    py::gil_scoped_release nogil;
    try {
      png = encode_png_rgb(rgb.data(), static_cast<int>(rgb.shape(0)), static_cast<int>(rgb.shape(1)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) raise_value_error("save_rgb: " + failure);
  write_file(fs, png, true);
}

}  // namespace
}  // namespace viz
}  // namespace kd

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Visualisation: SHIFT, the fractional bits of sub-pixel drawing, and save_rgb, the lossless PNG writer.";
  py::options options;
  options.disable_function_signatures();
  m.attr("SHIFT") = py::int_(kd::viz::kShift);
  m.def("save_rgb", &kd::viz::save_rgb, py::arg("path"), py::arg("image"),
        "Store an 8-bit RGB image (rows x columns x 3) losslessly as a PNG file at `path`, replacing it whole.");
  m.attr("__all__") = py::make_tuple("SHIFT", "save_rgb");
}
