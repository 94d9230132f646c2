"""Numbers in detection files read as the doubles Python's json module gives
(float() of what json.loads returns), bit for bit, whatever their spelling."""

import json
import random
import struct

import pytest

SPELLINGS = [
    "0", "-0", "0.0", "-0.0", "1", "-1", "12", "0.5", "123.45", "-286.55", "0.1", "0.3",
    "0.30000000000000004", "2.675", "1234567.1234567", "12345678.1", "1.12345678",
    "9999999.9999999", "0.0000001", "9007199254740993", "9007199254740993.0",
    "0.9876543283462524", "123.45678710937500", "1234567890123456789", "12345678901234567890",
    "18446744073709551616", "-9223372036854775809", "0.1234567890123456789", "1e0", "1E5",
    "1e+5", "1.5e-3", "-1.0e0", "1e22", "1e23", "1.7976931348623157e308", "1e308",
    "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324", "5e-324",
    "3e-324", "2.4703282292062328e-324", "2.4703282292062329e-324", "1e-324", "-1e-324",
    "1e-400", "0.000000000000000000000000000001",
]


def bits(x):
    return struct.pack("<d", x)


def random_spellings(rng, n):
    out = []
    for _ in range(n):
        kind = rng.randrange(4)
        if kind == 0:  # repr of a double, 17 significant digits often
            out.append(repr(rng.uniform(-1e4, 1e4)))
        elif kind == 1:  # a float32 value widened, as detectors write them
            out.append(repr(struct.unpack("<f", struct.pack("<f", rng.uniform(0, 1000)))[0]))
        elif kind == 2:  # rounded to a few decimals
            out.append(str(round(rng.uniform(-1000, 1000), rng.randrange(0, 8))))
        else:  # random digit strings with exponents
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 25)))
            lit = str(int(digits)) + "." + "".join(
                rng.choice("0123456789") for _ in range(rng.randrange(1, 25)))
            if rng.random() < 0.5:
                lit += "e" + str(rng.randrange(-350, 280))  # finite: no "number out of range"
            out.append(lit)
    return out


def check(hooks, spellings):
    # Each literal is a score and a box value; the short ones sit both at the
    # end of the document and with plenty of bytes after them.
    records = [
        '{"image_id": 1, "category_id": 1, "bbox": [%s, 0, 1, 1], "score": %s}' % (s, s)
        for s in spellings
    ]
    for doc in ("[" + ", ".join(records) + "]", "[" + ",\n".join(records) + " " * 40 + "]"):
        got = hooks.load_detections(doc.encode())
        assert len(got) == len(spellings)
        for s, (_, _, _, score, box, _) in zip(spellings, got):
            want = float(json.loads(s))
            assert bits(score) == bits(want), (s, score, want)
            assert bits(box[0]) == bits(want), (s, box[0], want)


def test_spellings_match_python_float(hooks):
    check(hooks, SPELLINGS)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_literals_match_python_float(hooks, seed):
    check(hooks, random_spellings(random.Random(seed), 3000))
