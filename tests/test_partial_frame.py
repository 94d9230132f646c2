"""The partial frame, checked against zlib's CRC-32 and struct."""
import struct
import zlib

import pytest

HASH_A = bytes(range(32))
HASH_B = bytes(range(100, 132))
HEADER = (0, 2, 1, 9, HASH_A, HASH_B, (80, 4, 5000, 0))


def test_empty_body_frame(hooks):
    blob = hooks.partial_write_blob(HEADER, b"")
    assert len(blob) == 113
    assert blob[:4] == b"TLPS" and blob[4] == 2
    assert struct.unpack_from("<I", blob, 5)[0] == 100
    assert struct.unpack_from("<I", blob, 109)[0] == zlib.crc32(blob[:109])
    status, header, body = hooks.partial_open(blob)
    assert status == "ok" and header == HEADER and body == b""


def test_header_bytes(hooks):
    blob = hooks.partial_write_blob(HEADER, b"xyz")
    h = blob[9:109]
    assert h == struct.pack("<B3xIB3xB3xI32s32s4I", 0, 2, 1, 1, 9, HASH_A, HASH_B, 80, 4, 5000, 0)
    no_rank = HEADER[:3] + (None,) + HEADER[4:]
    h = hooks.partial_write_blob(no_rank, b"")[9:109]
    assert h[12:20] == bytes(8)


def test_every_single_byte_change(hooks):
    blob = hooks.partial_write_blob(HEADER, bytes(range(40)))
    for at in range(len(blob)):
        b = bytearray(blob)
        b[at] ^= 0x5A
        status, index, kind, message = hooks.partial_open(bytes(b))
        assert status == "err"
        want = "wrong_magic" if at < 4 else "wrong_version" if at == 4 else "crc"
        assert kind == want, at


def test_oversized_header_length(hooks):
    blob = bytearray(hooks.partial_write_blob(HEADER, b"abc"))
    for hl in (200, 2**32 - 1):
        b = bytearray(blob)
        struct.pack_into("<I", b, 5, hl)
        struct.pack_into("<I", b, len(b) - 4, zlib.crc32(bytes(b[:-4])))
        assert hooks.partial_open(bytes(b)) == (
            "err", 0, "too_short", "partial too short: observed %d bytes, minimum %d" % (len(b), hl + 13))
    assert hooks.partial_open(b"TLPS\x02" + bytes(7)) == (
        "err", 0, "too_short", "partial too short: observed 12 bytes, minimum 13")
    assert hooks.partial_open(b"ABCD" + bytes(20))[1:3] == (1, "wrong_magic")
    assert hooks.partial_open(b"ABCD" + bytes(20))[3] == (
        'wrong magic bytes: expected "TLPS", got [41, 42, 43, 44]')
    assert hooks.partial_open(b"TLPS\x03" + bytes(20))[3] == "wrong format_version: expected 2, got 3"


@pytest.mark.parametrize("field,value,kind,message", [
    pytest.param(
        0, 2, "paradigm_mismatch", "paradigm_kind mismatch: expected an instance partial, got a panoptic partial",
        id="0-2-paradigm-mismatch",
    ),
    pytest.param(
        1, 0, "kernel_mismatch", "kernel_kind mismatch: expected iou_type 'boundary', got 'bbox'",
        id="1-0-kernel-mismatch-kernel-kind-mismatch-expected",
    ),
    pytest.param(
        2, 0, "parity_mismatch", "parity_mode mismatch: expected 'corrected', got 'strict'",
        id="2-0-parity-mismatch-parity-mode-mismatch-expected",
    ),
    pytest.param(6, (80, 4, 5000, 1), "grid_mismatch",
     "shape fingerprint mismatch: expected [80, 4, 5000, 0], got [80, 4, 5000, 1]", id="6-80-4-5000-1-grid-mismatch"),
])
def test_header_check_precedence(hooks, field, value, kind, message):
    got = list(HEADER)
    # Later fields differ too; the earliest check decides.
    got[4], got[5] = HASH_B, HASH_A
    for f in range(field + 1, 7):
        if f in (1, 2):
            got[f] = HEADER[f] ^ 1
        elif f == 6:
            got[f] = (1, 1, 1, 1)
    got[field] = value
    index, text, wire, fields = hooks.partial_check_header(tuple(got), HEADER)
    assert index == 0 and wire is not None
    assert text == "partial wire format rejected: " + message


def test_hash_mismatches(hooks):
    got = HEADER[:4] + (HASH_B, HASH_B, HEADER[6])
    index, text, wire, fields = hooks.partial_check_header(got, HEADER)
    hexed = lambda h: "[" + ", ".join("%02x" % b for b in h) + "]"
    assert (index, wire, fields) == (1, None, (HASH_A, HASH_B))
    assert text == "partial dataset_hash mismatch: expected %s, got %s" % (hexed(HASH_A), hexed(HASH_B))
    got = HEADER[:5] + (HASH_A, HEADER[6])
    index, text, wire, fields = hooks.partial_check_header(got, HEADER)
    assert (index, fields) == (2, (HASH_B, HASH_A))
    assert text.startswith("partial params_hash mismatch: expected [64, 65, ")
    assert hooks.partial_check_header(HEADER, HEADER) is None
