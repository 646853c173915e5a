/*
 * Computes the criterion's loss terms, and the index vectors and checks they rest on, from tensors
 * that are already gathered. The point and focal terms take a fused CPU kernel when the inputs
 * allow it and composed tensor operations otherwise. Matcher output is flattened into parallel
 * index vectors, whose entries at one position describe one pair; denoising metadata is turned
 * into similar vectors. Labels are category ids from 1, so the checks belong before building a
 * one-hot target, which subtracts 1 to get the class column. The functions share no state.
 */
#include "kd/torch_pch.h"

#include "focal_math.h"
#include "vertex_math.h"
#include "criterion_terms.h"
#include "fused_terms.h"
#include "kd/losses.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kd {
namespace criterion {

namespace vc = kd::vertexcost;

std::tuple<at::Tensor, at::Tensor, at::Tensor> point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                           const at::Tensor& valid) {
  at::Tensor v = valid.scalar_type() == at::kBool ? valid : valid.to(at::kBool);
  // The fused kernel walks raw buffers without broadcasting, so the shapes must agree exactly;
  // other inputs go through the composed operations below.
  if (pred.dim() == 3 && gt.dim() == 3 && pred.sizes() == gt.sizes() && pred.size(2) == 2 && v.dim() == 2 &&
      v.size(0) == pred.size(0) && v.size(1) == pred.size(1) && v.is_cpu() && fused_ok(pred, gt))
    return fused_point_terms(pred, gt, v);
  // The floors make an empty mask give 0 / 1 = 0 instead of 0 / 0.
  at::Tensor n_pts = v.sum().to(at::kFloat).clamp_min(1.0);
  at::Tensor n_seg = vc::segment_mask(gt, v, 1e-6).sum().to(at::kFloat).clamp_min(1.0);
  at::Tensor n_pad = v.logical_not().sum().to(at::kFloat).clamp_min(1.0);
  return {vc::masked_point_l1(pred, gt, v).sum() / n_pts, vc::edge_direction_loss(pred, gt, v, 1e-6).sum() / n_seg,
          vc::pad_slot_loss(pred, gt, v).sum() / n_pad};
}

at::Tensor focal_term(const at::Tensor& logits, const at::Tensor& cls_target, double alpha, double gamma,
                      const at::Tensor& norm) {
  // The fused sum supports first derivatives only. Equal sizes are required because its kernel
  // reads both buffers with one flat index.
  if (fused_ok(logits, cls_target) && logits.sizes() == cls_target.sizes())
    return fused_focal_sum(logits, cls_target, alpha, gamma) / norm;
  return kd::focal::sigmoid_focal_sum(logits, cls_target, alpha, gamma) / norm;
}

// Keeps t in the graph with a zero gradient. An infinite or NaN entry still makes the result NaN.
at::Tensor attached_zero(const at::Tensor& t) { return t.sum() * 0.0; }

at::Tensor closer_order(const at::Tensor& pred, const at::Tensor& gt_fwd, const at::Tensor& gt_rev,
                        const at::Tensor& valid) {
  // Ties compare false and so keep the forward order, as do NaN distances.
  return vc::masked_point_l1(pred, gt_rev, valid).lt(vc::masked_point_l1(pred, gt_fwd, valid));
}

Targets tile(const Targets& t, int64_t k) {
  return {t.labels.repeat({1, k}), t.points.repeat({1, k, 1, 1}), t.valid.repeat({1, k, 1}),
          t.inst_mask.repeat({1, k})};
}

int64_t copies_for(int64_t k, int64_t n_queries, const at::Tensor& inst_mask, int64_t g_slots) {
  // Returning here avoids reading inst_mask back from its device.
  if (k <= 1) return k;
  int64_t max_gt = 0;
  if (g_slots > 0) max_gt = inst_mask.sum(1).max().item<int64_t>();
  // With k = 6, 900 queries and at most 199 real instances, 900 / 200 = 4 copies are taken. The
  // outer maximum keeps one copy when instances outnumber queries.
  return std::max<int64_t>(1, std::min<int64_t>(k, n_queries / std::max<int64_t>(1, max_gt + 1)));
}

