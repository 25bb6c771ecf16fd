#!/usr/bin/python3
"""numpy reference of the local transformer and frame sampler on small pseudo-random weights.

Run from this folder: /usr/bin/python3 make_local_transformer_reference.py
Every weight is drawn, in the order below, from one MT19937 stream of seed 1234 (numpy's legacy
seeding, the same as the engine's generator): value = offset + scale * ((raw >> 8) / 2^24 - 0.5),
computed in double and rounded to float32. The test draws the same values, writes them as .npy
files, loads them through the loader and compares with what this script writes:
  lt_forward_expected.npy  forward() of the 3-row input x, [3, 256]
  lt_logits_expected.npy   codebookLogits(row 2 of that output, codebook 1), [2024]
and the codes it prints for each sampler case.
"""
import numpy as np

D, FFN, P, DM, C, N = 256, 1024, 10, 16, 2, 2024
f32 = np.float32

layout = [("in_proj_weight", (D, DM), 0, 0.5), ("in_proj_bias", (D,), 0, 0.2), ("pos_emb", (P, D), 0, 1.0),
          ("norm1_weight", (D,), 1, 0.4), ("norm2_weight", (D,), 1, 0.4), ("sa_qkv_weight", (3 * D, D), 0, 0.25),
          ("sa_o_weight", (D, D), 0, 0.25), ("ffn_conv1_weight", (FFN, D), 0, 0.25),
          ("ffn_conv2_weight", (D, FFN), 0, 0.1)]
for c in range(C):
    layout += [(f"out_proj_{c}_weight", (N, D), 0, 0.5), (f"out_proj_{c}_bias", (N,), 0, 1.0)]
for c in range(C):
    layout += [(f"audio_embedding_{c}", (N, DM), 0, 1.0)]
layout += [("x", (3, D), 0, 2.0), ("conditional", (DM,), 0, 2.0), ("unconditional", (DM,), 0, 2.0)]

total = sum(int(np.prod(s)) for _, s, _, _ in layout)
raw = np.random.RandomState(1234)._bit_generator.random_raw(total)
w, at = {}, 0
for name, shape, offset, scale in layout:
    n = int(np.prod(shape))
    u = (raw[at:at + n] >> 8).astype(np.float64) / 2.0**24 - 0.5
    w[name] = (offset + scale * u).astype(f32).reshape(shape)
    at += n


def layer_norm(h, gain):
    out = np.empty_like(h)
    for r in range(h.shape[0]):
        y = h[r] - h[r].mean(dtype=np.float64).astype(f32)
        var = f32((y.astype(np.float64) ** 2).sum() / D)
        out[r] = y * (f32(1) / np.sqrt(var + f32(1e-5))) * gain
    return out


def gelu(f):
    u = f32(0.7978846) * (f + f32(0.044715) * f * f * f)
    return f32(0.5) * f * (f32(1) + np.tanh(u))


def forward(x, rows):
    h = x[:rows] + w["pos_emb"][:rows]
    s = layer_norm(h, w["norm1_weight"])
    qkv = s @ w["sa_qkv_weight"].T
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    scores = (q @ k.T) * f32(1 / np.sqrt(256.0))
    for i in range(rows):
        m = scores[i, :i + 1].max()
        row = np.where(np.arange(rows) > i, f32(0), np.exp(scores[i] - m))
        ssum = row.sum(dtype=f32)
        if ssum > 0:
            row[:i + 1] *= f32(1) / ssum
        scores[i] = row
    h2 = h + (scores @ v) @ w["sa_o_weight"].T
    f = gelu(layer_norm(h2, w["norm2_weight"]) @ w["ffn_conv1_weight"].T)
    return h2 + f @ w["ffn_conv2_weight"].T


def project(x):
    return w["in_proj_weight"] @ x + w["in_proj_bias"]


def logits_of(h, c):
    return w[f"out_proj_{c}_weight"] @ h + w[f"out_proj_{c}_bias"]


def sample_top_k(logits, k, rng, temperature):
    original = logits.copy()
    logits = logits.copy()
    n = len(logits)
    if 0 < k < n:
        t = np.sort(logits)[-k]
        g = int((logits > t).sum())
        kept = 0
        for i in range(n):
            if logits[i] > t:
                continue
            if logits[i] == t and kept < k - g:
                kept += 1
                continue
            logits[i] = -np.inf
    logits = logits / max(f32(temperature), f32(1e-8))
    e = np.exp(logits - logits.max())
    s = e.sum(dtype=f32)
    if s > 0 and np.isfinite(s):
        p = e * (f32(1) / s)
        cum = np.cumsum(np.maximum(p, f32(0)), dtype=f32).astype(np.float64)
        r = rng.random_sample() * cum[-1]
        return min(int(np.searchsorted(cum, r, side="right")), n - 1)
    return int(np.argmax(original)) if n > 1 else 0


def sample_codes(cond, uncond, forbid_end, temperature, top_k, cfg, seed):
    rng = np.random.RandomState(seed)
    guided = uncond is not None and cfg != 1.0
    cs = [project(cond)]
    us = [project(uncond)] if guided else None
    masked = ([2017] if forbid_end else []) + [2016, 2018, 2019, 2020, 2021, 2022, 2023]
    codes = []
    for c in range(C):
        logits = logits_of(forward(np.stack(cs), c + 1)[c], c)
        if guided:
            u = logits_of(forward(np.stack(us), c + 1)[c], c)
            logits = f32(cfg) * logits + f32(1 - cfg) * u
        logits[masked] = -np.inf
        code = sample_top_k(logits, top_k, rng, temperature)
        codes.append(code)
        p = project(w[f"audio_embedding_{c}"][code])
        cs.append(p)
        if guided:
            us.append(p)
    return codes


out = forward(w["x"], 3)
np.save("lt_forward_expected.npy", out.astype("<f4"))
np.save("lt_logits_expected.npy", logits_of(out[2], 1).astype("<f4"))
cases = [("defaults", False, False, 0.6, 80, 1.0, 7), ("guided", True, False, 0.6, 80, 2.5, 7),
         ("unguided with unconditional", True, False, 0.6, 80, 1.0, 7), ("top-1", False, False, 0.6, 1, 1.0, 7),
         ("end forbidden, hot", False, True, 1.5, 0, 1.0, 11), ("another seed", False, False, 0.9, 200, 1.0, 123)]
for label, with_uncond, forbid, temp, k, cfg, seed in cases:
    codes = sample_codes(w["conditional"], w["unconditional"] if with_uncond else None, forbid, temp, k, cfg, seed)
    print(f'{{"{label}", {str(with_uncond).lower()}, {str(forbid).lower()}, {temp}f, {k}, {cfg}f, {seed}, {{{codes[0]}, {codes[1]}}}}},')
