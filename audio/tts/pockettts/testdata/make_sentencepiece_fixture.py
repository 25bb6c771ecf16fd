#!/usr/bin/python3
"""Writes sentencepiece.model (a small unigram model trained with the SentencePiece library,
Debian's python3-sentencepiece) and sentencepiece_cases.json (strings with the library's ids).

The model keeps the text as it stands (identity normalization, blanks not collapsed), as the
tokenizer under test does. Only strings the library encodes without its unknown piece and
without a tie for the best score are kept: for unknown characters and among equal-score
segmentations the two differ on purpose. Run from this folder."""
import io
import json
import random

import numpy as np
import sentencepiece as spm

random.seed(7)
corpus_lines = []
for name in ["GPL-3", "Apache-2.0", "Artistic", "MPL-2.0"]:
    with open(f"/usr/share/common-licenses/{name}", encoding="utf-8") as f:
        corpus_lines += [l.rstrip("\n") for l in f if l.strip()]
extras = ["café déjà vu naïve", "Ærøskøbing Łódź São Paulo", "Grüße aus Köln, Straße",
          "1234567890 3.14 2,718 -42 1e9", "emoji 😀 🎉 👍🏽 ❤️ done", "tabs\tand\tnew lines",
          "日本語のテキスト", "Привет мир", "  double  spaces   and runs    "]
corpus_lines += extras * 40
train = io.BytesIO()
spm.SentencePieceTrainer.train(
    sentence_iterator=iter(corpus_lines), model_writer=train, model_type="unigram", vocab_size=800,
    character_coverage=1.0, normalization_rule_name="identity", remove_extra_whitespaces=False,
    add_dummy_prefix=True, byte_fallback=False, split_digits=False, seed_sentencepiece_size=20000,
    num_threads=1)
model = train.getvalue()
with open("sentencepiece.model", "wb") as f:
    f.write(model)
sp = spm.SentencePieceProcessor(model_proto=model)

alphabet = sorted({c for l in corpus_lines for c in l})
cases = []
seen = set()
def score(ids):
    total = np.float32(0)
    for i in ids:
        total = np.float32(total + np.float32(sp.get_score(i)))
    return total

def add(text):
    if text in seen:
        return
    ids = sp.encode(text)
    if sp.unk_id() in ids or "<s>" in text or "</s>" in text:
        return
    best = sp.nbest_encode(text, nbest_size=2)
    if len(best) == 2 and score(best[0]) == score(best[1]):
        return
    seen.add(text)
    cases.append({"text": text, "ids": ids})

for line in extras:
    add(line)
while len(cases) < 2500:
    kind = random.random()
    line = random.choice(corpus_lines)
    if kind < 0.5:
        a = random.randrange(len(line))
        add(line[a:a + random.randint(1, 60)])
    elif kind < 0.7:
        add(" " * random.randint(0, 4) + random.choice(extras) + " " * random.randint(0, 6))
    elif kind < 0.85:
        add("".join(random.choice(alphabet) for _ in range(random.randint(1, 12))))
    else:
        words = " ".join(random.choice(corpus_lines).split()[:random.randint(1, 6)])
        add(words.replace(" ", " " * random.randint(1, 5)) + str(random.randint(0, 10**6)))
with open("sentencepiece_cases.json", "w", encoding="utf-8") as f:
    json.dump(cases, f, ensure_ascii=False, indent=0)
