// AddressSanitizer's manual poisoning, for storage the program manages
// itself (mapped blocks kept for reuse): a block waiting for reuse, and the
// part of a reused one past what was asked for, are reported when touched,
// as freed or overrun heap storage is. No-ops in other builds.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TOLMARK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLMARK_ASAN 1
#endif
#endif

#if defined(TOLMARK_ASAN)
extern "C" void __asan_poison_memory_region(void const volatile* addr, std::size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
extern "C" int __asan_address_is_poisoned(void const volatile* addr);
#endif

namespace tolmark {

inline void asan_poison(const void* p, std::size_t n) {
#if defined(TOLMARK_ASAN)
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void asan_unpoison(const void* p, std::size_t n) {
#if defined(TOLMARK_ASAN)
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace tolmark
