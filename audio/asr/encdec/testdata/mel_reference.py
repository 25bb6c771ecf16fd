#!/usr/bin/env python3
"""Reference values of the two log-mel front ends of the encoder-decoder recognizers.

Computed in double precision with numpy and scipy, independently of the C++ code, on two short
signals that the tests make the same way: a 440 Hz tone and a seeded noise. Writes
mel_reference.txt beside this file; run it again only when the front ends' definitions change.
Needs the Debian packages python3-numpy and python3-scipy.
"""

import os

import numpy as np
import scipy.signal

SAMPLES = 1600
BANDS = list(range(0, 128, 8))


def tone():
    i = np.arange(SAMPLES)
    return (0.5 * np.sin(2 * np.pi * 440.0 * i / 16000.0)).astype(np.float32)


def noise():
    # The same integer generator the test uses.
    state = 12345
    out = np.empty(SAMPLES, dtype=np.float32)
    for i in range(SAMPLES):
        state = (state * 1103515245 + 12345) % 2147483648
        out[i] = np.float32(state / 2147483648.0 * 0.6 - 0.3)
    return out


def slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = np.log(6.4) / 27.0
    return np.where(f < 1000.0, f / f_sp, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / logstep)


def slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = np.log(6.4) / 27.0
    return np.where(m < 15.0, f_sp * m, 1000.0 * np.exp((m - 15.0) * logstep))


def triangles(freqs, points):
    bands = len(points) - 2
    out = np.zeros((bands, len(freqs)))
    for m in range(bands):
        lo, c, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        out[m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo)
    return out


def cohere(x):
    n_fft, hop, win = 512, 160, 400
    y = np.concatenate([x[:1].astype(np.float64), x[1:] - 0.97 * x[:-1].astype(np.float64)])
    window = np.zeros(n_fft)
    window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = scipy.signal.get_window("hann", win, fftbins=False)
    padded = np.pad(y, n_fft // 2)
    frames = (len(padded) - n_fft) // hop + 1
    spec = np.stack([np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * window)) ** 2 for t in range(frames)], 1)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / 16000.0)
    points = slaney_hz(np.linspace(slaney_mel(0.0), slaney_mel(8000.0), 130))
    mel = np.log(triangles(freqs, points) @ spec + 2.0 ** -24)
    valid = len(x) // hop
    v = mel[:, :valid]
    mel[:, :valid] = (v - v.mean(1, keepdims=True)) / (1e-5 + v.std(1, ddof=1, keepdims=True))
    mel[:, valid:] = 0.0
    return mel


def whisper(x):
    n_fft, hop = 400, 160
    window = scipy.signal.get_window("hann", n_fft)  # periodic
    frames = len(x) // hop
    padded = np.concatenate([x.astype(np.float64), np.zeros(n_fft)])
    spec = np.stack([np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * window)) ** 2 for t in range(frames)], 1)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / 16000.0)
    htk = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    points = 700.0 * (10.0 ** (np.linspace(htk(0.0), htk(8000.0), 130) / 2595.0) - 1.0)
    mel = np.log10(np.maximum(triangles(freqs, points) @ spec, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def main():
    lines = ["# front end, signal, band, then the band's value at every frame"]
    for front_name, front in (("cohere", cohere), ("whisper", whisper)):
        for signal_name, signal in (("tone", tone()), ("noise", noise())):
            mel = front(signal)
            for band in BANDS:
                lines.append(" ".join([front_name, signal_name, str(band)] + ["%.7g" % v for v in mel[band]]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mel_reference.txt")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
