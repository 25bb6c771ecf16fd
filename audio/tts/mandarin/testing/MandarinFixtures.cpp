/*
 * Builds test inputs for the Mandarin front end: two byte layouts for pinyin dictionaries and a
 * tiny compiled model. The dictionary writers append records one after another with no header or
 * record count, and share one helper for length-prefixed text. The model ignores context: it looks
 * up the token after the target position in a score table, so a test picks the winning label by
 * choosing the table.
 */
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"

#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

// The length takes one byte and counts UTF-8 bytes, not characters, so a text may hold at most 255
// bytes.
void putText(std::vector<std::byte>& out, const std::string& text) {
    out.push_back(static_cast<std::byte>(text.size()));
    for (const char c : text) out.push_back(static_cast<std::byte>(c));
}

} // namespace

std::vector<std::byte> pinyinSinglesBytes(const std::vector<std::pair<uint32_t, ReadingList>>& records) {
    std::vector<std::byte> out;
    for (const auto& [codePoint, readings] : records) {
        // The code point is written lowest byte first: U+4E2D becomes 2D 4E 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((codePoint >> (8 * i)) & 0xFF));
        out.push_back(static_cast<std::byte>(readings.size()));
        for (const auto& reading : readings) putText(out, reading);
    }
    return out;
}

std::vector<std::byte> pinyinPhrasesBytes(const std::vector<std::pair<std::string, ReadingList>>& records) {
    std::vector<std::byte> out;
    for (const auto& [phrase, syllables] : records) {
        // Phrases get a two-byte length, low byte first, so 300 bytes is written as 2C 01 and the
        // limit is 65535. The syllable count after the phrase is a single byte.
        out.push_back(static_cast<std::byte>(phrase.size() & 0xFF));
        out.push_back(static_cast<std::byte>((phrase.size() >> 8) & 0xFF));
        for (const char c : phrase) out.push_back(static_cast<std::byte>(c));
        out.push_back(static_cast<std::byte>(syllables.size()));
        for (const auto& syllable : syllables) putText(out, syllable);
    }
    return out;
}

void writeG2pwFixtureModel(const std::filesystem::path& folder, int64_t vocabularySize, int64_t labelCount,
                           const std::vector<double>& scores, const std::string& outputName) {
    constexpr int64_t kMaxTokens = 1024;
    const std::string labels = std::to_string(labelCount);
    ModelBuilder b;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
        // The batch is fixed at 1 and the length may run from 2 to 1024; 16 is just the default
        // shape. At least two tokens are needed for one to follow the target.
        b.input({.name = name,
                 .dataType = MLMultiArrayDataType::int32,
                 .shape = {1, 16},
                 .ranges = {{1, 1}, {2, kMaxTokens}}});
    }
    // With target_position 3 the graph takes input_ids[0][4]; if that is 7, the output is row 7 of
    // scores. The target must therefore not be the last token, and ids must be below
    // vocabularySize. The mask and type ids are declared as inputs but play no part in the result.
    // Gathering with a 1 × 1 index gives shape [1, 1, labels], so the reshape drops one dimension.
    b.input({.name = "target_position", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = outputName, .shape = {1, labelCount}})
        .constant("scores", "fp32", {vocabularySize, labelCount}, scores)
        .statement(
            "tensor<int32, [1]> next = add(x = target_position, y = int32(1))[name = " + b.str("next") + "];")
        .statement(
            "tensor<int32, [1, 1]> token = gather(axis = int32(1), indices = next, x = input_ids)[name = " +
            b.str("token") + "];")
        .statement("tensor<fp32, [1, 1, " + labels +
                   "]> row = gather(axis = int32(0), indices = token, x = "
                   "scores)[name = " +
                   b.str("row") + "];")
        .statement("tensor<fp32, [1, " + labels + "]> " + outputName +
                   " = reshape(shape = tensor<int32, [2]>([1, " + labels +
                   "]), x = row)[name = " + b.str(outputName) + "];");
    b.write(folder / "g2pw.mlmodelc");
}

} // namespace corvandeli::testing
