#!/usr/bin/python3
"""Writes rng_reference.json: xoshiro256** seeded through SplitMix64 (the published algorithms,
written here from their descriptions), Lemire's bounded draws with rejection, and the flow
decoding's start noise in 32-bit floats (numpy). Run from this folder."""
import json

import numpy as np

M = (1 << 64) - 1


def splitmix64_state(seed):
    state = []
    for k in range(1, 5):
        z = (seed + k * 0x9E3779B97F4A7C15) & M
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        state.append(z ^ (z >> 31))
    return state


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Xoshiro:
    def __init__(self, seed):
        self.s = splitmix64_state(seed)
        self.calls = 0

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        self.calls += 1
        return result

    def bounded(self, b):
        m = b * (self.next() & 0xFFFFFFFF)
        if (m & 0xFFFFFFFF) < b:
            limit = ((1 << 32) - b) % b
            while (m & 0xFFFFFFFF) < limit:
                m = b * (self.next() & 0xFFFFFFFF)
        return m >> 32


def bits(x):
    return int(np.float32(x).view(np.uint32))


def noise(rng, temperature, count):
    f = np.float32
    sigma = np.sqrt(f(temperature))
    out = []
    for _ in range(count):
        u1 = f(rng.bounded(16777217)) * f(2.0**-24) + f(2.0**-149)
        u2 = f(rng.bounded(16777217)) * f(2.0**-24)
        z = np.sqrt(f(-2.0) * np.log(u1)) * np.cos(f(6.283185) * u2)
        out.append(bits(f(sigma * z)))
    return out


seeds = [0, 1, 42, 0x9E3779B97F4A7C15, M]
reference = {"seeds": [], "bounded": [], "noise": []}
for seed in seeds:
    rng = Xoshiro(seed)
    state = list(rng.s)
    reference["seeds"].append(
        {"seed": str(seed), "state": [str(v) for v in state], "next": [str(rng.next()) for _ in range(4)]})
for bound in [1, 3, 1000, (1 << 31) + 1, 16777217, (1 << 32) - 1]:
    rng = Xoshiro(7)
    draws = [rng.bounded(bound) for _ in range(12)]
    reference["bounded"].append({"seed": "7", "bound": bound, "draws": draws, "outputsUsed": rng.calls})
for seed, temperature, count in [(42, 0.7, 320), (3, 1.0, 32), (5, 0.0, 32)]:
    rng = Xoshiro(seed)
    reference["noise"].append(
        {"seed": str(seed), "temperature": temperature, "bits": noise(rng, temperature, count),
         "outputsUsed": rng.calls})
with open("rng_reference.json", "w") as f:
    json.dump(reference, f, indent=1)
