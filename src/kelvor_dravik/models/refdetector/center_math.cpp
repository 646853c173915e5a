/*
 * Runs the detector's convolution blocks on given weights and turns its dense maps into a fixed
 * number of slots. Decoding ranks heatmap peaks over classes and cells together, then uses the
 * winning cells to read the offset and subpixel maps. Logits and points are gathered with the same
 * indices, so slot i of both describes one detection.
 */
#include "center_math.h"

#include "kd/norm.h"

namespace kd {
namespace refdetector {

at::Tensor conv_gn_relu(const at::Tensor& x, const at::Tensor& conv_w, int64_t groups, const at::Tensor& gn_w,
                        const at::Tensor& gn_b, double eps) {
  at::Tensor y = kd::group_norm(at::conv2d(x, conv_w, {}, 1, 1), groups, gn_w, gn_b, eps);
  return at::relu_(y);
}

at::Tensor project_out(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  return at::conv2d(x, w, b).to(at::kFloat);
}

Decoded decode(const at::Tensor& center_logits, const at::Tensor& offsets, const at::Tensor& subpixel,
               int64_t num_slots, int64_t p_max, double neg_logit) {
  const at::Tensor logits = center_logits.to(at::kFloat);
  const int64_t B = logits.size(0), K = logits.size(1), Hc = logits.size(2), Wc = logits.size(3);
  const int64_t C = Hc * Wc;
  const int64_t P = p_max;

  at::Tensor heat = at::sigmoid(logits);
  // Stride 1 and padding 1 keep the map size, so the comparison is cell by cell. Two equal
  // neighbouring maxima both survive.
  const at::Tensor pooled = at::max_pool2d(heat, {3, 3}, {1, 1}, {1, 1});
  heat = heat * pooled.eq(heat).to(heat.scalar_type());

  const at::Tensor flat = heat.reshape({B, K * C});
  // topk fails if asked for more entries than exist.
  const int64_t n_eff = std::min(num_slots, K * C);
  auto top = at::topk(flat, n_eff, /*dim=*/1, /*largest=*/true, /*sorted=*/true);
  const at::Tensor& score = std::get<0>(top);
  const at::Tensor& idx = std::get<1>(top);  // (B, n_eff) int64

  // With Hc = 50 and Wc = 100, index 5230 gives class 1, cell 230, row 2 and column 30.
  const at::Tensor cls = at::div(idx, C, "floor");
  const at::Tensor cell = idx - cls * C;
  const at::Tensor row = at::div(cell, Wc, "floor");
  const at::Tensor col = cell - row * Wc;

  // A selected cell that is not a peak (score 0 after suppression) only fills
  // a slot: it must not report its raw logit, which would bring back the very
  // neighbours the suppression removed.
  const at::Tensor is_peak = score.gt(0);
  const at::Tensor peak_logit = logits.reshape({B, K * C}).gather(1, idx);
  const at::Tensor slot_logit = at::where(is_peak, peak_logit, at::full({}, neg_logit, peak_logit.options()));

  at::Tensor pred_logits = at::full({B, num_slots, K}, neg_logit, logits.options());
  // narrow returns a view, so this writes into pred_logits; a slot's other classes keep neg_logit.
  pred_logits.narrow(1, 0, n_eff).scatter_(2, cls.unsqueeze(-1), slot_logit.unsqueeze(-1));

  // Channels 2v and 2v + 1 hold x and y of vertex v.
  const at::Tensor off = offsets.to(at::kFloat)
                             .reshape({B, 2 * P, C})
                             .gather(2, cell.unsqueeze(1).expand({B, 2 * P, n_eff}))
                             .transpose(1, 2)
                             .reshape({B, n_eff, P, 2});
  const at::Tensor sub =
      subpixel.to(at::kFloat).reshape({B, 2, C}).gather(2, cell.unsqueeze(1).expand({B, 2, n_eff})).transpose(1, 2);
  // Column 30 with subpixel 0.5 on a width of 100 gives 0.305.
  const at::Tensor cx = (col.to(at::kFloat) + sub.select(2, 0)) / static_cast<double>(Wc);
  const at::Tensor cy = (row.to(at::kFloat) + sub.select(2, 1)) / static_cast<double>(Hc);
  const at::Tensor center = at::stack({cx, cy}, -1);  // (B, n_eff, 2)
  at::Tensor pts = (center.unsqueeze(2) + off).clamp(0.0, 1.0);
  pts = pts * is_peak.to(at::kFloat).view({B, n_eff, 1, 1});

  at::Tensor pred_points = at::zeros({B, num_slots, P, 2}, logits.options());
  pred_points.narrow(1, 0, n_eff).copy_(pts);
  return {pred_logits, pred_points};
}

}  // namespace refdetector
}  // namespace kd
