"""The instance partial body, read by a decoder written here from the byte
layout alone (struct and zlib), and the parameter archive built here."""
import math
import struct
import zlib

import pytest

HEADER = (0, 1, 0, 4, bytes(range(32)), bytes(range(100, 132)), (80, 4, 5000, 1))


# ---- an independent reader of blobs --------------------------------------

class Body:
    def __init__(self, buf):
        self.buf = buf
        self.spans = []  # (start, end) of every vector's and long string's bytes

    def u8(self, at):
        return self.buf[at]

    def u32(self, at):
        return struct.unpack_from("<I", self.buf, at)[0]

    def i64(self, at):
        return struct.unpack_from("<q", self.buf, at)[0]

    def f64(self, at):
        return struct.unpack_from("<d", self.buf, at)[0]

    def vec(self, field, fmt, align):
        rel, count = struct.unpack_from("<iI", self.buf, field)
        start = field + rel
        size = struct.calcsize("<" + fmt)
        assert 0 <= start and start + count * size <= len(self.buf)
        if count:
            assert start % align == 0, (field, start, align)
            self.spans.append((start, start + count * size))
        return start, count

    def values(self, field, fmt, align):
        start, count = self.vec(field, fmt, align)
        return list(struct.unpack_from("<%d%s" % (count, fmt), self.buf, start))

    def raw(self, field):
        start, count = self.vec(field, "B", 1)
        return bytes(self.buf[start:start + count])

    def flat(self, field, fmt, align):
        rows, cols = struct.unpack_from("<II", self.buf, field)
        data = self.raw(field + 8) if fmt == "B" else self.values(field + 8, fmt, align)
        return (rows, cols, data)

    def string(self, field):
        b0 = self.buf[field]
        if b0 & 0xC0 == 0x80:
            word, rel = struct.unpack_from("<Ii", self.buf, field)
            n = (word & 63) | ((word >> 8) << 6)
            start = field + rel
            self.spans.append((start, start + n))
            return bytes(self.buf[start:start + n]).decode("utf-8")
        raw = bytes(self.buf[field:field + 8])
        n = raw.index(0xFF) if 0xFF in raw else 8
        assert all(b == 0xFF for b in raw[n:])
        return raw[:n].decode("utf-8")

    def records(self, field, size, align):
        start, count = self.vec(field, "B" * size, align)
        assert count == 0 or start % align == 0
        return [start + j * size for j in range(count)]


def open_blob(blob):
    assert blob[:4] == b"TLPS" and blob[4] == 2
    (crc,) = struct.unpack_from("<I", blob, len(blob) - 4)
    assert crc == zlib.crc32(blob[:-4])
    (hl,) = struct.unpack_from("<I", blob, 5)
    h = blob[9:9 + hl][hl - 100:]
    header = (h[0], struct.unpack_from("<I", h, 4)[0], h[8],
              struct.unpack_from("<I", h, 16)[0] if h[12] else None,
              bytes(h[20:52]), bytes(h[52:84]), struct.unpack_from("<4I", h, 84))
    assert h[12] in (0, 1)
    assert all(b == 0 for b in h[1:4] + h[9:12] + h[13:16])
    if not h[12]:
        assert struct.unpack_from("<I", h, 16)[0] == 0
    return header, blob[9 + hl:-4]


def decode_body(body, reader=None):
    r = reader or Body(body)
    root = len(body) - 72
    assert root >= 0 and root % 8 == 0
    assert body[root + 68:root + 72] == b"\0\0\0\0"
    out = [struct.unpack_from("<Q", body, root)[0], r.i64(root + 8), r.values(root + 16, "q", 8)]
    cells = []
    for at in r.records(root + 24, 60, 4):
        cells.append((r.u32(at), r.u32(at + 4), r.u32(at + 8), r.values(at + 12, "d", 8),
                      r.flat(at + 20, "B", 1), r.flat(at + 36, "B", 1), r.raw(at + 52)))
    out.append(cells)

    def optional(tag_at, field, size, align, one):
        tag = r.u8(tag_at)
        assert tag in (0, 1)
        if not tag:
            assert body[tag_at:field + 8] == bytes(field + 8 - tag_at)
            return None
        assert body[tag_at + 1:field] == bytes(field - tag_at - 1)
        return [one(at) for at in r.records(field, size, align)]

    def meta(at):
        assert body[at + 12:at + 16] == b"\0\0\0\0"
        return (r.u32(at), r.u32(at + 4), r.u32(at + 8), r.i64(at + 16), r.i64(at + 24), r.f64(at + 32),
                r.f64(at + 40), struct.unpack_from("<Q", body, at + 48)[0], r.values(at + 56, "q", 8),
                r.values(at + 64, "q", 8), r.flat(at + 72, "q", 8), r.flat(at + 88, "q", 8))

    def iou(at):
        return (r.u32(at), r.u32(at + 4), r.flat(at + 8, "d", 8))

    def det(at):
        seg = None
        if r.u8(at + 72):
            assert r.u8(at + 72) == 1
            if r.u8(at + 76) == 0:
                polys = [r.values(f, "d", 8) for f in r.records(at + 80, 8, 4)]
                seg = ("polygons", polys)
                assert body[at + 88:at + 100] == bytes(12)
            else:
                assert r.u8(at + 76) == 1
                h, w = r.u32(at + 80), r.u32(at + 84)
                counts = r.string(at + 92) if r.u8(at + 88) == 0 else r.values(at + 92, "I", 4)
                seg = ("rle", h, w, counts)
        else:
            assert body[at + 72:at + 100] == bytes(28)
        for z in (73, 74, 75, 77, 78, 79, 89, 90, 91):
            assert body[at + z] == 0, z
        kp = r.values(at + 104, "d", 8) if r.u8(at + 100) else None
        nk = r.u32(at + 116) if r.u8(at + 112) else None
        return (r.i64(at), r.i64(at + 8), r.i64(at + 16), r.f64(at + 24),
                struct.unpack_from("<4d", body, at + 32), r.f64(at + 64), seg, kp, nk)

    out.append(optional(root + 32, root + 36, 104, 8, meta))
    out.append(optional(root + 44, root + 48, 24, 4, iou))
    out.append(optional(root + 56, root + 60, 120, 8, det))
    return tuple(out)


