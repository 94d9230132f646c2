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

// The LRP entries' argument refusals, and why: the sweep's optimum is that
// of an ascending grid only.
#define TOLMARK_LRP_REFUSALS_DOC                                                                      \
  "Refused (InvalidConfigError): a `tp_threshold` outside [0, 1] or NaN (an IoU lies in [0, 1], so\n" \
  "it would make every matched pair a true positive or none), and a `tau_grid` that is empty, not\n"  \
  "ascending or not finite (the search lowers the threshold along the grid and never gives back a\n"  \
  "detection it took, so after a lower threshold a higher one would count detections below it)."

// A submit interrupted as it queues its batch: raised on return, the batch
// kept. `counters` names what the class mirrors of an applied batch.
#define TOLMARK_SUBMIT_INTERRUPT_DOC(counters)                                                        \
  "\nCtrl-C before the batch is queued queues nothing. One that lands as it is queued is raised\n"     \
  "as the call returns, with the batch queued: `queue_depth` counts it, then " counters " once\n"      \
  "the worker has applied it, and submitting it again is refused as a repeated image."

// What the arguments every instance evaluation takes mean, in the words a
// pycocotools user knows them by.
#define TOLMARK_PARITY_MODE_DOC                                                                       \
  "`parity_mode` is \"strict\" (pycocotools' numbers, quirk for quirk) or \"corrected\" (the\n"     \
  "quirks mended; the README's table of quirk codes says what each mode does).\n"
#define TOLMARK_MAX_DETS_DOC                                                                          \
  "`max_dets` is the ladder of per-image detection caps, a list of ints (pycocotools' `maxDets`:\n" \
  "[1, 10, 100] for COCO, [20] for keypoints, [300] for LVIS), sorted here; the largest is the\n"   \
  "cap, and the statistics read the ladder as pycocotools' `summarize` does.\n"
#define TOLMARK_MAX_DETS_PER_IMAGE_DOC                                                                \
  "`max_dets_per_image` is the per-image detection cap, one int (100 in COCO).\n"
#define TOLMARK_USE_CATS_DOC                                                                          \
  "`use_cats` is a bool (pycocotools' `useCats`): True matches detections to ground truths of\n"    \
  "their own category, False pools every category.\n"
// The same switch on the panoptic and semantic entries.
#define TOLMARK_PANOPTIC_PARITY_DOC                                                                   \
  "`parity_mode` is \"strict\" (panopticapi's numbers: of a category's crowd segments only the\n"    \
  "last listed counts, and an empty overall, things or stuff average is refused) or\n"              \
  "\"corrected\" (every crowd segment counts, an empty average is 0, and a ground truth whose\n"    \
  "label map disagrees with its segments_info is refused); partials merged under \"strict\" may\n" \
  "not share a rank_id.\n"
#define TOLMARK_SEMANTIC_PARITY_DOC                                                                   \
  "`parity_mode` is \"strict\" or \"corrected\": a per-class ratio without support is NaN or 0.0\n" \
  "(AL2), and a prediction at or above `n_classes` under a ground-truth class is left out or\n"     \
  "refused; partials merged under \"strict\" may not share a rank_id.\n"
// The with-dataset summaries and the background evaluator on an LVIS handle.
#define TOLMARK_LVIS_HANDLE_DOC                                                                       \
  "A handle read by `CocoDataset.from_lvis_json` gets LVIS's federated rules but not its per-image\n" \
  "cap over all categories, so the numbers are neither LVISEval's nor COCOeval's and a warning\n"     \
  "says so; LVIS's come from `evaluate_bbox_grid_with_dataset` or\n"                                \
  "`evaluate_segm_grid_with_dataset` and `summarize_lvis`.\n"
#define TOLMARK_SUMMARY_ARGS_DOC TOLMARK_PARITY_MODE_DOC TOLMARK_MAX_DETS_DOC TOLMARK_USE_CATS_DOC "\n"
#define TOLMARK_GRID_ARGS_DOC TOLMARK_PARITY_MODE_DOC TOLMARK_MAX_DETS_PER_IMAGE_DOC TOLMARK_USE_CATS_DOC "\n"
// The worker options the three background classes share.
#define TOLMARK_WORKER_ARGS_DOC                                                                       \
  "`queue_capacity` is how many submitted items may wait for the worker; `worker_affinity` is\n"    \
  "the CPU index to pin the worker thread to (None: not pinned) and `worker_nice` its nice\n"       \
  "value; `shutdown_timeout_seconds` is how long a shutdown waits for the worker.\n"
