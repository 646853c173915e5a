/*
 * Turns ground-truth lines into a batch of noised point queries and computes the mask that
 * separates their groups. The fullest image fixes how many groups fit; real instances are moved to
 * the front, cut to a common width and tiled into groups with a positive and a negative half.
 * Vertices, vertex order and labels are then randomised per copy, embedded, and flattened to one
 * query per vertex. The mask is a separate step that needs just the group count and the group
 * width in point queries.
 */
#include "dn_kernel.h"

#include <algorithm>

#include "kd/checked.h"

namespace kd {
namespace denoising {

namespace {

// C++ division truncates toward zero, so a nonzero remainder with differing signs steps the
// quotient down: -7 / 2 gives -3, then -4. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// With max_instances 40 and max_groups 5, max_gt 15 gives 40 / 15 = 2 groups and max_gt 100 is cut
// to 40, giving 1. The inner max keeps the divisor at least 1; the cap by max_groups is applied
// last and wins.
int64_t num_groups_for(const Settings& s, int64_t max_gt) {
  const int64_t m = std::min(max_gt, s.max_instances);
  return std::min(std::max(floor_div(s.max_instances, std::max<int64_t>(m, 1)), int64_t{1}), s.max_groups);
}

int64_t max_real_instances(const at::Tensor& inst_mask) {
  // max() over zero images has no value and would throw, so an empty batch returns first.
  if (inst_mask.size(0) == 0 || inst_mask.size(1) == 0) return 0;
  return inst_mask.sum(1).max().item<int64_t>();
}

at::Tensor pad_vertex_slots(const at::Tensor& points, int64_t p_max) {
  const int64_t pt = points.size(2);
  if (pt >= p_max) return points;
  // Needs at least one slot; forward in the module refuses zero slots before calling.
  at::Tensor last = points.narrow(2, pt - 1, 1);
  return at::cat({points, last.expand({points.size(0), points.size(1), p_max - pt, points.size(3)})}, 2);
}

Pack generate(const Settings& s, const Targets& t, int64_t max_gt, const at::Tensor& label_weight,
              const at::Tensor& indicator_weight, const at::Tensor& pt_content, const at::Tensor& pt_pos) {
  const at::Device dev = t.labels.device();
  const int64_t B = t.labels.size(0);
  const int64_t P = s.p_max;
  const int64_t n_gt = std::min(max_gt, s.max_instances);
  const int64_t groups = num_groups_for(s, max_gt);
  const auto f32 = at::TensorOptions().device(dev).dtype(at::kFloat);
  const auto i64 = at::TensorOptions().device(dev).dtype(at::kLong);

  // Real instances first, in their order along the instance axis.
  at::Tensor padding = t.inst_mask.logical_not().to(at::kByte);
  // Real slots have key 0 and padding key 1; stability keeps the real ones in order. Mask [0, 1,
  // 1] with n_gt 2 selects slots [1, 2].
  at::Tensor order = std::get<1>(padding.sort(/*stable=*/true, /*dim=*/1, /*descending=*/false)).narrow(1, 0, n_gt);
  at::Tensor sel_valid = t.inst_mask.gather(1, order);
  at::Tensor gt_index = at::where(sel_valid, order, at::Scalar(int64_t{-1}));
  at::Tensor lab = at::where(sel_valid, t.labels.gather(1, order), at::Scalar(int64_t{0}));
  // At least 1 and at most P, so the reversal below starts at an existing slot.
  at::Tensor npt = at::where(sel_valid, t.n_points.gather(1, order), at::Scalar(int64_t{1})).clamp(1, P);
  at::Tensor pts = t.points.gather(1, order.view({B, n_gt, 1, 1}).expand({B, n_gt, P, 2}));
  pts = at::where(sel_valid.view({B, n_gt, 1, 1}), pts, at::Scalar(0.5));

  // [group][positives | negatives][ground-truth slot].
  const int64_t rep = kd::checked_product({2, groups}, "2 * num_groups");
  const int64_t n_dn = kd::checked_product({rep, n_gt}, "the number of denoising queries");
  kd::checked_product({B, n_dn, std::max<int64_t>(P, 1), std::max<int64_t>(s.d_model, 2)}, "the denoising query batch");
  // Query index is group * 2 * n_gt + half * n_gt + slot: with n_gt 3, query 10 is group 1,
  // negative, slot 1.
  gt_index = gt_index.repeat({1, rep});
  lab = lab.repeat({1, rep});
  npt = npt.repeat({1, rep});
  pts = pts.repeat({1, rep, 1, 1});
  at::Tensor half = at::zeros({2, n_gt}, at::TensorOptions().device(dev).dtype(at::kBool));
  half.select(0, 1).fill_(true);
  at::Tensor is_negative = half.view({1, 2 * n_gt}).repeat({1, groups}).expand({B, n_dn}).contiguous();

  // Point noise: uniform in [-lam, lam) for positives; magnitude in
  // [lam, lam * neg_scale) with a random sign for negatives, from the same u.
  const double lam = s.point_noise;
  // The draws consume the generator in sequence, so reordering them changes what a fixed seed
  // produces.
  at::Tensor u = at::rand({B, n_dn, P, 2}, f32);
  at::Tensor pos_noise = (u * 2.0 - 1.0) * lam;
  at::Tensor sign = at::ones({B, n_dn, P, 2}, f32).masked_fill_(at::rand({B, n_dn, P, 2}, f32) < 0.5, -1.0);
  // With lam 0.03 and neg_scale 2, u = 0.5 gives a positive 0 and a negative 0.045 in magnitude. A
  // neg_scale below 1 gives m = 0, hence exactly lam.
  const double m = std::max(s.neg_scale - 1.0, 0.0);
  at::Tensor neg_noise = sign * (u * lam * m + lam);
  at::Tensor noise = at::where(is_negative.view({B, n_dn, 1, 1}), neg_noise, pos_noise);
  at::Tensor noised = (pts + noise).clamp(0.0, 1.0);

  // Vertex-order reversal of the valid prefix; padded slots of a reversed
  // copy repeat its new last vertex.
  at::Tensor reversed = at::rand({B, n_dn}, f32) < 0.5;
  at::Tensor j = at::arange(P, i64).view({1, 1, P});
  // For 3 valid points and P = 5 the indices are 2, 1, 0, 0, 0.
  at::Tensor idx_rev = (npt.unsqueeze(-1) - 1 - j).clamp_min(0);
  at::Tensor idx = at::where(reversed.unsqueeze(-1), idx_rev, j);
  noised = noised.gather(2, idx.unsqueeze(-1).expand({B, n_dn, P, 2}));

  // Label noise; padding slots (label 0) are never replaced.
  at::Tensor flip = (at::rand({B, n_dn}, f32) < s.label_noise).logical_and(lab > 0);
  // The upper bound is exclusive, so ids run from 1 to num_classes and may repeat the true label.
  at::Tensor random_ids = at::randint(1, kd::checked_sum({s.num_classes, 1}, "num_classes + 1"), {B, n_dn}, i64);
  at::Tensor noised_labels = at::where(flip, random_ids, lab.to(at::kLong));

  // Label c reads row c - 1; label 0 reads the extra last row, num_classes.
  at::Tensor row = at::where(noised_labels > 0, noised_labels - 1, at::Scalar(s.num_classes));
  at::Tensor content = at::embedding(label_weight, row).unsqueeze(2) +
                       pt_content.to(at::kFloat).unsqueeze(0).unsqueeze(0) + indicator_weight.select(0, 0);
  content = content.reshape({B, n_dn * P, s.d_model});
  at::Tensor pos = pt_pos.unsqueeze(0).unsqueeze(0).expand({B, n_dn, -1, -1}).reshape({B, n_dn * P, s.d_model});
  at::Tensor ref = noised.reshape({B, n_dn * P, 2});

  Pack out;
  out.content = content;
  out.pos_static = pos;
  out.ref = ref;
  out.groups = groups;
  out.dn_per_group = 2 * n_gt;
  out.num_instances = n_dn;
  out.gt_index = gt_index;
  out.is_negative = is_negative;
  out.reversed = reversed;
  out.noised_labels = noised_labels;
  return out;
}

at::Tensor attn_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, const at::Device& device) {
  const auto i64 = at::TensorOptions().device(device).dtype(at::kLong);
  // Two matching queries and two groups of one give ids [-1, -1, 0, 1]. dn_per_group counts point
  // queries here, not instances.
  at::Tensor ids = at::cat({at::full({n_match}, -1, i64), at::arange(groups, i64).repeat_interleave(dn_per_group)});
  return ids.unsqueeze(1).ne(ids.unsqueeze(0));
}

}  // namespace denoising
}  // namespace kd
