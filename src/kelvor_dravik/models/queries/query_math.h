// Tensor math of the hierarchical point-query embedding (ATen only).
#pragma once
#include <ATen/ATen.h>

#include <cstdint>

namespace kd {
namespace queries {

// Row i * P + j of the result is inst[i] + pt[j]: (N, D) and (P, D) tables
// give the (num_queries, d_model) point-query table.
at::Tensor combine(const at::Tensor& inst, const at::Tensor& pt, int64_t num_queries, int64_t d_model);

// Anchors in the unit square: sigmoid of the linear map (weight, bias) of the
// positional query table, computed in 32-bit float with mixed precision
// switched off for the table's device type.
at::Tensor initial_reference(const at::Tensor& pos_static, const at::Tensor& weight, const at::Tensor& bias);

// A broadcast view of a (Q, C) table as (batch, Q, C); no copy is made.
at::Tensor expand_batch(const at::Tensor& table, int64_t batch);

}  // namespace queries
}  // namespace kd
