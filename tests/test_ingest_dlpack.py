"""DLPack readers against real producers (NumPy, torch) and faked capsules."""
import ctypes

import numpy as np
import pytest

torch = pytest.importorskip("torch")


def read(hooks, obj, reader, field="x", columns=0):
    return hooks.dlpack_read(obj, reader, field, columns)


def test_f64_vector_reads_numpy_in_place(hooks):
    a = np.arange(5, dtype=np.float64)
    values, _ = read(hooks, a, "f64_vector")
    assert values == [0.0, 1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: np.arange(12, dtype=np.float64).reshape(3, 4), id="reshape"),
        pytest.param(lambda: torch.arange(12, dtype=torch.float64).reshape(3, 4), id="reshape-2"),
        pytest.param(lambda: np.arange(24, dtype=np.float64).reshape(6, 4)[::2].copy(), id="copy"),
    ],
)
def test_matrix_producers_agree(hooks, make):
    a = make()
    values, count = read(hooks, a, "f64_matrix", columns=4)
    assert count == 12
    assert values == [float(v) for v in np.asarray(a).ravel()]


@pytest.mark.parametrize(
    "obj,reader,columns,exc,msg",
    [
        pytest.param(np.zeros(3, np.float32), "f64_vector", 0, TypeError,
         "x: expected float64, got float32 (fix: pass cast_inputs=True or call .astype(np.float64))", id="zeros-f64-vector-0-x-expected-float64-got-float32-fix-pass"),
        pytest.param(np.zeros((4, 2)).T, "f64_matrix", 4, TypeError,
         "x: array is not C-contiguous (fix: np.ascontiguousarray(arr), or arr.contiguous() for a torch tensor)", id="f64-matrix-4-x-array-is-not-c-contiguous-fix-np"),
        pytest.param(
            np.zeros(10)[::2], "f64_vector", 0, TypeError, "x: array is not C-contiguous",
            id="f64-vector-0-x-array-is-not-c-contiguous",
        ),
        pytest.param(
            np.zeros((3, 5)), "f64_matrix", 4, ValueError, "x: expected shape (N, 4), got (3, 5)",
            id="zeros-f64-matrix-4-x-expected-shape-n-4-got-3-5",
        ),
        pytest.param(np.zeros((3, 4, 1), np.bool_), "bitmask", 0, ValueError,
         "x: expected 2-D array, got 3-D (shape [3, 4, 1])", id="zeros-bitmask-0-x-expected-2-d-array-got-3-d-shape-3-4-1"),
        pytest.param(np.zeros(3, np.int32), "flags", 0, TypeError,
         'x: expected a 1-D bool, uint8 or int64 array, got int32; int64 is the spelling that can also carry "absent" (a negative entry)', id="zeros-flags-0-x-expected-a-1-d-bool-uint8-or-int64"),
        pytest.param(
            np.zeros((2, 2), np.float32), "bitmask", 0, TypeError, "x: expected 2-D bool or uint8 array, got float32",
            id="zeros-bitmask-0-x-expected-2-d-bool-or-uint8-array-got",
        ),
        pytest.param(
            np.zeros((2, 4, 2)), "keypoints", 0, ValueError, "x: expected shape (N, K, 3), got (2, 4, 2)",
            id="zeros-keypoints-0-x-expected-shape-n-k-3-got-2-4-2",
        ),
        pytest.param(
            np.zeros(3, np.int64), "u32_vector", 0, TypeError, "x: expected uint32, got int64",
            id="zeros-u32-vector-0-x-expected-uint32-got-int64",
        ),
        pytest.param([1.0, 2.0], "f64_vector", 0, TypeError,
         "x: object does not support DLPack (no __dlpack_device__ method): AttributeError: 'list' object has no attribute '__dlpack_device__'", id="1-0-2-0-f64-vector-0-x-object-does-not-support-dlpack-no"),
    ],
)
def test_reader_errors(hooks, obj, reader, columns, exc, msg):
    with pytest.raises(exc) as info:
        read(hooks, obj, reader, columns=columns)
    assert str(info.value).startswith(msg)


def test_empty_and_unit_axes(hooks):
    assert read(hooks, np.zeros((0, 4)), "f64_matrix", columns=4) == ([], 0)
    # A (1, 4) view with an odd stride on its unit axis is still C-contiguous.
    base = np.arange(40, dtype=np.float64).reshape(10, 4)
    view = base[3:4]
    assert read(hooks, view, "f64_matrix", columns=4)[0] == [12.0, 13.0, 14.0, 15.0]
    assert read(hooks, torch.zeros((0, 4), dtype=torch.float64), "f64_matrix", columns=4) == ([], 0)


def test_bitmask_orders(hooks):
    m = np.array([[1, 0, 0], [1, 0, 0]], dtype=np.uint8)
    vals, (h, w, fortran) = read(hooks, m, "bitmask")
    assert (h, w, fortran) == (2, 3, False)
    assert vals == [1, 0, 0, 1, 0, 0]
    vals, (h, w, fortran) = read(hooks, np.asfortranarray(m), "bitmask")
    assert (h, w, fortran) == (2, 3, True)
    assert vals == [1, 1, 0, 0, 0, 0]
    assert read(hooks, np.ones((1, 5), np.bool_), "bitmask")[1][2] is False


def test_flags_forms(hooks):
    assert read(hooks, np.array([0, 7], np.uint8), "flags") == ([0, 7], "bytes")
    assert read(hooks, np.array([True, False]), "flags") == ([1, 0], "bytes")
    assert read(hooks, np.array([-1, 3], np.int64), "flags") == ([-1, 3], "int64")


