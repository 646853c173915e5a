#include "kd/torch_pch.h"

#include "focal_math.h"
#include "vertex_math.h"
#include "criterion_terms.h"
#include "fused_terms.h"
#include "kd/losses.h"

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

}  // namespace criterion
}  // namespace kd
