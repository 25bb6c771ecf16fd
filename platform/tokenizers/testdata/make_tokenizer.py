#!/usr/bin/env python3
"""Writes the small byte-level BPE tokenizer files that the tokenizer tests load."""
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def byte_characters():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    mapping, extra = {}, 0
    for byte in range(256):
        if byte in keep:
            mapping[byte] = chr(byte)
        else:
            mapping[byte] = chr(256 + extra)
            extra += 1
    return mapping


def main():
    characters = byte_characters()
    vocab = {characters[b]: b for b in range(256)}
    merges = [
        # "hello" is built before "h e" can take its "e"; "the" still gets "he".
        ("Ġ", "t"), ("l", "l"), ("e", "ll"), ("h", "ell"), ("hell", "o"), ("h", "e"), ("Ġt", "he"),
        ("Ġ", "hello"), ("Ġ", "w"), ("o", "r"), ("Ġw", "or"), ("Ġwor", "l"), ("Ġworl", "d"),
        ("ã", "ģ"),  # the first two bytes of U+3053 and of its neighbours
    ]
    for left, right in merges:
        vocab.setdefault(left + right, len(vocab))
    special = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|ja|>", "<|translate|>",
               "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    special += ["<|%.2f|>" % (i * 0.02) for i in range(6)]
    first_special = 300
    vocab["<|endoftext|>"] = first_special
    added = [{"id": first_special + i, "content": text, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True} for i, text in enumerate(special)]

    def special_token(text):
        return {"SpecialToken": {"id": text, "type_id": 0}}

    framing = ["<|startoftranscript|>", "<|notimestamps|>", "<|endoftext|>"]
    data = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special_token(framing[0]), special_token(framing[1]),
                       {"Sequence": {"id": "A", "type_id": 0}}, special_token(framing[2])],
            "pair": [],
            "special_tokens": {text: {"id": text, "ids": [first_special + special.index(text)],
                                      "tokens": [text]} for text in framing},
        },
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [left + " " + right for left, right in merges]},
    }
    config = {"tokenizer_class": "WhisperTokenizer", "bos_token": "<|endoftext|>",
              "eos_token": "<|endoftext|>",
              "unk_token": {"__type": "AddedToken", "content": "<|endoftext|>", "lstrip": False,
                            "normalized": True, "rstrip": False, "single_word": False}}
    (HERE / "tokenizer.json").write_text(json.dumps(data, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    (HERE / "tokenizer_config.json").write_text(json.dumps(config, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
