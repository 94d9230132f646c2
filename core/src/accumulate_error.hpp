// Error and mode types used by accumulation and summaries, until the shared
// definitions are on the main line (kept in a namespace of their own so they
// can never collide with them).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tolmark {
namespace accum_interim {

struct EvalError {
  enum class Kind : std::uint8_t { DimensionMismatch = 0, InvalidConfig = 5 };
  Kind k;
  std::string detail;

  static EvalError dimension_mismatch(std::string d) {
    return EvalError{Kind::DimensionMismatch, std::move(d)};
  }
  static EvalError invalid_config(std::string d) {
    return EvalError{Kind::InvalidConfig, std::move(d)};
  }
  Kind kind() const { return k; }
  std::string fmt() const {
    return (k == Kind::DimensionMismatch ? "dimension mismatch: " : "invalid config: ") + detail;
  }
};

enum class ParityMode : std::uint8_t { Strict = 0, Corrected = 1 };
enum class LvisFrequency : std::uint8_t { R = 0, C = 1, F = 2 };

}  // namespace accum_interim

using accum_interim::EvalError;
using accum_interim::LvisFrequency;
using accum_interim::ParityMode;

}  // namespace tolmark