def test_torch_versions_and_views(hooks):
    t = torch.arange(12, dtype=torch.float64).reshape(3, 4)
    with pytest.raises(TypeError, match="not C-contiguous"):
        read(hooks, t.T, "f64_matrix", columns=3)
    assert read(hooks, t.T.contiguous(), "f64_matrix", columns=3)[0] == t.T.reshape(-1).tolist()
    assert read(hooks, torch.tensor([1, 2], dtype=torch.int64), "i64_vector")[0] == [1, 2]


# ---------------------------------------------------------------------------
# Faked producers: capsules built with ctypes.

class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManaged(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLManagedVersioned(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint32),
        ("minor", ctypes.c_uint32),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Fake:
    """An object whose __dlpack__ returns a hand-made capsule."""

    def __init__(self, values=(1.0, 2.0, 3.0), device=(1, 0), tensor_device=1, name=b"dltensor",
                 versioned=False, lanes=1, ndim=1, data_null=False, byte_offset=0, shape=None):
        self.buf = (ctypes.c_double * len(values))(*values)
        n = len(values) if shape is None else shape
        self.shape = (ctypes.c_int64 * 1)(n)
        self.name = name
        self.device = device
        t = DLTensor()
        t.data = None if data_null else ctypes.addressof(self.buf)
        t.device = DLDevice(tensor_device, 0)
        t.ndim = ndim
        t.dtype = DLDataType(2, 64, lanes)
        t.shape = self.shape
        t.strides = None
        t.byte_offset = byte_offset
        if versioned:
            self.managed = DLManagedVersioned(1, 0, None, None, 0, t)
        else:
            self.managed = DLManaged(t, None, None)

    def __dlpack_device__(self):
        return self.device

    def __dlpack__(self):
        return PyCapsule_New(ctypes.addressof(self.managed), self.name, None)


@pytest.mark.parametrize(
    "fake,exc,msg",
    [
        pytest.param(Fake(device=(2, 0)), TypeError,
         "tolmark does not accept GPU-resident detections; move to CPU with .cpu() or .to('cpu') (field x, device_type=2)", id="fake-does-not-accept-gpu"),
        pytest.param(
            Fake(tensor_device=2), TypeError, "(field x, device_type=2)",
            id="fake-field-x-device-type-2",
        ),
        pytest.param(
            Fake(name=b"used_dltensor"), TypeError, "x: DLPack capsule has already been consumed",
            id="fake-x-dlpack-capsule-has-already-been",
        ),
        pytest.param(Fake(name=b"used_dltensor_versioned"), TypeError,
         'x: unexpected DLPack capsule name "used_dltensor_versioned"', id="fake-x-unexpected-dlpack-capsule-name-used"),
        pytest.param(
            Fake(lanes=2), TypeError, "x: expected float64, got float64 (lanes=2)",
            id="fake-x-expected-float64-got-float64-lanes-2",
        ),
        pytest.param(Fake(ndim=9), ValueError, "x: implausible ndim 9", id="fake-x-implausible-ndim-9"),
        pytest.param(Fake(ndim=-1), ValueError, "x: implausible ndim -1", id="fake-x-implausible-ndim-1"),
        pytest.param(
            Fake(shape=-3), ValueError, "x: shape[0] is negative (-3)",
            id="fake-x-shape-0-is-negative-3",
        ),
        pytest.param(
            Fake(data_null=True), ValueError, "x: data pointer is null",
            id="fake-x-data-pointer-is-null",
        ),
        pytest.param(
            Fake(byte_offset=2**64 - 1), ValueError, "x: byte_offset overflow",
            id="fake-x-byte-offset-overflow",
        ),
    ],
)
def test_faked_capsule_errors(hooks, fake, exc, msg):
    with pytest.raises(exc) as info:
        read(hooks, fake, "f64_vector")
    assert msg in str(info.value)


def test_faked_capsules_read(hooks):
    assert read(hooks, Fake(), "f64_vector")[0] == [1.0, 2.0, 3.0]
    assert read(hooks, Fake(versioned=True, name=b"dltensor_versioned"), "f64_vector")[0] == [1.0, 2.0, 3.0]
    assert read(hooks, Fake(device=(3, 0), tensor_device=3), "f64_vector")[0] == [1.0, 2.0, 3.0]
    # Null data is fine for an empty tensor.
    assert read(hooks, Fake(values=(0.0,), shape=0, data_null=True), "f64_vector")[0] == []


def test_misaligned_producer_is_read_safely(hooks):
    raw = (ctypes.c_char * 40)()
    ctypes.memmove(ctypes.addressof(raw) + 1, (ctypes.c_double * 3)(1.5, 2.5, 3.5), 24)
    f = Fake()
    f.raw = raw
    f.managed.dl_tensor.data = ctypes.addressof(raw)
    f.managed.dl_tensor.byte_offset = 1
    assert read(hooks, f, "f64_vector")[0] == [1.5, 2.5, 3.5]


def test_null_shape_with_dimensions_is_refused(hooks):
    f = Fake()
    f.managed.dl_tensor.shape = ctypes.POINTER(ctypes.c_int64)()
    with pytest.raises(ValueError, match="x: shape pointer is null for ndim 1"):
        read(hooks, f, "f64_vector")


def test_bad_device_tuple(hooks):
    class NoTuple:
        def __dlpack_device__(self):
            return [1, 0]

    with pytest.raises(TypeError, match=r"x: __dlpack_device__ did not return a tuple: 'list' object is not an instance of 'tuple'"):
        read(hooks, NoTuple(), "f64_vector")

    class Empty:
        def __dlpack_device__(self):
            return ()

    with pytest.raises(IndexError):
        read(hooks, Empty(), "f64_vector")
