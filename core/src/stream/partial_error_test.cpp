/*
 * Pins down the wording, variant order and accessors of the partial wire and merge errors, then
 * their conversion to EvalError. The first two tests compare whole messages, so a change in
 * wording, number format or order of alternatives shows up here. The later tests send merge errors
 * through to_eval_error and require the same text on the other side, along with the payload fields
 * they look up. Each test builds its own digests and errors; nothing is shared between them.
 */
#include "core/src/stream/partial_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmark {
namespace {

TEST(PartialWireError, MessagesKindsAndOrder) {
  struct Case {
    PartialWireError e;
    int index;
    const char* kind;
    const char* message;
  };
  // Rows that repeat an index take another branch of the text. KernelMismatch{1, 0} prints both
  // iou_type names, {0, 7} falls back to the bare number for the side that has no name, and a
  // third field of 2 turns both sides into numbers. The shape row holds 4294967295 to show that
  // the sizes print as unsigned.
  const std::vector<Case> cases = {
      {PartialWireError::TooShort{12, 13}, 0, "too_short",
       "partial too short: observed 12 bytes, minimum 13"},
      {PartialWireError::WrongMagic{{0x54, 0x4c, 0x0a, 0xff}}, 1, "wrong_magic",
       "wrong magic bytes: expected \"TLPS\", got [54, 4c, 0a, ff]"},
      {PartialWireError::WrongVersion{2, 7}, 2, "wrong_version",
       "wrong format_version: expected 2, got 7"},
      {PartialWireError::Crc{}, 3, "crc", "crc32 footer mismatch"},
      {PartialWireError::ParadigmMismatch{0, 2}, 4, "paradigm_mismatch",
       "paradigm_kind mismatch: expected an instance partial, got a panoptic partial"},
      {PartialWireError::KernelMismatch{1, 0}, 5, "kernel_mismatch",
       "kernel_kind mismatch: expected iou_type 'segm', got 'bbox'"},
      // Outside the instance paradigm the kernel is a number.
      {PartialWireError::KernelMismatch{0, 3, 2}, 5, "kernel_mismatch",
       "kernel_kind mismatch: expected 0, got 3"},
      {PartialWireError::KernelMismatch{0, 7}, 5, "kernel_mismatch",
       "kernel_kind mismatch: expected iou_type 'bbox', got 7"},
      {PartialWireError::ParadigmMismatch{1, 9}, 4, "paradigm_mismatch",
       "paradigm_kind mismatch: expected a semantic partial, got paradigm byte 9"},
      {PartialWireError::shape_mismatch({1, 4, 5000, 0}, {80, 4, 4294967295u, 1}), 6,
       "grid_mismatch",
       "shape fingerprint mismatch: expected [1, 4, 5000, 0], got [80, 4, 4294967295, 1]"},
      {PartialWireError::ParityMismatch{0, 1}, 7, "parity_mismatch",
       "parity_mode mismatch: expected 'strict', got 'corrected'"},
      {PartialWireError::ArchiveDecode{"boom"}, 8, "aligned_decode",
       "aligned archive validation failed: boom"},
      {PartialWireError::Internal{"pool"}, 9, "internal",
       "partial wire-format internal error: pool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.index(), c.index);
    // Kind is compared with the same number as the variant index, so its enumerators must stand in
    // the order of the alternatives. Moving one without the other breaks this line.
    EXPECT_EQ(static_cast<int>(c.e.kind()), c.index);
    EXPECT_EQ(c.e.kind_name(), c.kind);
    EXPECT_EQ(c.e.text(), c.message);
  }
}

TEST(PartialMergeError, MessagesAndOrder) {
  Digest32 a{}, b{};
  for (int j = 0; j < 32; ++j) {
    // One digest counts up from 00 to 1f and the other down from ff to e0, so swapped digests or
    // bytes out of order change the expected text.
    a[j] = static_cast<std::uint8_t>(j);
    b[j] = static_cast<std::uint8_t>(255 - j);
  }
  // The expected lists are spelt out nibble by nibble, without hex_byte_list: byte 0x1f gives
  // hex[1] and hex[15], thus "1f", always two lower-case digits.
  std::string ha = "[", hb = "[";
  const char* hex = "0123456789abcdef";
  for (int j = 0; j < 32; ++j) {
    // The comma operator puts both appends under the one condition, so neither list starts with a
    // separator.
    if (j) ha += ", ", hb += ", ";
    ha += {hex[a[j] >> 4], hex[a[j] & 15]};
    hb += {hex[b[j] >> 4], hex[b[j] & 15]};
  }
  ha += "]";
  hb += "]";

  PartialMergeError wire{PartialWireError{PartialWireError::Crc{}}};
  EXPECT_EQ(wire.index(), 0);
  EXPECT_EQ(wire.text(), "partial wire format rejected: crc32 footer mismatch");
  // The nested wire error stays reachable through wire(), which is null for a merge error of
  // another kind, as the dataset case below checks.
  ASSERT_NE(wire.wire(), nullptr);
  EXPECT_EQ(wire.wire()->kind(), PartialWireError::Kind::Crc);

  PartialMergeError ds{PartialMergeError::DatasetHashMismatch{a, b}};
  EXPECT_EQ(ds.index(), 1);
  EXPECT_EQ(ds.text(), "partial dataset_hash mismatch: expected " + ha + ", got " + hb);
  EXPECT_EQ(ds.wire(), nullptr);

  // The digests are passed the other way round from the dataset case, so a text with a fixed idea
  // of which one is expected would fail.
  PartialMergeError ph{PartialMergeError::ParamsHashMismatch{b, a}};
  EXPECT_EQ(ph.index(), 2);
  EXPECT_EQ(ph.text(), "partial params_hash mismatch: expected " + hb + ", got " + ha);
  // With what differs named, the hashes follow it.
  PartialMergeError named{PartialMergeError::ParamsHashMismatch{b, a, "the partial of rank 2 was written with x"}};
  EXPECT_EQ(named.text(),
            "partial params_hash mismatch: the partial of rank 2 was written with x (expected " + hb + ", got " + ha + ")");

  // The ranks go in as NO_RANK, 5 and come out as 5, 4294967295: overlap() stores the smaller one
  // first, so the message does not depend on the order in which the partials arrived. The negative
  // image id checks that it stays signed.
  PartialMergeError ov = PartialMergeError::overlap(PartialMergeError::NO_RANK, 5, -42);
  EXPECT_EQ(ov.index(), 3);
  const auto* o = ov.get_if<PartialMergeError::PartitionOverlap>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->rank_a, 5u);
  EXPECT_EQ(o->rank_b, 4294967295u);
  EXPECT_EQ(ov.text(), "partials cover image_id=-42 on both rank 5 and rank 4294967295");

  PartialMergeError rc{PartialMergeError::RankCollision{3}};
  EXPECT_EQ(rc.index(), 4);
  EXPECT_EQ(rc.text(), "partials share rank_id=3 in strict mode");
}

}  // namespace
}  // namespace tolmark

