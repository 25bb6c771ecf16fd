#!/usr/bin/python3
"""Writes the small safetensors files of the reader's tests (run from this folder, with Debian's
python3 and python3-numpy).

The format is written here by hand from its definition (an unsigned 64-bit little-endian header
length, a JSON header, raw little-endian tensor bytes), with numpy for the tensor bytes, so the
reader is checked against files it did not write itself.
"""
import json
import struct

import numpy as np


def write(name, header, data=b"", length=None):
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(name, "wb") as f:
        f.write(struct.pack("<Q", len(text) if length is None else length))
        f.write(text)
        f.write(data)


def tensors(name, arrays, metadata=None):
    """A well-formed file of the (name, dtype text, numpy array) triples, in order."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for key, dtype, array in arrays:
        raw = array.tobytes()
        header[key] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    write(name, header, data)


tensors("valid.safetensors", [
    ("f32", "F32", np.array([[1.5, -2.0, 3.25]], dtype="<f4")),
    ("f64", "F64", np.array([0.1, 1e300, -2.5], dtype="<f8")),
    ("i32", "I32", np.array([[7, -8]], dtype="<i4")),
    ("i64", "I64", np.array([2**32 + 5, -1], dtype="<i8")),
    ("f16", "F16", np.array([1.0, 2.0], dtype="<f2")),
    ("empty", "I32", np.zeros((0,), dtype="<i4")),
], metadata={"format": "pt"})
tensors("metadata-string.safetensors", [("x", "F32", np.ones(1, "<f4"))], metadata="text")
with open("metadata-null.safetensors", "wb") as f:  # an explicit null, not an absent key
    text = b'{"__metadata__":null,"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}'
    f.write(struct.pack("<Q", len(text)) + text + np.ones(1, "<f4").tobytes())

with open("seven-bytes.safetensors", "wb") as f:
    f.write(b"\x01" * 7)
write("zero-length.safetensors", {}, length=0)  # an empty header is no JSON
with open("header-fills-file.safetensors", "wb") as f:
    f.write(struct.pack("<Q", 2) + b"{}")
with open("header-one-past.safetensors", "wb") as f:
    f.write(struct.pack("<Q", 3) + b"{}")
with open("header-near-2-64.safetensors", "wb") as f:
    f.write(struct.pack("<Q", 2**64 - 4) + b"{}")
write("array-header.safetensors", [1, 2])


def bad(name, entry, data=b"\0" * 16):
    write(name, {"t": entry}, data)


bad("lower-case-dtype.safetensors", {"dtype": "f32", "shape": [1], "data_offsets": [0, 4]})
bad("missing-shape.safetensors", {"dtype": "F32", "data_offsets": [0, 4]})
bad("one-offset.safetensors", {"dtype": "F32", "shape": [1], "data_offsets": [0]})
bad("three-offsets.safetensors", {"dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8]})
bad("fractional-dim.safetensors", {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 4]})
bad("negative-dim.safetensors", {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]})
bad("end-past-data.safetensors", {"dtype": "F32", "shape": [5], "data_offsets": [0, 20]})
bad("begin-after-end.safetensors", {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]})
bad("short-for-shape.safetensors", {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 16]})
bad("shape-overflow.safetensors", {"dtype": "F32", "shape": [2**62, 4], "data_offsets": [0, 16]})
