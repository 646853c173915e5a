/*
 * Evaluates the focal and point losses in single passes over CPU buffers, computing each value
 * together with its derivative with respect to the prediction. The kernels write raw sums and
 * gradient buffers; the wrapper functions then hand both to SavedGrad, which attaches them to the
 * autograd graph. Its backward pass just scales and adds the stored gradients, so second
 * derivatives are refused. Callers must test fused_ok first, because the kernels assume CPU
 * buffers of one floating type and give the target no gradient.
 */
#include "kd/torch_pch.h"

#include <cmath>

#include "fused_terms.h"

namespace kd {
namespace criterion {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

bool fused_ok(const at::Tensor& pred, const at::Tensor& target) {
  // Both tensors must share a type because the kernels read them through pointers of the same T.
  const auto st = pred.scalar_type();
  return pred.is_cpu() && target.is_cpu() && (st == at::kFloat || st == at::kDouble) &&
         target.scalar_type() == st && !target.requires_grad();
}

namespace {

// Gradient saved by the forward pass; backward scales it by the incoming one.
struct SavedGrad : public torch::autograd::Function<SavedGrad> {
  // pred does not enter the value; passing it as an input is what links the output to it in the
  // graph.
  static variable_list forward(AutogradContext* ctx, const at::Tensor& /*pred: the input the saved gradient is for*/, const at::Tensor& values,
                               const at::Tensor& grads) {
    ctx->saved_data["grads"] = grads;
    return {values};
  }
  static variable_list backward(AutogradContext* ctx, variable_list grad_out) {
    // The saved gradient is a constant: a graph of this backward (for a
    // second derivative) would be silently wrong, so refuse to build one.
    TORCH_CHECK(!at::GradMode::is_enabled(),
                "the criterion's fused CPU terms give first derivatives only (create_graph=True is not supported)");
    at::Tensor g = ctx->saved_data["grads"].toTensor();  // (n_out, *pred.shape)
    // Flattening lets a scalar output and a vector of three terms share the loop below, with one
    // incoming factor per saved gradient.
    at::Tensor go = grad_out[0].reshape({-1});
    at::Tensor grad_pred;
    for (int64_t i = 0; i < g.size(0); ++i) {
      at::Tensor part = g[i] * go[i];
      grad_pred = grad_pred.defined() ? grad_pred + part : part;
    }
    // One entry is due per forward argument; the undefined ones mean that values and grads receive
    // no gradient.
    return {grad_pred, at::Tensor(), at::Tensor()};
  }
};

template <class T>
inline T sgn(T d) {
  // Gives 0 at d = 0, the subgradient used for the absolute value there, and also 0 for NaN.
  return static_cast<T>((d > 0) - (d < 0));
}

template <class T>
void focal_kernel(const T* x, const T* t, T* grad, int64_t n, double alpha, double gamma, double& total) {
  double acc = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const T xi = x[i], ti = t[i];
    const T p = T(1) / (T(1) + std::exp(-xi));
    // Shifting by max(-x, 0) keeps the exponents in the logarithm at or below 0. At x = -100 they
    // are -100 and 0, so the logarithm is about 0 and ce is 100 for t = 1 and about 0 for t = 0.
    const T max_val = xi < 0 ? -xi : T(0);
    const T ce = (T(1) - ti) * xi + max_val + std::log(std::exp(-max_val) + std::exp(-xi - max_val));
    const T p_t = p * ti + (T(1) - p) * (T(1) - ti);
    const T base = T(1) - p_t;
    const T f = std::pow(base, static_cast<T>(gamma));
    T df = 0;  // d f / d x
    // At base = 0 a gamma below 1 would give an infinite power times zero, hence NaN; df stays 0
    // instead.
    if (gamma != 0.0 && base > 0) {
      df = static_cast<T>(gamma) * std::pow(base, static_cast<T>(gamma - 1.0)) * (-(T(2) * ti - T(1)) * p * (T(1) - p));
    }
    T a_t = T(1);
    // A negative alpha turns class weighting off. With alpha = 0.25, targets of 1 weigh 0.25 and
    // targets of 0 weigh 0.75.
    if (alpha >= 0) a_t = static_cast<T>(alpha) * ti + static_cast<T>(1.0 - alpha) * (T(1) - ti);
    acc += static_cast<double>(a_t * ce * f);
    // Product rule over ce * f, where the derivative of ce by x is p - t.
    grad[i] = a_t * ((p - ti) * f + ce * df);
  }
  total = acc;
}

template <class T>
void point_kernel(const T* pred, const T* gt, const bool* valid, int64_t m, int64_t p, T* g_l1, T* g_dir, T* g_pad,
                  double sums[3], double counts[3]) {
  const T eps = static_cast<T>(1e-6), eps2 = eps * eps;
  double s_l1 = 0, s_dir = 0, s_pad = 0, c_pts = 0, c_seg = 0, c_pad = 0;
  for (int64_t i = 0; i < m; ++i) {
    const T* pr = pred + i * p * 2;
    const T* gr = gt + i * p * 2;
    const bool* v = valid + i * p;
    T* gl = g_l1 + i * p * 2;
    T* gd = g_dir + i * p * 2;
    T* gp = g_pad + i * p * 2;
    int64_t nv = 0;
    for (int64_t j = 0; j < p; ++j) nv += v[j] ? 1 : 0;
    // Index nv - 1 is the last valid vertex provided the valid slots come first. Padded
    // predictions are pulled towards that ground-truth vertex, or towards vertex 0 when none is
    // valid.
    const int64_t last = nv > 0 ? nv - 1 : 0;
    const T lx = gr[2 * last], ly = gr[2 * last + 1];
    // The masks multiply (as in the composed form), so a non-finite value in
    // a masked slot still shows in the term.
    T l1 = 0, pad = 0;
    for (int64_t j = 0; j < p; ++j) {
      const T w = v[j] ? T(1) : T(0), wp = T(1) - w;
      const T dx = pr[2 * j] - gr[2 * j], dy = pr[2 * j + 1] - gr[2 * j + 1];
      const T px = pr[2 * j] - lx, py = pr[2 * j + 1] - ly;
      l1 += (std::fabs(dx) + std::fabs(dy)) * w;
      pad += (std::fabs(px) + std::fabs(py)) * wp;
      gl[2 * j] = sgn(dx) * w;
      gl[2 * j + 1] = sgn(dy) * w;
      gp[2 * j] = sgn(px) * wp;
      gp[2 * j + 1] = sgn(py) * wp;
      // The buffer arrives uninitialised and the segment loop adds into it, so it must be cleared
      // for the whole row first.
      gd[2 * j] = gd[2 * j + 1] = 0;
    }
    c_pts += static_cast<double>(nv);
    c_pad += static_cast<double>(p - nv);
    T dir = 0;
    for (int64_t j = 0; j + 1 < p; ++j) {
      const T gx = gr[2 * j + 2] - gr[2 * j], gy = gr[2 * j + 3] - gr[2 * j + 1];
      const T ng = std::sqrt(gx * gx + gy * gy);
      // A segment counts when both ends are valid and the ground-truth edge is longer than eps; a
      // shorter one has no usable direction.
      const T w = (v[j] && v[j + 1] && ng > eps) ? T(1) : T(0);
      c_seg += static_cast<double>(w);
      const T vx = pr[2 * j + 2] - pr[2 * j], vy = pr[2 * j + 3] - pr[2 * j + 1];
      const T np = std::sqrt(vx * vx + vy * vy);
      const T dot = vx * gx + vy * gy;
      const T raw = np * ng;
      // The floor avoids division by zero when predicted vertices coincide. Perpendicular unit
      // edges give dot 0 and den 1, so a term of 1; opposite ones give 2.
      const T den = raw < eps2 ? eps2 : raw;
      dir += (T(1) - dot / den) * w;
      // d(1 - cos)/d pv; the norm's gradient is zero at a zero-length segment
      T ax = -gx / den, ay = -gy / den;
      // A floored denominator is a constant, so its derivative is left out; this also avoids
      // dividing by np = 0.
      if (raw >= eps2 && np > 0) {
        const T k = dot * ng / (np * den * den);
        ax += k * vx;
        ay += k * vy;
      }
      ax *= w;
      ay *= w;
      // The edge is next minus current vertex, so its derivative goes to the two ends with
      // opposite signs. Inner vertices collect from both neighbouring segments.
      gd[2 * j + 2] += ax;
      gd[2 * j + 3] += ay;
      gd[2 * j] -= ax;
      gd[2 * j + 1] -= ay;
    }
    s_l1 += static_cast<double>(l1);
    s_dir += static_cast<double>(dir);
    s_pad += static_cast<double>(pad);
  }
  sums[0] = s_l1;
  sums[1] = s_dir;
  sums[2] = s_pad;
  counts[0] = c_pts;
  counts[1] = c_seg;
  counts[2] = c_pad;
}

}  // namespace

at::Tensor fused_focal_sum(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma) {
  // The kernel uses one flat index for all buffers, so each needs the same contiguous layout.
  at::Tensor x = logits.contiguous(), t = targets.contiguous();
  at::Tensor grad = at::empty_like(x, at::MemoryFormat::Contiguous);
  double total = 0.0;
  {
    at::NoGradGuard ng;
    AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "fused_focal_sum", [&] {
      focal_kernel<scalar_t>(x.data_ptr<scalar_t>(), t.data_ptr<scalar_t>(), grad.data_ptr<scalar_t>(), x.numel(),
                             alpha, gamma, total);
    });
  }
  at::Tensor value = at::full({}, total, x.options().requires_grad(false));
  // The added leading dimension is the output count that backward loops over, here 1.
  return SavedGrad::apply(logits, value, grad.unsqueeze(0))[0];
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> fused_point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                                 const at::Tensor& valid) {
  at::Tensor pr = pred.contiguous(), g = gt.contiguous();
  at::Tensor v = valid.to(at::kBool).contiguous();
  const int64_t m = pr.size(0), p = pr.size(1);
  at::Tensor grads = at::empty({3, m, p, 2}, pr.options().requires_grad(false));
  double sums[3] = {0, 0, 0}, counts[3] = {0, 0, 0};
  {
    at::NoGradGuard ng;
    AT_DISPATCH_FLOATING_TYPES(pr.scalar_type(), "fused_point_terms", [&] {
      scalar_t* gp = grads.data_ptr<scalar_t>();
      // The three gradients lie back to back, m * p * 2 values each: for m = 4 and p = 20 they
      // start at 0, 160 and 320.
      point_kernel<scalar_t>(pr.data_ptr<scalar_t>(), g.data_ptr<scalar_t>(), v.data_ptr<bool>(), m, p, gp,
                             gp + m * p * 2, gp + 2 * m * p * 2, sums, counts);
    });
    // counts are exact integers; the normalisers are floored at 1 in 32-bit float
    for (int i = 0; i < 3; ++i) {
      const double n = static_cast<double>(static_cast<float>(counts[i] < 1.0 ? 1.0 : counts[i]));
      // The counts depend on gt and valid but not on pred, so dividing the gradient by the same n
      // is its exact normalisation.
      grads[i].div_(n);
      sums[i] /= n;
    }
  }
  at::Tensor values = at::tensor({sums[0], sums[1], sums[2]}, pr.options().requires_grad(false));
  at::Tensor out = SavedGrad::apply(pred, values, grads)[0];
  // The three scalars are views of one node's output, so a single backward call serves them all.
  return {out[0], out[1], out[2]};
}

}  // namespace criterion
}  // namespace kd
