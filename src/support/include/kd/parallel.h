// Loops over the OpenMP thread pool, for modules without torch headers (the
// torch modules may use at::parallel_for, which runs on the same pool).
// Plain C++, no Python types: call it with the GIL released.
#pragma once
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

namespace kd {

namespace detail {

// Set in a child process made by fork(): libgomp's thread pool does not
// survive fork, and a child that starts a parallel region where its parent
// had one waits forever for the parent's threads.  Registered when a module
// is loaded, so a fork after any pool use (ours or torch's) is seen.
inline std::atomic<bool> forked{false};
inline const int fork_guard = pthread_atfork(nullptr, nullptr, [] { forked.store(true); });

}  // namespace detail

// Threads a parallel loop of this thread may use: the count torch set with
// torch.set_num_threads (torch's OpenMP build keeps it in OpenMP's own
// setting), 1 inside a parallel region and in a forked child.  A data-loader
// worker, where torch sets one thread, computes serially.
inline int parallel_threads() {
  if (omp_in_parallel() || detail::forked.load(std::memory_order_relaxed)) return 1;
  return std::max(1, omp_get_max_threads());
}

// f(lo, hi) over consecutive chunks of [begin, end) of (nearly) equal size,
// one per thread and of at least `grain` indices where the range allows, on
// up to parallel_threads() threads; all in the caller's thread when there is
// one chunk or one thread.  The first exception thrown by a chunk is rethrown
// in the caller once every chunk has ended (chunks not yet begun are skipped).
template <class F>
void parallel_for(int64_t begin, int64_t end, int64_t grain, const F& f) {
  if (begin >= end) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t n = end - begin;
  const int64_t chunks = std::min<int64_t>((n + grain - 1) / grain, parallel_threads());
  if (chunks <= 1) {
    f(begin, end);
    return;
  }
  std::exception_ptr err;
  std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(static_cast<int>(chunks)) schedule(static, 1)
  for (int64_t c = 0; c < chunks; ++c) {
    // the first n % chunks chunks take one index more
    const int64_t q = n / chunks, rem = n % chunks;
    const int64_t lo = begin + q * c + std::min(c, rem), hi = lo + q + (c < rem ? 1 : 0);
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      f(lo, hi);
    } catch (...) {
#pragma omp critical(kd_parallel_error)
      if (!failed.exchange(true)) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace kd
