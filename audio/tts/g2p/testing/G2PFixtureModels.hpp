#pragma once

// Small grapheme-to-phoneme model folders with known answers, for tests and benchmarks of the
// code that runs them. Both networks copy their input: each decoder step reads the encoder's
// row for the next input position, so a word comes out letter by letter through a fixed table.
//
//   writeEnglishG2PFixture(home / ".cache/corvandeli/Models/kokoro");
//   G2PModel().phonemize("cat") == {"k", "æ", "t"}

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/tts/g2p/MultilingualG2PModel.hpp"

namespace corvandeli::testing {

// The English fixture's ids: "a" … "z" are 4 … 29 (start 1, end 2, unknown 3), and each letter's
// phoneme is englishFixturePhoneme(letter): the letter itself except a→æ, c→k, e→ɛ, i→ɪ, o→ɒ,
// u→ʌ, y→j, q→(none: an id without a phoneme text).
[[nodiscard]] std::string englishFixturePhoneme(char letter);

// Writes "g2p_vocab.json", "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" into `folder`.
void writeEnglishG2PFixture(const std::filesystem::path& folder);
// Only the vocabulary file, with `json` as its text.
void writeEnglishG2PVocab(const std::filesystem::path& folder, const std::string& json);

// Writes "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" for prompts in
// `language`: the decoder echoes the word's bytes, with "c" turned into "k" and the byte 0xA9
// into token 2 (no byte), so "é" (C3 A9) decodes to a lone lead byte.
void writeMultilingualG2PFixture(const std::filesystem::path& folder, MultilingualG2PLanguage language);

} // namespace corvandeli::testing
