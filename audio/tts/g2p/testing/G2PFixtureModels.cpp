/*
 * Writes two toy networks to disk whose answers follow from lookup tables instead of training. In
 * both, the encoder turns input ids into one-hot rows and the decoder picks one of those rows per
 * step, so the largest logit is the table's answer. They differ in where the mapping sits: the
 * English encoder table is the identity and the vocabulary file names the phonemes, while the
 * multilingual encoder table itself changes some byte tokens. The decoders choose rows by position
 * alone, so earlier decoded tokens cannot change a result.
 */
#include "audio/tts/g2p/testing/G2PFixtureModels.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

// The program text below spells this size out as 32, so the two must change together. Letters end
// at id 29 and the extra entry "ab" takes 30, so both stay inside the table.
constexpr int64_t kEnglishVocabulary = 32; // ids 0 … 31 on both sides
// Upper bound of the variable sequence lengths. For the multilingual encoder the length includes
// the prompt's prefix, not just the word.
constexpr int64_t kMaxWord = 256;

// Expects 'a' to 'z'. Starting at 4 keeps clear of the start, end and unknown ids 1 to 3; 'c'
// gives 4 + 2 = 6.
int64_t letterId(char letter) {
    return 4 + (letter - 'a');
}

} // namespace

std::string englishFixturePhoneme(char letter) {
    static const std::map<char, std::string> special{{'a', "æ"}, {'c', "k"}, {'e', "ɛ"}, {'i', "ɪ"},
                                                     {'o', "ɒ"}, {'u', "ʌ"}, {'y', "j"}, {'q', ""}};
    // A letter outside the map stands for itself. 'q' is in the map with an empty text, which the
    // vocabulary writer takes as "no entry", so the two cases must stay distinct.
    const auto found = special.find(letter);
    return found == special.end() ? std::string(1, letter) : found->second;
}

// The text is written as it is, without parsing, so a test can also store a vocabulary that is
// malformed or incomplete. An existing folder is fine, and missing parents are created.
void writeEnglishG2PVocab(const std::filesystem::path& folder, const std::string& json) {
    std::filesystem::create_directories(folder);
    platform::system::writeFileAtomically(folder / "g2p_vocab.json", json);
}

