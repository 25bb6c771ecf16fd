#!/usr/bin/python3
"""Writes prompt-mel-tone.txt: the log-mel frames of a two-tone prompt (Debian's python3 and
python3-numpy; run from this folder).

The spectrum is a direct O(n^2) DFT (an explicit 1920 x 1920 matrix, in double precision) of each
Hann-windowed frame, checked against numpy's FFT; the Slaney filterbank follows its definition in
single precision.
"""
import numpy as np

f32 = np.float32
N, HOP, PAD, MELS, RATE = 1920, 480, 720, 80, 24000

t = np.arange(2400)
audio = (0.5 * np.sin(2 * np.pi * 440 * t / RATE) + 0.25 * np.sin(2 * np.pi * 3000 * t / RATE)).astype(f32)
padded = np.pad(audio, PAD, mode="reflect")  # the edge sample is not repeated
window = ((f32(1) - np.cos(np.arange(N, dtype=f32) * f32(6.283185) / f32(N))) * f32(0.5)).astype(f32)


def hz_to_mel(f):
    return f / f32(66.666664) if f < 1000 else f32(15.000001) + np.log(f / f32(1000)) / f32(0.068751775)


def mel_to_hz(m):
    return f32(66.666664) * m if m < f32(15.000001) else f32(1000) * np.exp((m - f32(15.000001)) * f32(0.068751775))


low, high = hz_to_mel(f32(0)), hz_to_mel(f32(12000))
hz = [mel_to_hz(low + (high - low) * f32(i) / f32(MELS + 1)) for i in range(MELS + 2)]
basis = np.zeros((MELS, N // 2 + 1), dtype=f32)
for m in range(MELS):
    lower, center, upper = hz[m], hz[m + 1], hz[m + 2]
    norm = f32(2) / (upper - lower)
    for k in range(N // 2 + 1):
        f = f32(RATE) * f32(k) / f32(N)
        if lower <= f < center:
            basis[m, k] = norm * (f - lower) / (center - lower)
        elif center <= f <= upper:
            basis[m, k] = norm * (upper - f) / (upper - center)

j = np.arange(N)
dft = np.exp(-2j * np.pi * np.outer(np.arange(N // 2 + 1), j) / N)
frames = (len(padded) - N) // HOP + 1
rows = []
for i in range(frames):
    frame = (padded[i * HOP:i * HOP + N] * window).astype(np.float64)
    spectrum = dft @ frame
    assert np.allclose(spectrum, np.fft.rfft(frame), atol=1e-9)
    magnitude = np.sqrt(spectrum.real ** 2 + spectrum.imag ** 2 + 1e-9)
    rows.append(np.log(np.maximum(basis.astype(np.float64) @ magnitude, 1e-5)))
with open("prompt-mel-tone.txt", "w") as out:
    for row in rows:
        out.write(" ".join(f"{v:.6f}" for v in row) + "\n")
