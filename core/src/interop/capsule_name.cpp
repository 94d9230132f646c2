/*
 * Compares a capsule's name with the accepted ones and, when none matches, words the refusal from
 * the same list.
 */
#include "core/src/interop/capsule_name.hpp"

#include "core/src/base/text.hpp"

namespace tolmark {

namespace {

std::string expected_text(const CapsuleKind& kind) {
  std::string out = "expected a capsule named ";
  for (std::size_t i = 0; i < kind.names.size(); ++i) {
    // The last name is joined with "or", earlier ones with commas: two names read "x" or "y".
    if (i > 0) out += i + 1 == kind.names.size() ? " or " : ", ";
    out += debug_quoted(kind.names[i]);
  }
  return out;
}

}  // namespace

Result<std::size_t, std::string> match_capsule_name(const char* name, const CapsuleKind& kind) {
  const std::string family(kind.family);
  // Must come before the string_view, which cannot be built from a null pointer.
  if (name == nullptr) return err(family + " capsule has no name; " + expected_text(kind));
  const std::string_view got(name);
  for (std::size_t i = 0; i < kind.names.size(); ++i)
    if (got == kind.names[i]) return i;
  if (kind.consumed != nullptr && got == kind.consumed) return err(family + " capsule has already been consumed");
  return err("unexpected " + family + " capsule name " + debug_quoted(got) + "; " + expected_text(kind));
}

}  // namespace tolmark