#include "core/src/base/text.hpp"
#include "core/src/stream/partial_eval_error.hpp"

namespace tolmark {
namespace {

TEST(PartialMergeError, ParamsMismatchKeepsWhatDiffersAsEvalError) {
  Digest32 a{}, b{};
  // One differing byte is enough to tell expected from got in the text.
  b[0] = 1;
  // Both forms of the message are tried, since an empty detail leaves just the hashes while a
  // filled one precedes them. The detail has to survive as a field too, not merely inside the
  // text.
  for (const std::string detail : {"", "the partial of rank 2 was written with use_cats=False"}) {
    PartialMergeError e{PartialMergeError::ParamsHashMismatch{a, b, detail}};
    const EvalError converted = to_eval_error(e);
    ASSERT_NE(converted.get_if<EvalError::PartialParamsMismatch>(), nullptr);
    EXPECT_EQ(converted.get_if<EvalError::PartialParamsMismatch>()->detail, detail);
    EXPECT_EQ(converted.text(), e.text());
  }
}

TEST(PartialMergeError, DatasetMismatchKeepsWhatDiffersAsEvalError) {
  Digest32 a{}, b{};
  b[0] = 1;
  const std::string hashes = "expected " + hex_byte_list(a) + ", got " + hex_byte_list(b);
  for (const std::string detail : {"", "the partial of rank 2 was written with ignore_label=7"}) {
    PartialMergeError e{PartialMergeError::DatasetHashMismatch{a, b, detail}};
    // The parentheses around the hashes belong to the form with a detail; without one the hashes
    // follow the colon directly.
    EXPECT_EQ(e.text(), detail.empty() ? "partial dataset_hash mismatch: " + hashes
                                       : "partial dataset_hash mismatch: " + detail + " (" + hashes + ")");
    const EvalError converted = to_eval_error(e);
    ASSERT_NE(converted.get_if<EvalError::PartialDatasetMismatch>(), nullptr);
    EXPECT_EQ(converted.get_if<EvalError::PartialDatasetMismatch>()->detail, detail);
    EXPECT_EQ(converted.text(), e.text());
  }
}

TEST(PartialMergeError, BecomesEvalErrorVariantForVariant) {
  Digest32 a{}, b{};
  a[0] = 1;
  b[0] = 2;
  const std::vector<PartialMergeError> cases = {
      PartialMergeError(PartialWireError(PartialWireError::WrongVersion{2, 9})),
      PartialMergeError(PartialMergeError::DatasetHashMismatch{a, b}),
      PartialMergeError(PartialMergeError::ParamsHashMismatch{b, a}),
      PartialMergeError::overlap(9, 2, 77),
      PartialMergeError(PartialMergeError::RankCollision{6}),
  };
  for (std::size_t j = 0; j < cases.size(); ++j) {
    const EvalError e = to_eval_error(cases[j]);
    // Merge indices 0 to 4 land on EvalError indices 11 to 15. The five alternatives must
    // therefore stay adjacent and in the same order there; one inserted before or among them
    // shifts this sum.
    EXPECT_EQ(e.index(), 11 + j);
    EXPECT_EQ(e.text(), cases[j].text()) << j;
  }
  const EvalError w = to_eval_error(cases[0]);
  // The wire error travels as an object, so a caller can still ask for its kind after the
  // conversion.
  ASSERT_NE(w.partial_wire_error<PartialWireError>(), nullptr);
  EXPECT_EQ(w.partial_wire_error<PartialWireError>()->kind(), PartialWireError::Kind::WrongVersion);
  const EvalError ov = to_eval_error(cases[3]);
  const auto* o = ov.get_if<EvalError::PartialPartitionOverlap>();
  ASSERT_NE(o, nullptr);
  // Built as overlap(9, 2, 77), hence already sorted to 2 and 9 before the conversion, which must
  // keep that order.
  EXPECT_EQ(o->rank_a, 2u);
  EXPECT_EQ(o->rank_b, 9u);
  EXPECT_EQ(o->image_id, 77);
}

}  // namespace
}  // namespace tolmark
