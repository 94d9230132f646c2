// The processor features the kernels choose their code by: read once, on
// first use, and never changed afterwards. Each kernel with a wide form
// checks here for the features its target attribute names (all of them: a
// form compiled for "avx2,bmi2" runs only where both are present) and
// picks its form once, outside its loops. First use may come from a static
// initialiser: the features are read from the processor then and there.
#pragma once

#if defined(__x86_64__) && defined(__clang__)
#include <cpuid.h>
#endif

namespace tolmark {

// Each feature as CpuFeatures names it and as __builtin_cpu_supports does
// (which takes a literal, so the list is expanded rather than looped over).
#define TOLMARK_CPU_FEATURE_LIST(X)                                                                          \
  X(sse2, "sse2") X(sse41, "sse4.1") X(sse42, "sse4.2") X(popcnt, "popcnt") X(pclmul, "pclmul") X(avx, "avx") \
  X(avx2, "avx2") X(bmi, "bmi") X(bmi2, "bmi2") X(fma, "fma") X(avx512f, "avx512f") X(avx512bw, "avx512bw") \
  X(avx512dq, "avx512dq") X(avx512cd, "avx512cd") X(avx512vl, "avx512vl") X(avx512vbmi2, "avx512vbmi2")

struct CpuFeatures {
#define TOLMARK_CPU_FIELD(field, name) bool field = false;
  TOLMARK_CPU_FEATURE_LIST(TOLMARK_CPU_FIELD)
#undef TOLMARK_CPU_FIELD
  bool lzcnt = false;
};

namespace cpu_features_detail {

inline CpuFeatures read_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();  // needed when run from a static initialiser
#define TOLMARK_CPU_READ(field, name) f.field = __builtin_cpu_supports(name);
  TOLMARK_CPU_FEATURE_LIST(TOLMARK_CPU_READ)
#undef TOLMARK_CPU_READ
#if defined(__clang__)
  // Clang (16 included) has no "lzcnt" feature name: its CPUID bit (leaf
  // 0x80000001, ECX bit 5) read directly.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  f.lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
#else
  f.lzcnt = __builtin_cpu_supports("lzcnt");
#endif
#endif
  return f;
}

}  // namespace cpu_features_detail

#undef TOLMARK_CPU_FEATURE_LIST

// This processor's features (a function-local constant: one read, safe
// from any thread).
inline const CpuFeatures& cpu_features() {
  static const CpuFeatures f = cpu_features_detail::read_cpu_features();
  return f;
}

}  // namespace tolmark