# ---- fixtures -------------------------------------------------------------

def rich_contents():
    cells = [
        (0, 0, 1, [0.9, 0.5, 0.25], (2, 3, b"\x01\x00\x00\x01\x01\x00"), (2, 3, b"\x00\x00\x01\x00\x00\x01"),
         b"\x00\x01"),
        (0, 2, 1, [], (2, 0, b""), (2, 0, b""), b"\x00"),
        (4, 3, 7, [0.125], (2, 1, b"\x01\x01"), (2, 1, b"\x00\x00"), b""),
    ]
    metas = [(0, 0, 1, 17, 3, 0.0, 1e10, 100, [11, 12, 13], [5, 6], (2, 3, [5, 0, 0, 5, 6, 0]),
              (2, 2, [11, 0, 11, 12]))]
    ious = [(0, 1, (2, 3, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6])), (4, 7, (0, 1, []))]
    dets = [
        (11, 17, 3, 0.9, (1.0, 2.0, 3.0, 4.0), 12.0, ("polygons", [[0.0, 0.0, 1.0, 0.0, 1.0, 1.0], [],
                                                                  [5.0, 5.0, 6.0, 6.0, 7.0, 5.0]]),
         [1.0, 2.0, 2.0], 1),
        (12, 17, 3, 0.5, (0.0, 0.0, 1.0, 1.0), 1.0, ("rle", 10, 20, "short"), None, None),
        (13, 17, 3, 0.25, (0.0, 0.0, 1.0, 1.0), 1.0, ("rle", 10, 20, "0123456789;5H1Oc0\u00e9"), None, 4),
        (14, 18, 1, 0.3, (0.5, 0.5, 2.0, 2.0), 4.0, ("rle", 3, 4, [1, 2, 3, 6]), [0.0] * 51, 0),
        (15, 18, 1, 0.2, (0.5, 0.5, 2.0, 2.0), 4.0, None, None, None),
        (16, 18, 1, 0.1, (0.5, 0.5, 2.0, 2.0), 4.0, ("rle", 1, 1, "12345678"), None, None),
    ]
    return (9, 10, [-5, 1, 3, 17, 18], cells, metas, ious, dets)


def test_empty_body_blob_is_185_bytes(hooks):
    contents = (0, 1, [], [], None, None, None)
    body = hooks.instance_body_archive(contents)
    assert len(body) == 72
    blob = hooks.partial_write_blob(HEADER, body)
    assert len(blob) == 185
    header, got = open_blob(blob)
    assert header == HEADER
    assert decode_body(got) == contents
    present = (0, 1, [], [], [], [], [])
    assert decode_body(hooks.instance_body_archive(present)) == present


@pytest.mark.parametrize("drop", [None, "meta", "ious", "dets", "all"])
def test_independent_decoder_reads_our_blobs(hooks, drop):
    contents = list(rich_contents())
    if drop in ("meta", "all"):
        contents[4] = None
    if drop in ("ious", "all"):
        contents[5] = None
    if drop in ("dets", "all"):
        contents[6] = None
    contents = tuple(contents)
    blob = hooks.partial_write_blob(HEADER, hooks.instance_body_archive(contents))
    header, body = open_blob(blob)
    assert header == HEADER
    assert decode_body(body) == contents
    assert hooks.instance_body_access(body) == contents
    # Equal states give identical bytes.
    assert hooks.partial_write_blob(HEADER, hooks.instance_body_archive(contents)) == blob


