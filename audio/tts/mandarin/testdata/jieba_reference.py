"""Writes jieba's HMM tables in the segmenter's three binary files, and jieba's own HMM cut of
every line of a sentence file, one line of space-separated words per sentence.

usage: jieba_reference.py <output folder> <sentence file>
"""
import os
import struct
import sys

import jieba.finalseg as finalseg

STATES = "BMES"


def as_float(value):
    # jieba writes "impossible" as -3.14e100, which single precision holds as -inf.
    return struct.pack("<f", float("-inf") if value < -3.4e38 else value)


def main():
    out, sentences = sys.argv[1], sys.argv[2]
    with open(os.path.join(out, "jieba_hmm_start.bin"), "wb") as f:
        f.write(b"".join(as_float(finalseg.start_P[s]) for s in STATES))
    with open(os.path.join(out, "jieba_hmm_trans.bin"), "wb") as f:
        for a in STATES:
            f.write(b"".join(as_float(finalseg.trans_P[a].get(b, -3.14e100)) for b in STATES))
    chars = sorted(set().union(*(finalseg.emit_P[s].keys() for s in STATES)))
    with open(os.path.join(out, "jieba_hmm_emit.bin"), "wb") as f:
        for c in chars:
            f.write(struct.pack("<I", ord(c)))
            f.write(b"".join(as_float(finalseg.emit_P[s].get(c, -3.14e100)) for s in STATES))
    cut = finalseg.__dict__["__cut"]
    with open(sentences, encoding="utf-8") as f, open(os.path.join(out, "cuts.txt"), "w", encoding="utf-8") as o:
        for line in f.read().splitlines():
            o.write(" ".join(cut(line)) + "\n")


main()
