#!/usr/bin/env python3
"""Prints the expected values of StyleTTS2Noise_test.cpp and StyleTTS2Sampler_test.cpp.

An independent computation of the seeded style noise (SplitMix64, Box-Muller in single precision,
with log, sqrt, cos and sin taken in double precision and rounded to single: correctly rounded
results), the Karras schedule in double precision and the midpoint sampler in float32, with the
denoiser x / (1 + sigma^2). Run with a Python that has numpy.
"""
import math

import numpy as np

f = np.float32
MASK = (1 << 64) - 1


def splitmix64(seed):
    state = seed & MASK
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def noise(count, seed):
    draws = splitmix64(seed)
    out = []
    while len(out) < count:
        u1 = f(next(draws) >> 40) * f(2.0**-24)
        u2 = f(next(draws) >> 40) * f(2.0**-24)
        u1 = max(u1, np.finfo(np.float32).tiny)
        radius = f(math.sqrt(float(f(-2) * f(math.log(float(u1))))))
        theta = f(u2) * f(6.283185)
        out.append(f(math.cos(float(theta))) * radius)
        if len(out) < count:
            out.append(f(math.sin(float(theta))) * radius)
    return out


def karras(steps, sigma_min=f(0.0001), sigma_max=f(3.0), rho=f(9.0)):
    a = float(sigma_max) ** (1 / float(rho))
    b = float(sigma_min) ** (1 / float(rho))
    sigmas = []
    for i in range(steps):
        t = 0.0 if steps == 1 else i / (steps - 1)
        sigmas.append(f((a + (b - a) * t) ** float(rho)))
    return sigmas + [f(0)]


def sample(steps, start, denoise):
    sigmas = karras(steps)
    x = np.array(start, dtype=np.float32) * sigmas[0]
    calls = []
    for i in range(steps):
        s, s_next = sigmas[i], sigmas[i + 1]
        calls.append(s)
        d = (x - denoise(x, s)) * (f(1) / s)
        if s_next == 0:
            x = x + d * f(s_next - s)
            continue
        mid = f(math.exp((math.log(float(s)) + math.log(float(s_next))) / 2))
        calls.append(mid)
        x_mid = x + d * f(mid - s)
        d_mid = (x_mid - denoise(x_mid, mid)) * (f(1) / mid)
        x = x + d_mid * f(s_next - s)
    return x, calls


def show(values):
    return ", ".join("%.9gF" % v for v in values)


for seed in (0, 42, -1):
    print("noise seed", seed, ":", show(noise(9, seed)))
for steps in (1, 2, 3, 5, 8):
    print("schedule", steps, ":", show(karras(steps)))
start = noise(256, 0)
for steps in (1, 2, 5):
    result, calls = sample(steps, start, lambda x, s: x / (f(1) + s * s))
    print("sample", steps, ":", show([result[i] for i in (0, 1, 2, 3, 254, 255)]), "| sigmas:", show(calls))
