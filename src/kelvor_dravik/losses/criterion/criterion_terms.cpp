#include "kd/torch_pch.h"

#include "focal_math.h"
#include "vertex_math.h"
#include "criterion_terms.h"
#include "fused_terms.h"
#include "kd/losses.h"

#include <algorithm>
#include <stdexcept>

namespace kd {
namespace criterion {

namespace vc = kd::vertexcost;

std::tuple<at::Tensor, at::Tensor, at::Tensor> point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                           const at::Tensor& valid) {
  at::Tensor v = valid.scalar_type() == at::kBool ? valid : valid.to(at::kBool);
  if (pred.dim() == 3 && gt.dim() == 3 && pred.sizes() == gt.sizes() && pred.size(2) == 2 && v.dim() == 2 &&
      v.size(0) == pred.size(0) && v.size(1) == pred.size(1) && v.is_cpu() && fused_ok(pred, gt))
    return fused_point_terms(pred, gt, v);
  at::Tensor n_pts = v.sum().to(at::kFloat).clamp_min(1.0);
  at::Tensor n_seg = vc::segment_mask(gt, v, 1e-6).sum().to(at::kFloat).clamp_min(1.0);
  at::Tensor n_pad = v.logical_not().sum().to(at::kFloat).clamp_min(1.0);
  return {vc::masked_point_l1(pred, gt, v).sum() / n_pts, vc::edge_direction_loss(pred, gt, v, 1e-6).sum() / n_seg,
          vc::pad_slot_loss(pred, gt, v).sum() / n_pad};
}

at::Tensor focal_term(const at::Tensor& logits, const at::Tensor& cls_target, double alpha, double gamma,
                      const at::Tensor& norm) {
  if (fused_ok(logits, cls_target) && logits.sizes() == cls_target.sizes())
    return fused_focal_sum(logits, cls_target, alpha, gamma) / norm;
  return kd::focal::sigmoid_focal_sum(logits, cls_target, alpha, gamma) / norm;
}

at::Tensor attached_zero(const at::Tensor& t) { return t.sum() * 0.0; }

at::Tensor closer_order(const at::Tensor& pred, const at::Tensor& gt_fwd, const at::Tensor& gt_rev,
                        const at::Tensor& valid) {
  return vc::masked_point_l1(pred, gt_rev, valid).lt(vc::masked_point_l1(pred, gt_fwd, valid));
}

Targets tile(const Targets& t, int64_t k) {
  return {t.labels.repeat({1, k}), t.points.repeat({1, k, 1, 1}), t.valid.repeat({1, k, 1}),
          t.inst_mask.repeat({1, k})};
}

int64_t copies_for(int64_t k, int64_t n_queries, const at::Tensor& inst_mask, int64_t g_slots) {
  if (k <= 1) return k;
  int64_t max_gt = 0;
  if (g_slots > 0) max_gt = inst_mask.sum(1).max().item<int64_t>();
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
      if (k > 1) g = g.remainder(g_slots);
      q = q.to(device, at::kLong).reshape({-1});
      bs.push_back(at::full({q.numel()}, b, q.options()));
      qs.push_back(q);
      gs.push_back(g);
      revs.push_back(e[2].to(device, at::kBool).reshape({-1}));
      out.n += q.numel();
    }
    ++b;
  }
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
  if (!padded.logical_or(bad_label).any().item<bool>()) return;
  if (padded.any().item<bool>()) throw std::invalid_argument(padded_msg);
  throw std::invalid_argument("targets['labels'] must be category ids in 1..K for real instances");
}

at::Tensor scalar_norm(int64_t count, const at::Device& device) {
  return at::full({}, static_cast<double>(std::max<int64_t>(count, 1)),
                  at::TensorOptions().dtype(at::kFloat).device(device));
}

std::vector<size_t> non_finite(const std::vector<at::Tensor>& terms) {
  std::vector<at::Tensor> detached;
  for (const at::Tensor& t : terms) detached.push_back(t.detach().reshape({}).to(at::kFloat));
  at::Tensor finite = at::isfinite(at::stack(detached));
  std::vector<size_t> out;
  if (finite.all().item<bool>()) return out;
  at::Tensor flags = finite.cpu();
  for (size_t i = 0; i < terms.size(); ++i)
    if (!flags[static_cast<int64_t>(i)].item<bool>()) out.push_back(i);
  return out;
}

at::Tensor weighted_total(const std::vector<at::Tensor>& terms, const std::vector<double>& weights,
                          const at::Device& device) {
  at::Tensor total = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(device));
  for (size_t i = 0; i < terms.size(); ++i) total = total + terms[i] * weights[i];
  return total;
}

}  // namespace criterion
}  // namespace kd
