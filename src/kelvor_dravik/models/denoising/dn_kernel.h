// Tensor math of contrastive denoising queries and their attention mask
// (ATen only).
#pragma once
#include <ATen/ATen.h>

#include <cstdint>

namespace kd {
namespace denoising {

struct Settings {
  int64_t num_classes;  // K: category ids 1..K
  int64_t p_max;        // P
  int64_t d_model;      // D
  double label_noise;
  double point_noise;
  double neg_scale;
  int64_t max_instances;
  int64_t max_groups;
};

// Groups for a batch whose fullest image holds max_gt real instances.
int64_t num_groups_for(const Settings& s, int64_t max_gt);

// The targets as read: labels (B, G) as stored, inst_mask boolean (B, G),
// points 32-bit (B, G, P, 2) already padded to P slots, n_points 64-bit.
struct Targets {
  at::Tensor labels, inst_mask, points, n_points;
};

// Largest number of real instances in one image (0 without any instance
// slot); one host synchronisation.
int64_t max_real_instances(const at::Tensor& inst_mask);

// Points with P_t < P vertex slots padded to P by repeating the last slot.
at::Tensor pad_vertex_slots(const at::Tensor& points, int64_t p_max);

struct Pack {
  at::Tensor content;     // (B, N_dn * P, D)
  at::Tensor pos_static;  // (B, N_dn * P, D)
  at::Tensor ref;         // (B, N_dn * P, 2)
  int64_t groups = 0;
  int64_t dn_per_group = 0;
  int64_t num_instances = 0;
  at::Tensor gt_index, is_negative, reversed, noised_labels;  // (B, N_dn)
};

// Builds the denoising queries for max_gt >= 1.  Draws exactly five random
// tensors from the global generator of the targets' device.
Pack generate(const Settings& s, const Targets& t, int64_t max_gt, const at::Tensor& label_weight,
              const at::Tensor& indicator_weight, const at::Tensor& pt_content, const at::Tensor& pt_pos);

// (n_match + n_dn)^2 boolean mask, true where query and key belong to
// different groups (matching queries form group -1).
at::Tensor attn_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, const at::Device& device);

}  // namespace denoising
}  // namespace kd
