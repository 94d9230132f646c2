#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from small generated documents.

    fuzz/make_corpus.py OUT_DIR [--partial-seeds PATH_TO_fuzz_partial_seeds]

One folder per target under OUT_DIR. Nothing is downloaded: every document is
built here (the partial bodies by the C++ writer, which runs the evaluator).
"""
import argparse
import json
import os
import random
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from make_sample import compress_counts as coco_rle_string  # noqa: E402


def runs_of_box(h, w, x0, y0, bw, bh):
    """Column-major runs of a filled rectangle."""
    pix = [0] * (h * w)
    for x in range(x0, min(w, x0 + bw)):
        for y in range(y0, min(h, y0 + bh)):
            pix[x * h + y] = 1
    runs, cur, n = [], 0, 0
    for p in pix:
        if p != cur:
            runs.append(n)
            cur, n = p, 0
        n += 1
    runs.append(n)
    return runs


def gt_docs(rng):
    def image(i, **kw):
        d = {"id": i, "width": 64, "height": 48}
        d.update(kw)
        return d

    def ann(i, img, cat, **kw):
        d = {"id": i, "image_id": img, "category_id": cat, "bbox": [1.5, 2, 10, 8.25], "area": 82.5, "iscrowd": 0}
        d.update(kw)
        return d

    cats = [{"id": 1, "name": "person", "supercategory": "human"}, {"id": 2, "name": "cat"}]
    runs = runs_of_box(48, 64, 3, 4, 10, 12)
    docs = {
        "minimal": {"images": [image(1)], "annotations": [ann(1, 1, 1)], "categories": cats},
        "empty": {"images": [], "annotations": [], "categories": []},
        "kinds": {
            "info": {"year": 2017, "nested": [1, {"a": None}]},
            "licenses": [],
            "images": [image(1, file_name="a\u00e9.jpg"), image(2, width=1, height=1), image(9)],
            "annotations": [
                ann(1, 1, 1, segmentation=[[1, 2, 11, 2, 11, 10, 1, 10]]),
                ann(2, 1, 2, segmentation={"size": [48, 64], "counts": coco_rle_string(runs)}, iscrowd=1),
                ann(3, 2, 1, segmentation={"size": [48, 64], "counts": runs}, ignore=1),
                ann(4, 9, 2, keypoints=[1, 2, 2, 3, 4, 1, 0, 0, 0], num_keypoints=2),
                ann(5, 9, 1, bbox=[1e-300, -0.0, 1e10, 5e-324], area=0),
            ],
            "categories": cats,
        },
        "reordered": {"categories": cats, "annotations": [ann(7, 3, 2)], "images": [image(3)]},
    }
    # Enough elements that chunks split them on up to 8 workers.
    many = {"images": [image(i) for i in range(1, 41)], "categories": cats, "annotations": []}
    for i in range(1, 121):
        many["annotations"].append(ann(i, rng.randint(1, 40), rng.randint(1, 2),
                                       bbox=[rng.randint(0, 50), rng.randint(0, 40), rng.randint(1, 9), 3]))
    docs["many"] = many
    out = {k: json.dumps(v) for k, v in docs.items()}
    out["spaced"] = json.dumps(docs["kinds"], indent=1)
    out["escapes"] = '{"images":[{"id":1,"width":2,"height":3,"file_name":"\\u00e9\\ud83d\\ude00\\n"}],' \
                     '"annotations":[],"categories":[{"id":1,"name":"\\"q\\""}],"im\\u0061ges":[]}'
    out["duplicate_key"] = '{"images":[],"images":[],"annotations":[],"categories":[]}'
    out["numbers"] = '{"images":[{"id":1,"width":2,"height":3}],"annotations":[{"id":1,"image_id":1,' \
                     '"category_id":1,"bbox":[1E2,-0,0.5e-3,18446744073709551615],"area":1.0}],' \
                     '"categories":[{"id":1,"name":"a"}]}'
    return out


def detection_docs(rng):
    runs = runs_of_box(48, 64, 3, 4, 10, 12)
    base = {"image_id": 1, "category_id": 1, "score": 0.5, "bbox": [1, 2, 3, 4]}
    recs = [
        dict(base),
        dict(base, id=7, area=12.5),
        dict(base, segmentation={"size": [48, 64], "counts": coco_rle_string(runs)}),
        dict(base, segmentation={"size": [48, 64], "counts": runs}, score=1e-9),
        dict(base, segmentation=[[1, 2, 11, 2, 11, 10]], image_id=2),
        dict(base, keypoints=[1, 2, 1, 3, 4, 1], num_keypoints=2, category_id=3),
    ]
    out = {"one": json.dumps([recs[0]]), "kinds": json.dumps(recs), "empty": "[]",
           "spaced": json.dumps(recs, indent=2)}
    many = [dict(base, image_id=rng.randint(1, 30), score=rng.random(),
                 bbox=[rng.randint(0, 50), rng.randint(0, 40), 5, 5]) for _ in range(80)]
    out["many"] = json.dumps(many)
    # Float32 values widened, as detectors print them, small scores among them.
    f32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]  # noqa: E731
    out["float32"] = json.dumps([dict(base, image_id=rng.randint(1, 30), score=f32(rng.random() ** 3),
                                      bbox=[f32(rng.uniform(0, 600)) for _ in range(4)]) for _ in range(80)])
    out["no_bbox_rle"] = json.dumps([{"image_id": 1, "category_id": 1, "score": 0.9,
                                      "segmentation": {"size": [48, 64], "counts": coco_rle_string(runs)}}])
    return out


def lvis_docs():
    cats = [{"id": 1, "name": "a", "frequency": "r"}, {"id": 2, "name": "b", "frequency": "c"},
            {"id": 3, "name": "c", "frequency": "f", "synset": "c.n.01"}]
    images = [{"id": 1, "width": 64, "height": 48, "neg_category_ids": [2], "not_exhaustive_category_ids": [3]},
              {"id": 2, "width": 64, "height": 48, "neg_category_ids": [], "not_exhaustive_category_ids": []}]
    anns = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "area": 12,
             "segmentation": [[1, 2, 4, 2, 4, 6]]},
            {"id": 2, "image_id": 2, "category_id": 3, "bbox": [5, 5, 5, 5], "area": 25,
             "segmentation": [[5, 5, 10, 5, 10, 10, 5, 10]]}]
    return {"basic": json.dumps({"images": images, "annotations": anns, "categories": cats}),
            "conflict": json.dumps({"images": [dict(images[0], neg_category_ids=[1])], "annotations": anns[:1],
                                    "categories": cats}),
            "no_frequency": json.dumps({"images": images[1:], "annotations": [],
                                        "categories": [{"id": 1, "name": "a"}]})}


def rle_inputs():
    def inp(flags, h, w, ratio, a, b):
        return struct.pack("<BIIB", flags, h, w, ratio) + a.encode() + b"\n" + b.encode()

    box = runs_of_box(20, 30, 2, 3, 9, 7)
    other = runs_of_box(20, 30, 6, 1, 12, 5)
    return {
        "boxes": inp(0, 20, 30, 3, coco_rle_string(box), coco_rle_string(other)),
        "empty": inp(0, 20, 30, 1, "", ""),
        "short_total": inp(0, 20, 30, 60, coco_rle_string([5, 10]), coco_rle_string(box[:3])),
        "long_total": inp(0, 5, 5, 10, coco_rle_string([3, 40, 2]), coco_rle_string([0, 1000])),
        "huge_image": inp(1, 100000, 70000, 2, coco_rle_string([7, 4294967295]), coco_rle_string([1 << 31, 9])),
        "zero_runs": inp(0, 9, 9, 5, coco_rle_string([0, 0, 4, 0, 3]), coco_rle_string([81])),
    }


def polygon_inputs():
    def coords_small(vals):
        return b"".join(struct.pack("<Bh", 0, int(v * 8)) for v in vals)

    def coords_raw(vals):
        return b"".join(struct.pack("<Bd", 210, v) for v in vals)

    def inp(flags, h, w, polys):
        return struct.pack("<BIH", flags, h, w) + b"".join(bytes([n]) + c for n, c in polys)

    tri = [1, 1, 20, 3, 8, 17]
    square = [2.5, 2.5, 12.5, 2.5, 12.5, 12.5, 2.5, 12.5]
    return {
        "triangle": inp(0, 30, 30, [(6, coords_small(tri))]),
        "two": inp(2, 30, 40, [(8, coords_small(square)), (6, coords_small(tri))]),
        "huge_coords": inp(0, 30, 30, [(6, coords_raw([-1e300, 5, 1e300, 5, 3, 1e308]))]),
        "tall": inp(0x81, 4000000000, 5, [(6, coords_small([0, 0, 4, 0, 2, 3000]))]),
        "odd": inp(0, 10, 10, [(5, coords_small([1, 2, 3, 4, 5]))]),
        "nan": inp(0, 10, 10, [(6, coords_raw([1, 2, 3, float("nan"), 5, 6]))]),
    }


def dlpack_inputs():
    def rec(reader, ndim, code, bits, shape, strides=None, data=b"", layout=0, offset=0, lanes=1):
        layout |= 2 if strides is not None else 0
        b = struct.pack("<BBBBBHB", reader, 0, ndim, code, bits, lanes, layout)
        b += bytes(shape) + bytes(strides if strides is not None else [0] * len(shape))
        return b + bytes([offset]) + data

    f64 = struct.pack("<4d", 1.0, 2.5, -3.0, 1e300)
    return {
        "f64_vector": rec(0, 1, 2, 64, [4], data=f64),
        "i64_vector": rec(1, 1, 0, 64, [2], strides=[1], data=struct.pack("<2q", 5, -7)),
        "u32_vector": rec(2, 1, 1, 32, [3], data=struct.pack("<3I", 1, 2, 3)),
        "boxes": rec(3, 2, 2, 64, [1, 4], data=f64),
        "keypoints": rec(4, 3, 2, 64, [1, 1, 3], data=f64[:24]),
        "flags_bool": rec(5, 1, 6, 8, [5], data=b"\x01\x00\x01\x01\x00"),
        "flags_i64": rec(5, 1, 0, 64, [2], data=struct.pack("<2q", 1, -1)),
        "bitmask_c": rec(6, 2, 1, 8, [2, 3], strides=[3, 1], data=b"\x01\x00\x01\x01\x00\x01"),
        "bitmask_fortran": rec(6, 2, 6, 8, [2, 3], strides=[1, 2], data=b"\x01\x00\x01\x01\x00\x01"),
        "empty_null": rec(0, 1, 2, 64, [0], layout=4),
        "offset": rec(0, 1, 2, 64, [3], data=b"\x00" * 8 + f64[:24], offset=8),
    }


def png_file(w, h, color_type, bit_depth, rows, interlace=0, extra=b""):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, bit_depth, color_type, 0, 0, interlace)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def png_inputs():
    gray = [bytes((x * y) % 256 for x in range(7)) for y in range(5)]
    rgb = [bytes(v for x in range(6) for v in (x, y, x ^ y)) for y in range(4)]
    return {
        "gray8": png_file(7, 5, 0, 8, gray),
        "rgb8": png_file(6, 4, 2, 8, rgb),
        "gray16": png_file(3, 2, 0, 16, [b"\x00\x01" * 3] * 2),
        "palette": png_file(2, 2, 3, 8, [b"\x00\x01"] * 2, extra=b"\x00\x00\x00\x06PLTE" + b"\x00" * 6 + b"\x00" * 4),
        "rgba8": png_file(2, 1, 6, 8, [b"\x01\x02\x03\x04" * 2]),
        "truncated": png_file(7, 5, 0, 8, gray)[:-30],
    }


def semantic_body(counts, image_ids, updates):
    """A semantic partial body: counts, ascending ids, then the 20-byte root."""
    r = 8 * len(counts) + 8 * len(image_ids)
    out = struct.pack("<%dQ" % len(counts), *counts) + struct.pack("<%dq" % len(image_ids), *image_ids)
    return out + struct.pack("<iIIiI", -r, len(counts), updates, 8 * len(counts) - (r + 12), len(image_ids))


def semantic_partial_inputs():
    """First byte: strict parity (bit 0), whole blobs (1), two blobs (2),
    ignore label 255 (3), n_classes - 1 in bits 4-6; then the bodies, the
    first of two behind a u16 length."""
    def flags(n, strict=1, two=0, ignore=0):
        return bytes([strict | (two << 2) | (ignore << 3) | ((n - 1) << 4)])

    b2 = semantic_body([1, 0, 1, 0], [5], 1)
    b3 = semantic_body(list(range(9)), [-4, 7, 9], 3)
    b3_other = semantic_body([0] * 9, [1], 2)
    return {
        "two_classes": flags(2) + b2,
        "three_classes_ignore": flags(3, strict=0, ignore=1) + b3,
        "two_ranks": flags(3, two=1) + struct.pack("<H", len(b3)) + b3 + b3_other,
        "no_images": flags(8) + semantic_body([0] * 64, [], 0),
        "wrong_length": flags(2) + semantic_body([1, 2, 3], [], 1),
        "overlap": flags(3, two=1) + struct.pack("<H", len(b3)) + b3 + b3,
    }


def panoptic_png_inputs():
    # Front: a segment count, then (id u32, category u8, area u8) per segment.
    ids = [[0, 5, 5, 7], [5, 5, 0, 7], [0, 0, 7, 7]]
    rows = [bytes(b for v in row for b in (v & 0xFF, (v >> 8) & 0xFF, v >> 16)) for row in ids]
    png = png_file(4, 3, 2, 8, rows)
    two = bytes([2]) + struct.pack("<IBB", 5, 1, 4) + struct.pack("<IBB", 7, 2, 4)
    return {
        "declared": two + png,
        "undeclared": bytes([1]) + struct.pack("<IBB", 5, 1, 4) + png,
        "interlaced": two + png_file(4, 3, 2, 8, rows, interlace=1),
        "hashed_id": bytes([1]) + struct.pack("<IBB", 0x80000005, 1, 1) + png,
        "gray": two + png_inputs()["gray8"],
    }


def panoptic_partial_inputs():
    rec = struct.pack("<qdQQQ", 1, 2.0, 2, 0, 0)
    ids = struct.pack("<qq", -4, 11)
    plain = rec + ids + struct.pack("<iIB3xiIiII", -56, 1, 0, 0, 0, -36, 2, 2)
    # Retained: totals, one image's records, its entry, the ids, the root.
    entry = struct.pack("<qiI", 11, 40 - (80 + 8), 1)
    retained = rec + rec + entry + struct.pack("<q", 11) + struct.pack("<iIB3xiIiII", -104, 1, 1, 80 - 116, 1, 96 - 124, 1, 1)
    return {"plain": plain, "retained": retained, "empty_root": bytes(32)}


def arrow_manifest_inputs():
    """Batches for the Arrow manifest target, in its reading order: the column
    count, then per column its format index, name (after the first, which is
    `key`), length, offset, null count, bitmap flag and buffers, then the
    top-level struct. Valid manifests of every accepted column type, sliced
    and with nulls, and malformed ones for each check."""
    fmt = {f: i for i, f in enumerate(["l", "i", "L", "I", "u", "U", "vu", "g", "n", "b", "+s"])}

    def small(v):
        return bytes([v]) if v < 250 else b"\xfa" + struct.pack("<q", v)

    def bitmap(valid):
        out = bytearray((len(valid) + 7) // 8)
        for j, ok in enumerate(valid):
            if ok:
                out[j // 8] |= 1 << (j % 8)
        return bytes(out)

    def head(kind, name, length, offset, nulls, valid):
        # The null count reads as byte % 5 - 1: 0 is "unknown" (-1).
        out = bytes([fmt[kind]]) + (name.encode() + b"\0" if name is not None else b"")
        out += small(length) + bytes([offset, nulls + 1])
        return out + (b"\1" + bitmap(valid) if valid is not None else b"\0")

    def keep_buffers():
        return b"\1"  # the buffer count stays the format's

    def ints(kind, name, values, offset=0, valid=None, nulls=0, width=8):
        code = {("l", 8): "<q", ("L", 8): "<Q", ("i", 4): "<i", ("I", 4): "<I", ("g", 8): "<d"}[(kind, width)]
        slots = [0] * offset + list(values)
        body = b"".join(struct.pack(code, v) for v in slots)
        return head(kind, name, len(values), offset, nulls, valid) + body + keep_buffers()

    def strings(kind, name, values, offset=0, valid=None, nulls=0, raw_offsets=None):
        w = "<i" if kind == "u" else "<q"
        data = [b""] * offset + [v if isinstance(v, bytes) else v.encode() for v in values]
        offs, at = [0], 0
        for d in data:
            at += len(d)
            offs.append(at)
        if raw_offsets is not None:
            offs = raw_offsets
        blob = b"".join(data)
        body = b"".join(struct.pack(w, o) for o in offs) + blob[:max(offs)].ljust(max(offs), b"\0")
        return head(kind, name, len(values), offset, nulls, valid) + body + keep_buffers()

    def views(name, values, offset=0, valid=None, nulls=0, bad_index=False):
        slots = [b""] * offset + [v.encode() for v in values]
        long = b"".join(v for v in slots if len(v) > 12)
        recs, at = b"", 0
        for v in slots:
            if len(v) <= 12:
                recs += struct.pack("<i", len(v)) + v.ljust(12, b"\0")
            else:
                recs += struct.pack("<i", len(v)) + v[:4] + struct.pack("<ii", 1 if bad_index else 0, at)
                at += len(v)
        n_data = 1 if long else 0
        out = head("vu", name, len(values), offset, nulls, valid) + recs + bytes([n_data])
        if long:
            out += bytes([len(long)]) + long
        return out + bytes(8 * n_data)  # the sizes buffer, written by the target

    def bools(name, bits):
        return head("b", name, len(bits), 0, 0, None) + bitmap(bits) + keep_buffers()

    def batch(cols, length, offset=0, extra_child=False):
        top = small(length) + bytes([offset, 1, 0 if extra_child else 1, 0])
        return bytes([len(cols)]) + b"".join(cols) + top

    keys = [3, 1, 7, 42]
    cams = ["front", "rear", "front", "side"]
    seeds = {
        "int64_utf8": batch([ints("l", None, keys), strings("u", "camera", cams)], 4),
        "two_axes": batch([ints("l", None, keys), strings("u", "camera", cams),
                           strings("u", "time", ["day", "night", "day", "dusk"])], 4),
        "sliced": batch([ints("l", None, keys, offset=2), strings("u", "camera", cams, offset=3)], 4),
        "nulls": batch([ints("l", None, keys), strings("u", "camera", cams, valid=[1, 0, 1, 0], nulls=2)], 4),
        "unknown_null_count": batch([ints("l", None, keys), strings("u", "camera", cams, valid=[1, 1, 0, 1],
                                                                    nulls=-1)], 4),
        "large_string": batch([ints("l", None, keys), strings("U", "camera", cams, offset=1)], 4),
        "string_view": batch([ints("l", None, keys), views("camera", ["front", "a-much-longer-name",
                                                                     "x", "also-past-twelve"], offset=1)], 4),
        "int32_keys": batch([ints("i", None, keys, width=4), strings("u", "c", cams)], 4),
        "unsigned_keys": batch([ints("L", None, keys), strings("u", "c", cams)], 4),
        "uint32_keys": batch([ints("I", None, keys, width=4), strings("u", "c", cams)], 4),
        "utf8_keys": batch([strings("u", None, ["a", "b", "c", "d"]), strings("u", "c", cams)], 4),
        "key_with_null": batch([ints("l", None, keys, valid=[1, 1, 0, 1], nulls=1), strings("u", "c", cams)], 4),
        "duplicate_key": batch([ints("l", None, [5, 5, 6, 7]), strings("u", "c", cams)], 4),
        "empty": batch([ints("l", None, []), strings("u", "c", [])], 0),
        "no_columns": batch([], 0),
        "key_only": batch([ints("l", None, keys)], 4),
        "unicode": batch([ints("l", None, keys), strings("u", "w\u00e9ather", ["\u00e9t\u00e9", "\u96e8", "", "x"])], 4),
        "invalid_utf8": batch([ints("l", None, keys), strings("u", "c", ["ok", b"\xff\xfe", "a", "b"])], 4),
        "decreasing_offsets": batch([ints("l", None, keys), strings("u", "c", cams, raw_offsets=[0, 5, 3, 9, 13])],
                                    4),
        "bad_view_index": batch([ints("l", None, keys), views("c", ["short", "past-twelve-bytes", "a", "b"],
                                                              bad_index=True)], 4),
        "float_column": batch([ints("l", None, keys), ints("g", "score", [0.5, 1.0, 2.0, 3.0])], 4),
        "null_column": batch([ints("l", None, keys), head("n", "c", 4, 0, 0, None) + keep_buffers()], 4),
        "bool_column": batch([ints("l", None, keys), bools("flag", [1, 0, 1, 1])], 4),
        "child_longer": batch([ints("l", None, keys), strings("u", "c", cams)], 2),
        "child_shorter": batch([ints("l", None, keys[:2]), strings("u", "c", cams)], 4),
        "extra_child": batch([ints("l", None, keys), strings("u", "c", cams)], 4, extra_child=True),
        "huge_length": batch([ints("l", None, keys), strings("u", "c", cams)], 1 << 40),
        # The flag byte 0 and then the count to keep: one buffer where the
        # format has two, four where a string has three.
        "too_few_buffers": batch([ints("l", None, keys)[:-1] + b"\0\1", strings("u", "c", cams)], 4),
        "too_many_buffers": batch([ints("l", None, keys), strings("u", "c", cams)[:-1] + b"\0\4"], 4),
    }
    # Then a byte per capsule (schema, array, stream) picking its name: 0 the
    # right one, else another structure's name, none, or a near miss.
    good = seeds["int64_utf8"]
    seeds.update({name: good + picks for name, picks in CAPSULE_NAME_CASES.items()})
    return seeds


# The wrong-name cases, also kept in fuzz/regressions/arrow_manifest/.
CAPSULE_NAME_CASES = {
    "schema_schema_capsules": b"\x00\x06\x00",
    "array_schema_capsules": b"\x01\x06\x00",
    "stream_capsule_holding_an_array": b"\x00\x00\x06",
    "stream_capsule_holding_a_schema": b"\x00\x00\x05",
    "unnamed_schema_capsule": b"\x03\x00\x00",
    "near_miss_names": b"\x04\x04\x04",
}


def json_scan_inputs(gt, dets):
    out = {}
    for i, (name, doc) in enumerate(list(gt.items())[:4] + list(dets.items())[:3]):
        out[name] = bytes([i % 16]) + doc.encode()
    out["strings"] = b"\x05" + b'[{"a":"]}\\"{"},{"b":[1,{"c":2}]} , {}]'
    return out


def write(folder, items):
    os.makedirs(folder, exist_ok=True)
    for name, data in items.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--partial-seeds")
    args = ap.parse_args()
    rng = random.Random(27)
    gt = gt_docs(rng)
    dets = detection_docs(rng)
    write(os.path.join(args.out, "gt_json"), gt)
    write(os.path.join(args.out, "detections_json"), dets)
    write(os.path.join(args.out, "lvis_json"), lvis_docs())
    write(os.path.join(args.out, "json_scan"), json_scan_inputs(gt, dets))
    write(os.path.join(args.out, "rle"), rle_inputs())
    write(os.path.join(args.out, "polygon"), polygon_inputs())
    write(os.path.join(args.out, "dlpack"), dlpack_inputs())
    write(os.path.join(args.out, "png"), png_inputs())
    write(os.path.join(args.out, "semantic_png"), png_inputs())
    write(os.path.join(args.out, "semantic_partial"), semantic_partial_inputs())
    write(os.path.join(args.out, "panoptic_png"), panoptic_png_inputs())
    write(os.path.join(args.out, "panoptic_partial"), panoptic_partial_inputs())
    write(os.path.join(args.out, "arrow_manifest"), arrow_manifest_inputs())
    if args.partial_seeds:
        subprocess.run([args.partial_seeds, os.path.join(args.out, "instance_partial")], check=True,
                       stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
