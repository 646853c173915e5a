// Mixed-precision switches for code that must run in full precision.
#pragma once
#include <ATen/autocast_mode.h>
#include <c10/core/Device.h>

namespace kd {

// Switches autocast off for one device type for the guard's lifetime (what
// `torch.autocast(device_type, enabled=False)` does), restoring the previous
// state afterwards.  Only "cuda" and "cpu" carry an autocast state here.
class AutocastOff {
 public:
  explicit AutocastOff(c10::DeviceType type) : type_(type) {
    if (type_ == c10::DeviceType::CUDA) {
      prev_ = at::autocast::is_enabled();
      at::autocast::set_enabled(false);
    } else if (type_ == c10::DeviceType::CPU) {
      prev_ = at::autocast::is_cpu_enabled();
      at::autocast::set_cpu_enabled(false);
    }
  }
  ~AutocastOff() {
    if (type_ == c10::DeviceType::CUDA) at::autocast::set_enabled(prev_);
    else if (type_ == c10::DeviceType::CPU) at::autocast::set_cpu_enabled(prev_);
  }
  AutocastOff(const AutocastOff&) = delete;
  AutocastOff& operator=(const AutocastOff&) = delete;

 private:
  c10::DeviceType type_;
  bool prev_ = false;
};

// True when autocast is on for `type`.
inline bool autocast_enabled(c10::DeviceType type) {
  if (type == c10::DeviceType::CUDA) return at::autocast::is_enabled();
  if (type == c10::DeviceType::CPU) return at::autocast::is_cpu_enabled();
  return false;
}

}  // namespace kd
