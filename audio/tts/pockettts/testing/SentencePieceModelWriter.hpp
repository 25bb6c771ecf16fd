#pragma once

// Model files for the SentencePiece tokenizer's tests: only the vocabulary, in the wire format
// the model reader takes.
//
//   SentencePieceTokenizer tokenizer(sentencePieceModel({{"\u2581", -1.0F}, {"a", -2.0F}}));

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace corvandeli::testing {

// One piece message (text, then score) per entry, in order.
[[nodiscard]] std::vector<std::byte>
sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces);

// A vocabulary of U+2581 and every printable ASCII character, one piece each and all scored
// alike, so a text's token count is one more than its characters.
[[nodiscard]] std::vector<std::byte> characterModel();

} // namespace corvandeli::testing
