// Unicode properties used by the quoted rendering of names in messages.
// The tables are generated (tools/scripts/gen_unicode_tables.py).
#pragma once

namespace tolmark {

// False for control, format, surrogate, private-use, unassigned and
// separator code points (the space U+0020 excepted).
bool is_printable(char32_t cp);
// True for combining marks (general categories Mn and Me).
bool is_grapheme_extend(char32_t cp);

}  // namespace tolmark
