// Tensor math of the attention layers, free of interpreter types.
#pragma once
#include <ATen/ATen.h>
#include <c10/util/Optional.h>

#include <array>
#include <vector>

namespace kd {
namespace attention {

using LevelShapes = std::vector<std::array<int64_t, 2>>;  // (h, w) per level

struct DeformDims {
  int64_t B, Nq, H, L, P, head_dim;
};

// Full-precision sampling core of the deformable attention.  `v` is the
// projected memory (B, S, D), `offsets` (B, Nq, H·L·P·2) and `weights`
// (B, Nq, H·L·P) the raw outputs of the two query projections,
// `reference_points` (B, Nq, 2) or (B, Nq, L, 2), `level_wh` (L, 2) rows
// [W_l, H_l].  Padded memory positions are zeroed first.  Runs with autocast
// off for `device`; returns the per-head weighted samples merged to
// (B, Nq, D), 32-bit float.  float32 CPU inputs outside tracing compute the
// locations, the weights' softmax and the samples of all levels in the fused
// kernel (deform_sampling.h, a backward of its own straight to the offsets,
// logits and reference points); other inputs, and a [w, h] table that wants
// a gradient, take the tensor ops and one grid_sample per level.
at::Tensor deform_sample(const at::Tensor& v, const at::Tensor& offsets, const at::Tensor& weights,
                         const at::Tensor& reference_points, const at::Tensor& level_wh,
                         const LevelShapes& shapes, const c10::optional<at::Tensor>& key_padding_mask,
                         const DeformDims& d, c10::DeviceType device);

// Initial parameters of the deformable attention (offset bias pointing each
// head out along its own direction, uniform attention weights, Xavier value
// and output projections).  Draws from the global generator in the order
// value weight, output weight.
void reset_deform(const at::Tensor& so_w, const at::Tensor& so_b, const at::Tensor& aw_w,
                  const at::Tensor& aw_b, const at::Tensor& vp_w, const at::Tensor& vp_b,
                  const at::Tensor& op_w, const at::Tensor& op_b, int64_t H, int64_t L, int64_t P);

// torch.nn.init.xavier_uniform_ with gain 1 (same bound, same draws).
void xavier_uniform(const at::Tensor& w);
// Xavier-uniform weight then zero bias, without gradient tracking.
void xavier_zero(const at::Tensor& w, const at::Tensor& b);

// Keep mask (true = may attend) from a blocked mask (N, S), (B, N, S) or of any
// other rank, and a key padding mask (B, S); none when both are none.
c10::optional<at::Tensor> keep_mask(const c10::optional<at::Tensor>& blocked,
                                    const c10::optional<at::Tensor>& key_padding_mask);

// (B, N, H·hd) -> (B, H, N, hd), a view.
at::Tensor split_heads(const at::Tensor& t, int64_t H, int64_t head_dim);

// Dense multi-head attention of already projected q, k, v (B, N, D) with a
// keep mask; returns the heads merged back to (B, Nq, d_model).
at::Tensor dense_attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                        const c10::optional<at::Tensor>& keep, int64_t H, int64_t head_dim,
                        int64_t d_model, double dropout_p);

}  // namespace attention
}  // namespace kd