@pytest.mark.parametrize("contents", [pytest.param(rich_contents(), id="rich"), pytest.param((3, 4, [2], [], [], [], []), id="3-4-2-empty-empty-empty-empty")])
def test_gaps_are_zero_and_nothing_is_shared(hooks, contents):
    body = hooks.instance_body_archive(contents)
    r = Body(body)
    assert decode_body(body, r) == contents
    root = len(body) - 72
    spans = sorted(r.spans + [(root, root + 72)])
    for (a0, a1), (b0, b1) in zip(spans, spans[1:]):
        assert a1 <= b0, "two parts share bytes"
    covered = bytearray(len(body))
    for a0, a1 in spans:
        covered[a0:a1] = b"\1" * (a1 - a0)
    assert all(body[j] == 0 for j in range(len(body)) if not covered[j])
    # The image ids lead the archive and the root closes it.
    assert spans[0][0] == 0 and spans[-1] == (root, root + 72)


def test_reader_refuses_damaged_bodies(hooks):
    body = bytearray(hooks.instance_body_archive(rich_contents()))
    root = len(body) - 72
    for damage in ("tag", "offset", "count", "short"):
        b = bytearray(body)
        if damage == "tag":
            b[root + 56] = 3
        elif damage == "offset":
            struct.pack_into("<i", b, root + 16, 1 << 24)
        elif damage == "count":
            struct.pack_into("<I", b, root + 28, 0xFFFFFFFF)
        else:
            b = b[:71]
        with pytest.raises(ValueError):
            hooks.instance_body_access(bytes(b))


# ---- the parameter archive ------------------------------------------------

def linspace(start, stop, num):
    step = (stop - start) / (num - 1)
    out = [i * step + start for i in range(num)]
    out[-1] = stop
    return out


def params_archive(ious, ranges, max_dets, use_cats, retain_iou):
    n, m = len(ious), len(ranges)
    out = struct.pack("<%dd" % n, *ious)
    for index, lo, hi in ranges:
        out += struct.pack("<I4xdd", index, lo, hi)
    out += struct.pack("<iIiIIBB2x", -(8 * n + 24 * m), n, -(24 * m + 8), m, max_dets & 0xFFFFFFFF,
                       int(use_cats), int(retain_iou))
    assert len(out) == 8 * n + 24 * m + 24
    return out


DEFAULT_RANGES = [(0, 0.0, 1e10), (1, 0.0, 1024.0), (2, 1024.0, 9216.0), (3, 9216.0, 1e10)]


@pytest.mark.parametrize("args", [
    pytest.param((linspace(0.5, 0.95, 10), DEFAULT_RANGES, 100, True, False), id="linspace-100"),
    pytest.param(
        (linspace(0.5, 0.95, 10), [(0, 0.0, 1e10), (1, 1024.0, 9216.0), (2, 9216.0, 1e10)], 20, True, True),
        id="linspace-20",
    ),
    pytest.param(([], [(5, 1.5, math.inf)], (1 << 32) + 7, False, False), id="empty"),
    pytest.param(([0.5], [], 0, False, True), id="0-5-empty-0"),
])
def test_params_archive_matches_struct_layout(hooks, args):
    assert hooks.instance_params_archive(*args) == params_archive(*args)


@pytest.mark.parametrize("keypoints,max_dets,use_cats,retain_iou", [
    pytest.param(False, 100, True, False, id="100"),
    pytest.param(True, 20, True, False, id="20"),
    pytest.param(False, 100, False, True, id="100-2"),
])
def test_default_params_hash_matches_blake3(hooks, keypoints, max_dets, use_cats, retain_iou):
    blake3 = pytest.importorskip("blake3")
    np = pytest.importorskip("numpy")
    ious = [float(x) for x in np.linspace(0.5, 0.95, int(np.round((0.95 - 0.5) / 0.05)) + 1, endpoint=True)]
    if keypoints:
        ranges = [(0, 0.0, 1e10), (1, 1024.0, 9216.0), (2, 9216.0, 1e10)]
    else:
        ranges = DEFAULT_RANGES
    expected = params_archive(ious, ranges, max_dets, use_cats, retain_iou)
    archive, digest = hooks.default_instance_params_hash(keypoints, max_dets, use_cats, retain_iou)
    assert archive == expected
    assert digest == blake3.blake3(expected).digest()
    assert hooks.instance_params_hash(ious, ranges, max_dets, use_cats, retain_iou) == digest


def test_params_hash_covers_each_parameter(hooks):
    base = (linspace(0.5, 0.95, 10), DEFAULT_RANGES, 100, True, False)
    seen = {hooks.instance_params_hash(*base)}
    variants = [
        (linspace(0.5, 0.95, 10)[:-1] + [0.9500000000000001],) + base[1:],
        (base[0], DEFAULT_RANGES[:3]) + base[2:],
        (base[0], [(9, 0.0, 1e10)] + DEFAULT_RANGES[1:]) + base[2:],
        base[:2] + (101,) + base[3:],
        base[:3] + (False, False),
        base[:3] + (True, True),
    ]
    for v in variants:
        h = hooks.instance_params_hash(*v)
        assert h not in seen
        seen.add(h)
