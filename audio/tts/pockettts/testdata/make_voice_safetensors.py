#!/usr/bin/python3
"""Writes voice.safetensors: a two-layer key/value cache snapshot of sequence capacity 2, as the
voice files of a language pack hold it (written with numpy, following the published safetensors
layout). Cache value k of layer i is i * 1000 + k / 2; the offsets are 7 and 9. A metadata entry
and an unrelated tensor ride along. Run from this folder."""
import json
import struct

import numpy as np

tensors = {}
for layer, offset in [(0, 7), (1, 9)]:
    cache = (layer * 1000 + np.arange(2 * 1 * 2 * 16 * 64) / 2).astype("<f4").reshape(2, 1, 2, 16, 64)
    tensors[f"transformer.layers.{layer}.self_attn/cache"] = ("F32", cache)
    tensors[f"transformer.layers.{layer}.self_attn/offset"] = ("I64", np.array([offset], dtype="<i8"))
tensors["speaker_proj.weight"] = ("F32", np.ones((3,), dtype="<f4"))

header = {"__metadata__": {"format": "pt"}}
data = b""
for name, (dtype, array) in tensors.items():
    raw = array.tobytes()
    header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [len(data), len(data) + len(raw)]}
    data += raw
text = json.dumps(header).encode()
text += b" " * (-len(text) % 8)
with open("voice.safetensors", "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text + data)