Pairs flatten_pairs(const std::vector<std::array<at::Tensor, 3>>& per_image, int64_t g_slots, int64_t k,
                    const at::Device& device) {
  std::vector<at::Tensor> bs, qs, gs, revs;
  Pairs out;
  int64_t b = 0;
  for (const auto& e : per_image) {
    at::Tensor q = e[0];
    if (q.numel() > 0) {
      at::Tensor g = e[1].to(device, at::kLong).reshape({-1});
      // Maps a tiled slot back to its original: with 10 slots per image, slot 23 is the third copy
      // of slot 3.
      if (k > 1) g = g.remainder(g_slots);
      q = q.to(device, at::kLong).reshape({-1});
      // Taking q's options makes the image index long and on the same device, as indexing together
      // with q needs.
      bs.push_back(at::full({q.numel()}, b, q.options()));
      qs.push_back(q);
      gs.push_back(g);
      revs.push_back(e[2].to(device, at::kBool).reshape({-1}));
      out.n += q.numel();
    }
    // Counts images without pairs too, so b stays the position in the batch.
    ++b;
  }
  // Concatenating an empty list would throw. With no pairs the four tensors stay undefined, so
  // test n before using them.
  if (out.n > 0) {
    out.b = at::cat(bs);
    out.q = at::cat(qs);
    out.g = at::cat(gs);
    out.rev = at::cat(revs);
  }
  return out;
}

void check_real(const at::Tensor& inst_mask_at, const at::Tensor& labels_at, int64_t k, const char* padded_msg) {
  at::Tensor bad_label = labels_at.lt(1).logical_or(labels_at.gt(k));
  at::Tensor padded = inst_mask_at.logical_not();
  // Valid input costs this single read-back; the second one merely selects the message. Padding is
  // reported first because a padded slot's label carries no meaning.
  if (!padded.logical_or(bad_label).any().item<bool>()) return;
  if (padded.any().item<bool>()) throw std::invalid_argument(padded_msg);
  throw std::invalid_argument("targets['labels'] must be category ids in 1..K for real instances");
}

void check_layer(const at::Tensor& logits, const at::Tensor& points, int64_t k, int64_t p, const std::string& name) {
  using kd::losses::shape_text;
  // The dimension count is tested first, so the size lookups after it cannot go out of range.
  if (logits.dim() != 3 || logits.size(2) != k)
    throw std::invalid_argument(name + ": pred_logits must be (B, N, " + std::to_string(k) + "), got " +
                                shape_text(logits));
  if (points.dim() != 4 || points.size(2) != p || points.size(3) != 2)
    throw std::invalid_argument(name + ": pred_points must be (B, N, " + std::to_string(p) + ", 2), got " +
                                shape_text(points));
  if (logits.size(0) != points.size(0) || logits.size(1) != points.size(1))
    throw std::invalid_argument(name + ": pred_logits " + shape_text(logits) + " and pred_points " +
                                shape_text(points) + " disagree");
}

at::Tensor one_hot_target(const at::Tensor& logits, const at::Tensor& b, const at::Tensor& q,
                          const at::Tensor& labels) {
  at::Tensor target = at::zeros_like(logits);
  // Undefined labels leave the target all zero, making every query a negative. Repeated index
  // triples are harmless, since each writes the same 1.
  if (labels.defined()) target.index_put_({b, q, labels - 1}, at::ones({}, target.options()));
  return target;
}

at::Tensor in_matched_order(const at::Tensor& rev, const at::Tensor& gt_fwd, const at::Tensor& gt_rev) {
  // The flag is reshaped to (M, 1, 1) so that one value selects all vertices and both coordinates
  // of its pair.
  return at::where(rev.view({-1, 1, 1}), gt_rev, gt_fwd);
}

