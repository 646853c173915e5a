// DravikDoc operations, bound as methods by the module.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kd {
namespace dravik_json {
namespace py = pybind11;

// Declares the document operations as free functions on plain Python handles, which the lambdas in
// module.cpp forward to. The class-level ones take the class as their first argument, the others a
// document instance. Arguments arrive unconverted, so checking or converting them falls to the
// implementations.
py::object doc_new(py::handle cls, py::handle categories, py::object source, py::object labelspace, py::dict extra);
py::object doc_load(py::handle cls, py::handle path);
py::object doc_to_dict(py::handle doc);
std::string doc_text(py::handle doc, py::handle indent);
void doc_save(py::handle doc, py::handle path, py::handle indent);

py::object doc_category_ids(py::handle doc);
py::object doc_category_name(py::handle doc, py::handle cid);
py::object doc_n_points_of(py::handle doc, py::handle cid);
py::object doc_image_by_id(py::handle doc);
py::object doc_anns_by_image(py::handle doc);
py::object doc_next_image_id(py::handle doc);
py::object doc_next_annotation_id(py::handle doc);
py::object doc_per_class_counts(py::handle doc);
py::object doc_subset(py::handle doc, py::handle image_ids);
py::object doc_merge(py::handle self, py::handle other);
// The binding passes None for image_root and False for check_files when the caller leaves them
// out.
py::object doc_validate(py::handle doc, py::handle image_root, py::handle check_files);

}  // namespace dravik_json
}  // namespace kd
