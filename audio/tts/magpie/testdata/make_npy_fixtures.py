#!/usr/bin/python3
"""Writes the .npy fixtures of the reader's tests with numpy's own writer.

Run from this folder: /usr/bin/python3 make_npy_fixtures.py
Each file holds a small array whose values the tests know: arange(6).reshape(2, 3) scaled by
0.5 and shifted by -1 (exact in half precision), or for the integer files 1, -2, 2**24 + 1.
"""
import numpy as np
from numpy.lib import format as npformat

values = (np.arange(6, dtype=np.float64).reshape(2, 3) * 0.5 - 1.0)
ints = np.array([1, -2, 2**24 + 1])


def write(name, array, version):
    with open(name, "wb") as f:
        npformat.write_array(f, array, version=version)


for version in [(1, 0), (2, 0), (3, 0)]:
    v = version[0]
    write(f"v{v}_f4.npy", values.astype("<f4"), version)
    write(f"v{v}_f2.npy", values.astype("<f2"), version)
    write(f"v{v}_i4.npy", ints.astype("<i4"), version)

# Refused: other byte orders and widths, and Fortran order.
write("be_f4.npy", values.astype(">f4"), (1, 0))
write("le_f8.npy", values.astype("<f8"), (1, 0))
write("le_i8.npy", ints.astype("<i8"), (1, 0))
write("u4.npy", ints[:1].astype("<u4"), (1, 0))
write("fortran_f4.npy", np.asfortranarray(values.astype("<f4")), (1, 0))
# A one-dimensional array: the shape text "(3,)".
write("vector_f4.npy", np.array([0.25, -4.0, 1e-3], dtype="<f4"), (1, 0))
# A zero-dimensional array: the shape text "()".
write("scalar_f4.npy", np.array(1.5, dtype="<f4"), (1, 0))

# Half-precision bit patterns of every class (subnormals, largest normal, zeros, infinities, NaN),
# and numpy's float32 value of each.
patterns = [0x0001, 0x0002, 0x0155, 0x03FF, 0x0400, 0x3555, 0x3C00, 0xC000, 0x7BFF, 0x7C00, 0xFC00,
            0x7E00, 0x7C01, 0x8000, 0x8001, 0x0000, 0xFBFF]
halves = np.array(patterns, dtype="<u2").view("<f2")
write("special_halves_f2.npy", halves, (1, 0))
write("special_halves_as_f4.npy", halves.astype("<f4"), (1, 0))