void writeEnglishG2PFixture(const std::filesystem::path& folder) {
    nlohmann::json graphemes = nlohmann::json::object();
    nlohmann::json phonemes = nlohmann::json::object();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        graphemes[std::string(1, letter)] = letterId(letter);
        // For 'q' the grapheme gets its id 20 but no phoneme entry, which gives readers of the
        // vocabulary an id they can meet in the output and not find.
        if (const auto phoneme = englishFixturePhoneme(letter); !phoneme.empty()) {
            // JSON object keys are strings, so the id is written as text here, while the grapheme
            // map holds it as a number.
            phonemes[std::to_string(letterId(letter))] = phoneme;
        }
    }
    graphemes["ab"] = 30; // more than one character: skipped
    // Each inner pair starts with a string, so nlohmann builds an object from the list and not an
    // array of arrays.
    writeEnglishG2PVocab(folder, nlohmann::json{{"grapheme_to_id", graphemes},
                                                {"id_to_phoneme", phonemes},
                                                {"bos_token_id", 1},
                                                {"eos_token_id", 2},
                                                {"unk_token_id", 3}}
                                     .dump());

    // Encoder: each input id's one-hot row; the end token maps to the end token, so the decoder
    // stops when it reaches the input's end.
    std::vector<double> table(kEnglishVocabulary * kEnglishVocabulary, 0.0);
    // Row-major layout: the one of row 6 lies at 6 * 32 + 6 = 198.
    for (int64_t id = 0; id < kEnglishVocabulary; ++id)
        table[static_cast<std::size_t>(id * kEnglishVocabulary + id)] = 1.0;
    ModelBuilder encoder;
    encoder
        .input({.name = "input_ids",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 3},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .output({.name = "encoder_hidden_states", .shape = {1, 3, kEnglishVocabulary}})
        .constant("table", "fp32", {kEnglishVocabulary, kEnglishVocabulary}, table)
        .statement(
            "tensor<fp32, [1, ?, 32]> encoder_hidden_states = gather(axis = int32(0), indices = input_ids, "
            "x = table)[name = " +
            encoder.str("encoder_hidden_states") + "];");
    encoder.write(folder / "G2PEncoder.mlmodelc");

    // Decoder: row r reads encoder position r + 1, found from the position ids (r + 2).
    ModelBuilder decoder;
    // For "cat" between start and end token the encoder input is 1, 6, 4, 23, 2. Position ids 2,
    // 3, 4, 5 minus 1 read rows 1 to 4, so the answers are 6, 4, 23 and then 2, the end. The
    // reshape to one dimension matters: gathering with [1, n] indices would add a dimension to the
    // logits.
    decoder
        .input({.name = "decoder_input_ids",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 1},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .input({.name = "encoder_hidden_states",
                .shape = {1, 3, kEnglishVocabulary},
                .ranges = {{1, 1}, {1, kMaxWord}, {kEnglishVocabulary, kEnglishVocabulary}}})
        .input({.name = "position_ids",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 1},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .input({.name = "causal_mask", .shape = {1, 1, 1}, .ranges = {{1, 1}, {1, kMaxWord}, {1, kMaxWord}}})
        .output({.name = "logits", .shape = {1, 1, kEnglishVocabulary}})
        .statement("tensor<int32, [1, ?]> source = sub(x = position_ids, y = int32(1))[name = " +
                   decoder.str("source") + "];")
        .statement("tensor<int32, [?]> rows = reshape(shape = tensor<int32, [1]>([-1]), x = source)[name = " +
                   decoder.str("rows") + "];")
        .statement("tensor<fp32, [1, ?, 32]> logits = gather(axis = int32(1), indices = rows, x = "
                   "encoder_hidden_states)[name = " +
                   decoder.str("logits") + "];");
    decoder.write(folder / "G2PDecoder.mlmodelc");
}

void writeMultilingualG2PFixture(const std::filesystem::path& folder, MultilingualG2PLanguage language) {
    // Token ids are the byte value plus 3, so 256 bytes and the three ids below them make 259. The
    // program text repeats the number in its tensor types.
    constexpr int64_t kVocabulary = 259;
    // One byte is one token, so the prefix's length in bytes is also the position of the word's
    // first token. A fixture therefore fits only prompts of the language it was written for.
    const auto prefixBytes = static_cast<int64_t>(promptPrefix(language).size());
    std::vector<double> table(kVocabulary * (kVocabulary + 0), 0.0);
    for (int64_t token = 0; token < kVocabulary; ++token) {
        int64_t output = token;
        if (token == 'c' + 3) output = 'k' + 3;
        // Byte tokens start at 3, so 2 is no byte, and it is not the end token 1 either: decoding
        // goes on past it. "é" enters as 198, 172 and comes out as 198, 2.
        if (token == 0xA9 + 3) output = 2;
        table[static_cast<std::size_t>(token * kVocabulary + output)] = 1.0;
    }
    // Stands behind the last input row and has its one at the end token 1, which makes a decoder
    // that has run past the word stop. It is also why the encoder's default output length is 13
    // for 12 inputs.
    std::vector<double> endRow(kVocabulary, 0.0);
    endRow[1] = 1.0;

    ModelBuilder encoder;
    encoder
        .input({.name = "input_ids",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 12},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .input({.name = "attention_mask",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 12},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .output({.name = "last_hidden_state", .shape = {1, 13, kVocabulary}})
        .constant("table", "fp32", {kVocabulary, kVocabulary}, table)
        .constant("end_row", "fp32", {1, 1, kVocabulary}, endRow)
        .statement("tensor<fp32, [1, ?, 259]> rows = gather(axis = int32(0), indices = input_ids, x = "
                   "table)[name = " +
                   encoder.str("rows") + "];")
        .statement(
            "tensor<fp32, [1, ?, 259]> last_hidden_state = concat(axis = int32(1), interleave = bool(false), "
            "values = (rows, end_row))[name = " +
            encoder.str("last_hidden_state") + "];");
    encoder.write(folder / "MultilingualG2PEncoder.mlmodelc");

    // Row r reads the encoder's row for the word's byte r (just after the prompt's prefix); past
    // the word it reads the end row.
    ModelBuilder decoder;
    // The row numbers come from the number of decoder tokens, as this decoder has no position
    // input. The end of range_1d is exclusive: with a prefix of 5 bytes and 3 steps so far, it
    // yields rows 5, 6 and 7, one logits row per step.
    decoder
        .input({.name = "decoder_input_ids",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 1},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .input({.name = "encoder_hidden_states",
                .shape = {1, 13, kVocabulary},
                .ranges = {{1, 1}, {1, kMaxWord}, {kVocabulary, kVocabulary}}})
        .input({.name = "encoder_attention_mask",
                .dataType = MLMultiArrayDataType::int32,
                .shape = {1, 12},
                .ranges = {{1, 1}, {1, kMaxWord}}})
        .output({.name = "logits", .shape = {1, 1, kVocabulary}})
        .statement("tensor<int32, [2]> steps_shape = shape(x = decoder_input_ids)[name = " +
                   decoder.str("steps_shape") + "];")
        .statement("tensor<int32, [1]> steps = slice_by_index(begin = tensor<int32, [1]>([1]), end = "
                   "tensor<int32, [1]>([2]), x = steps_shape)[name = " +
                   decoder.str("steps") + "];")
        .statement("tensor<int32, [1]> last = add(x = steps, y = int32(" + std::to_string(prefixBytes) +
                   "))[name = " + decoder.str("last") + "];")
        .statement("tensor<int32, []> end = squeeze(x = last)[name = " + decoder.str("end") + "];")
        .statement("tensor<int32, [?]> rows = range_1d(end = end, start = int32(" +
                   std::to_string(prefixBytes) + "), step = int32(1))[name = " + decoder.str("rows") + "];")
        .statement("tensor<fp32, [1, ?, 259]> logits = gather(axis = int32(1), indices = rows, x = "
                   "encoder_hidden_states)[name = " +
                   decoder.str("logits") + "];");
    decoder.write(folder / "MultilingualG2PDecoder.mlmodelc");
}

} // namespace corvandeli::testing