DnQueries dn_queries(const at::Tensor& logits, const at::Tensor& gt_index_in, const at::Tensor& is_negative_in) {
  const at::Device device = logits.device();
  DnQueries d;
  d.gt_index = gt_index_in.to(device, at::kLong);
  at::Tensor is_negative = is_negative_in.to(device, at::kBool);
  const at::Tensor& gi = d.gt_index;
  if (gi.dim() != 2 || is_negative.dim() != 2 || logits.dim() < 2 || gi.size(0) != logits.size(0) ||
      gi.size(1) != logits.size(1) || is_negative.size(0) != logits.size(0) ||
      is_negative.size(1) != logits.size(1))
    throw std::invalid_argument("dn_meta gt_index / is_negative must be (B, N_dn)");
  at::Tensor supervised = gi.ge(0);
  at::Tensor positive = supervised.logical_and(is_negative.logical_not());
  // One index vector per dimension comes back, in matching order, so sb[i] and sq[i] locate the
  // same query. For gt_index [2, -1, 2, 0] with the third query negative, the supervised queries
  // are 0, 2, 3, the positive ones 0, 3, and gidx is 2, 0.
  std::vector<at::Tensor> s_idx = at::nonzero_numpy(supervised);
  d.sb = s_idx[0];
  d.sq = s_idx[1];
  std::vector<at::Tensor> p_idx = at::nonzero_numpy(positive);
  d.pb = p_idx[0];
  d.pq = p_idx[1];
  d.gidx = gi.index({d.pb, d.pq});
  return d;
}

void check_dn_real(const DnQueries& d, const at::Tensor& inst_mask) {
  // Covers negative queries as well as positive ones. Supervised slots are never below 0, so no
  // index wraps round to the end of the row.
  at::Tensor real = inst_mask.index({d.sb, d.gt_index.index({d.sb, d.sq})});
  if (real.logical_not().any().item<bool>())
    throw std::invalid_argument("dn_meta.gt_index refers to a padded (inst_mask False) instance");
}

void check_dn_labels(const at::Tensor& labels, int64_t k) {
  if (labels.lt(1).logical_or(labels.gt(k)).any().item<bool>())
    throw std::invalid_argument("targets['labels'] must be category ids in 1..K for real instances");
}

at::Tensor scalar_norm(int64_t count, const at::Device& device) {
  return at::full({}, static_cast<double>(std::max<int64_t>(count, 1)),
                  at::TensorOptions().dtype(at::kFloat).device(device));
}

std::vector<size_t> non_finite(const std::vector<at::Tensor>& terms) {
  std::vector<at::Tensor> detached;
  // Detaching keeps the check out of the graph, and stacking lets one read-back cover all terms.
  // The list must not be empty, because stack rejects an empty one.
  for (const at::Tensor& t : terms) detached.push_back(t.detach().reshape({}).to(at::kFloat));
  at::Tensor finite = at::isfinite(at::stack(detached));
  std::vector<size_t> out;
  if (finite.all().item<bool>()) return out;
  // Copied once to the CPU, so the loop does not synchronise with the device for each flag.
  at::Tensor flags = finite.cpu();
  for (size_t i = 0; i < terms.size(); ++i)
    if (!flags[static_cast<int64_t>(i)].item<bool>()) out.push_back(i);
  return out;
}

at::Tensor weighted_total(const std::vector<at::Tensor>& terms, const std::vector<double>& weights,
                          const at::Device& device) {
  at::Tensor total = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(device));
  // weights must hold at least as many entries as terms. Without terms the result is a plain zero
  // that has no graph.
  for (size_t i = 0; i < terms.size(); ++i) total = total + terms[i] * weights[i];
  return total;
}

}  // namespace criterion
}  // namespace kd
