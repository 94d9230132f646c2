// The error value of the typed JSON reader: a message and, when the reader
// knows where the error arose, its 1-based line and column (line 0 = unknown).
#pragma once

#include <cstdint>
#include <string>

namespace tolmark {

struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // The error is a `NaN`, `Infinity` or `-Infinity` where the reader takes
  // finite numbers only: a non-finite value rather than a syntax error.
  bool non_finite = false;

  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;
  void append_text(std::string& out) const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

inline void JsonError::append_text(std::string& out) const {
  out += message;
  if (line >= 1) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
}

inline std::string JsonError::text() const {
  std::string s;
  append_text(s);
  return s;
}

}  // namespace tolmark
