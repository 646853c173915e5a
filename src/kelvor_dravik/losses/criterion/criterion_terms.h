// Loss arithmetic of the query detector's criterion on gathered tensors,
// plain ATen (the matcher, targets mapping and names stay in module.cpp).
#pragma once
#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace kd {
namespace criterion {

// (points, direction, pad) terms of M pairs, each normalised by the batch-wide
// count of valid vertices, counted segments and padded slots (floored at 1).
std::tuple<at::Tensor, at::Tensor, at::Tensor> point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                           const at::Tensor& valid);

// Focal classification term: logits (..., K) against a one-hot target built
// from (rows of `index`, label ids), divided by norm.
at::Tensor focal_term(const at::Tensor& logits, const at::Tensor& cls_target, double alpha, double gamma,
                      const at::Tensor& norm);

// Zero connected to `t` for differentiation: sum(t) * 0.
at::Tensor attached_zero(const at::Tensor& t);

// Per-pair choice of the closer ground-truth order by masked vertex L1
// (strictly closer reversed order wins).
at::Tensor closer_order(const at::Tensor& pred, const at::Tensor& gt_fwd, const at::Tensor& gt_rev,
                        const at::Tensor& valid);

// The batch's padded targets: labels (B, G), points (B, G, P, 2), valid
// (B, G, P), inst_mask (B, G).
struct Targets {
  at::Tensor labels, points, valid, inst_mask;
};

// The targets with every instance slot repeated k times along dim 1 (the
// one-to-many matching's copies: slot s + j * G is a copy of slot s).
Targets tile(const Targets& t, int64_t k);

// How many copies of each target the one-to-many matching of an auxiliary
// layer takes: k, at most n_queries / (largest real count + 1), at least 1.
int64_t copies_for(int64_t k, int64_t n_queries, const at::Tensor& inst_mask, int64_t g_slots);

// The matcher's pairs of the whole batch as flat index vectors on `device`:
// image, query, ground-truth slot (modulo g_slots when k > 1) and reversed
// flag of every pair.  `per_image` holds (query, slot, reversed) of each
// image.
struct Pairs {
  at::Tensor b, q, g, rev;
  int64_t n = 0;
};
Pairs flatten_pairs(const std::vector<std::array<at::Tensor, 3>>& per_image, int64_t g_slots, int64_t k,
                    const at::Device& device);

// Matched or copied instances must be real instances with a category id in
// 1..K: label - 1 is their class column.  One read-back for both tests;
// std::invalid_argument (`padded_msg`, or the labels' message) otherwise.
void check_real(const at::Tensor& inst_mask_at, const at::Tensor& labels_at, int64_t k, const char* padded_msg);

// A layer's predictions must be logits (B, N, K) and points (B, N, P, 2) of
// one B and N; std::invalid_argument naming the layer `name` otherwise.
void check_layer(const at::Tensor& logits, const at::Tensor& points, int64_t k, int64_t p, const std::string& name);

// The focal target of pairs (image b, query q, category id label): zeros
// like `logits` with 1 at (b, q, label - 1).
at::Tensor one_hot_target(const at::Tensor& logits, const at::Tensor& b, const at::Tensor& q,
                          const at::Tensor& labels);

// Ground-truth vertices of pairs in their matched order: the reversed
// vertices where `rev` is set, else the annotated ones.
at::Tensor in_matched_order(const at::Tensor& rev, const at::Tensor& gt_fwd, const at::Tensor& gt_rev);

// The denoising queries of a batch (gt_index, is_negative of (B, N_dn) on the
// logits' device): the supervised ones (gt_index >= 0) and the positive ones
// among them (not negative), with the instance slot each positive copies.
// std::invalid_argument when the meta does not match the logits' (B, N_dn).
struct DnQueries {
  at::Tensor gt_index;     // (B, N_dn), long
  at::Tensor sb, sq;       // supervised: image, query
  at::Tensor pb, pq, gidx; // positive: image, query, instance slot
  int64_t supervised() const { return sb.numel(); }
  int64_t positive() const { return pb.numel(); }
};
DnQueries dn_queries(const at::Tensor& logits, const at::Tensor& gt_index, const at::Tensor& is_negative);

// Every supervised query must copy a real instance of `inst_mask` (B, G);
// std::invalid_argument otherwise.
void check_dn_real(const DnQueries& d, const at::Tensor& inst_mask);

// Positive copies need category ids in 1..K; std::invalid_argument otherwise.
void check_dn_labels(const at::Tensor& labels, int64_t k);

// A scalar float count floored at 1, on `device`.
at::Tensor scalar_norm(int64_t count, const at::Device& device);

// One finiteness read-back over the unweighted terms: the positions of the
// terms that are not finite (none when all are).
std::vector<size_t> non_finite(const std::vector<at::Tensor>& terms);

// The sum of terms[i] * weights[i], a float scalar on `device`.
at::Tensor weighted_total(const std::vector<at::Tensor>& terms, const std::vector<double>& weights,
                          const at::Device& device);

}  // namespace criterion
}  // namespace kd
