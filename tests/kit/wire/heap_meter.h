#pragma once
// The most heap a stretch of code held at once beyond what was live when it began, counted through
// the global operator new and delete, which this header replaces: include it in one file of a
// program only. Single-threaded use; the counts themselves are atomic so other threads do no harm.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qs::heap_meter {

inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> peakBytes{0};

inline void added(std::size_t n) {
  const std::size_t now = liveBytes.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace qs::heap_meter

namespace qs {

class HeapMeter {
 public:
  HeapMeter() : start_(heap_meter::liveBytes.load()) { heap_meter::peakBytes.store(start_); }
  std::size_t peakGrowth() const {
    const std::size_t peak = heap_meter::peakBytes.load();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_;
};

}  // namespace qs

// Out of line, so that the compiler never sees free() meet a pointer from operator new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  qs::heap_meter::added(malloc_usable_size(p));
  return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  qs::heap_meter::liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
