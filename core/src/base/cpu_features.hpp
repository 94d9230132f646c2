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

struct CpuFeatures {
  bool sse2 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool popcnt = false;
  bool pclmul = false;
  bool avx = false;
  bool avx2 = false;
  bool bmi = false;
  bool bmi2 = false;
  bool fma = false;
  bool lzcnt = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512cd = false;
  bool avx512vl = false;
  bool avx512vbmi2 = false;
};

namespace cpu_features_detail {

inline CpuFeatures read_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();  // needed when run from a static initialiser
  f.sse2 = __builtin_cpu_supports("sse2");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.pclmul = __builtin_cpu_supports("pclmul");
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi = __builtin_cpu_supports("bmi");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.fma = __builtin_cpu_supports("fma");
#if defined(__clang__)
  // Clang (16 included) has no "lzcnt" feature name: its CPUID bit (leaf
  // 0x80000001, ECX bit 5) read directly.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  f.lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
#else
  f.lzcnt = __builtin_cpu_supports("lzcnt");
#endif
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512dq = __builtin_cpu_supports("avx512dq");
  f.avx512cd = __builtin_cpu_supports("avx512cd");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
#endif
  return f;
}

}  // namespace cpu_features_detail

// This processor's features (a function-local constant: one read, safe
// from any thread).
inline const CpuFeatures& cpu_features() {
  static const CpuFeatures f = cpu_features_detail::read_cpu_features();
  return f;
}

}  // namespace tolmark
