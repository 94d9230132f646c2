// Docstring text shared by the entries that take the same argument.
#pragma once

// `use_cats=False` and equal scores at the per-image cap: the two modes
// order an image's detections differently before the cap (the strict order
// is the reference's, which pools categories list by list).
#define TOLMARK_USE_CATS_TIES_DOC                                                                     \
  "With use_cats=False, detections of equal score at the per-image cap are taken in the\n"            \
  "reference's order under parity_mode=\"strict\" (the image's detections category by category,\n"    \
  "ascending id, each category in input order) and in input order under \"corrected\", so the two\n"  \
  "modes can keep different detections there."
