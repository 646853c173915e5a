#include "query_math.h"

#include "kd/autocast.h"

namespace kd {
namespace queries {

at::Tensor combine(const at::Tensor& inst, const at::Tensor& pt, int64_t num_queries, int64_t d_model) {
  // The instance axis is the outer one, so vertex slots of one instance are
  // contiguous in the result.
  return (inst.unsqueeze(1) + pt.unsqueeze(0)).reshape({num_queries, d_model});
}

at::Tensor initial_reference(const at::Tensor& pos_static, const at::Tensor& weight, const at::Tensor& bias) {
  // Under bfloat16/float16 autocast the linear layer would otherwise run in
  // the lower precision; the anchors are kept in full precision throughout.
  AutocastOff off(pos_static.device().type());
  at::Tensor q = pos_static.to(at::kFloat);
  at::Tensor w = weight.to(at::kFloat);
  at::Tensor b = bias.defined() ? bias.to(at::kFloat) : bias;
  at::Tensor r = at::linear(q, w, b).to(at::kFloat);
  return at::sigmoid(r);
}

at::Tensor expand_batch(const at::Tensor& table, int64_t batch) {
  return table.unsqueeze(0).expand({batch, -1, -1});
}

}  // namespace queries
}  // namespace kd
