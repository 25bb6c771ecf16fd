/*
 * Writes a small encoder and a stateful decoder whose answers follow from hand-set arithmetic,
 * with matching embeddings and vocabulary. The encoder turns a chunk of mel frames into 13
 * vectors, each with an audio flag and a score per tone, while the embeddings flag word tokens in
 * a different column. The decoder remembers the first 16 values of each row it is fed, counts the
 * word flags, and picks the next word from the middle vector of the matching chunk, or ends the
 * turn. Column numbers, word ids and tone length must therefore agree across the models, the
 * embeddings and the audio helper.
 */
#include "audio/asr/encdec/testing/Qwen3FixtureModels.hpp"

#include "audio/asr/encdec/Qwen3AsrConfig.hpp"
#include "audio/asr/encdec/Qwen3RoPE.hpp"
#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"
#include "audio/asr/encdec/testing/FixtureProgram.hpp"

#include "platform/dsp/Half.hpp"
#include "platform/ml/testing/PackageWriter.hpp"
#include "platform/testing/Tones.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace corvandeli::testing {
namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kBins = 128;
constexpr int64_t kChunk = 100;
// 100 frames padded to 104 make 13 groups of 8.
constexpr int64_t kVectors = 13;
constexpr int64_t kHidden = 1'024;
constexpr int64_t kKept = 16; // values of each fed row the decoder keeps
constexpr int64_t kTones = static_cast<int64_t>(kQwen3FixtureTonesHz.size());
// Column 0 holds the audio flag and the tone scores start at column 1, so column 9 is free only
// while there are at most eight tones.
constexpr int64_t kWordFlag = 9;
constexpr int64_t kCache = Qwen3AsrConfig::cacheCapacity;
constexpr int64_t kVocabulary = Qwen3AsrConfig::vocabSize;
const char* const kWords[] = {"do", "re", "mi", "fa", "sol", "la", "ti", "ut"};

void write(ModelBuilder& b, const std::filesystem::path& directory, const std::string& name, bool package) {
    if (package)
        platform::ml::testing::writePackage(b, directory / (name + ".mlpackage"));
    else
        b.write(directory / (name + ".mlmodelc"));
}

void writeEncoder(const std::filesystem::path& directory, bool package) {
    ModelBuilder b;
    detail::FixtureProgram p(b);
    b.input({.name = "mel_input", .shape = {1, kBins, kChunk}})
        .output({.name = "audio_features", .shape = {1, kVectors, kHidden}});
    const auto filterbank = WhisperMelSpectrogram::makeMelFilterbank(400, kBins, 16'000, 0.0f, 8'000.0f);
    std::vector<double> weight(static_cast<size_t>(kKept * kBins), 0.0);
    std::vector<double> bias(static_cast<size_t>(kKept), 0.0);
    bias[0] = 1.0; // every audio vector is flagged
    for (int64_t t = 0; t < kTones; ++t) {
        // A 400-point transform at 16 kHz has 201 bins, 40 Hz apart; these numbers must match the
        // filterbank made above.
        const auto bands =
            detail::bandsOfTone(filterbank, 400 / 2 + 1, 40.0, kQwen3FixtureTonesHz[static_cast<size_t>(t)]);
        // Tone t uses row t + 1, because row 0 keeps zero weights and yields just its bias of 1.
        auto* row = weight.data() + (t + 1) * kBins;
        // The score is the mean of the tone's bands minus the mean of all bands. With two bands,
        // each gets 1/2 - 1/128 and the others -1/128, so the row sums to zero and a flat spectrum
        // scores 0 at any level.
        for (int64_t m = 0; m < kBins; ++m) row[m] = -1.0 / kBins;
        for (const auto band : bands) row[band] += 1.0 / static_cast<double>(bands.size());
    }
    b.constant("tone_weight", "fp32", {kKept, kBins}, weight);
    b.constant("tone_bias", "fp32", {kKept}, bias);
    // The last group holds frames 96 to 99 and four zeros, which distorts its mean. The decoder
    // reads vector 6 of a chunk, frames 48 to 55, and so stays clear of it.
    p.op("fp32", {1, kBins, kVectors * 8}, "padded",
         "pad(constant_val = " + p.fp32(0) + ", mode = " + b.str("constant") +
             ", pad = " + p.ints({0, 0, 0, 0, 0, 4}) + ", x = mel_input)");
    p.op("fp32", {1, kBins, kVectors, 8}, "grouped",
         "reshape(shape = " + p.ints({1, kBins, kVectors, 8}) + ", x = padded)");
    p.op("fp32", {1, kBins, kVectors}, "pooled",
         "reduce_mean(axes = " + p.ints({3}) + ", keep_dims = " + p.boolean(false) + ", x = grouped)");
    p.op("fp32", {1, kVectors, kBins}, "frames", "transpose(perm = " + p.ints({0, 2, 1}) + ", x = pooled)");
    p.op("fp32", {1, kVectors, kKept}, "kept", "linear(bias = tone_bias, weight = tone_weight, x = frames)");
    // The added columns are zero, and so is column 9 of the kept ones, so an audio vector does not
    // count as a word.
    p.op("fp32", {1, kVectors, kHidden}, "audio_features",
         "pad(constant_val = " + p.fp32(0) + ", mode = " + b.str("constant") +
             ", pad = " + p.ints({0, 0, 0, 0, 0, kHidden - kKept}) + ", x = kept)");
    write(b, directory, "qwen3_asr_audio_encoder_v2", package);
}

void writeDecoder(const std::filesystem::path& directory, bool package) {
    // Model state needs the iOS 18 program version.
    ModelBuilder b("ios18");
    detail::FixtureProgram p(b);
    // The row count may run from 1 to the cache capacity, so one model accepts a whole prompt as
    // well as single tokens.
    b.input({.name = "hidden_states",
             .shape = {1, 1, kHidden},
             .ranges = {{1, 1}, {1, kCache}, {kHidden, kHidden}}})
        .input({.name = "position_cos", .shape = {1, 1, 128}, .ranges = {{1, 1}, {1, kCache}, {128, 128}}})
        .input({.name = "position_sin", .shape = {1, 1, 128}, .ranges = {{1, 1}, {1, kCache}, {128, 128}}})
        .input({.name = "attention_mask",
                .shape = {1, 1, 1, 1},
                .ranges = {{1, 1}, {1, 1}, {1, kCache}, {1, kCache}}})
        .state("memory", {kCache, kKept})
        .output({.name = "logits", .shape = {1, 1, kVocabulary}});

    // The positions of the fed rows, from the slowest rotary sine: sin(p x f) / f is p to within 1e-4.
    const double slowest = Qwen3RoPE().invFreq()[63];
    // The middle end value is ignored because its end_mask entry is true: the slice takes every
    // fed row, however many there are.
    p.op("fp32", {1, -1, 1}, "sin_slow",
         "slice_by_index(begin = " + p.ints({0, 0, 63}) + ", end = " + p.ints({1, 0, 64}) +
             ", end_mask = tensor<bool, [3]>([false, true, false]), x = position_sin)");
    p.op("fp32", {-1}, "sin_flat", "reshape(shape = " + p.ints({-1}) + ", x = sin_slow)");
    p.op("fp32", {-1}, "position_a", "mul(x = sin_flat, y = " + p.fp32(1.0 / slowest) + ")");
    // Adding a half before the floor rounds to the nearest position: 6.9999 becomes 7.4999 and
    // then 7, where a bare floor would give 6.
    p.op("fp32", {-1}, "position_b", "add(x = position_a, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {-1}, "position_c", "floor(x = position_b)");
    p.op("int32", {-1}, "position", "cast(dtype = " + b.str("int32") + ", x = position_c)");
    p.op("fp32", {-1, kCache}, "at_position",
         "one_hot(axis = " + p.int32(-1) + ", indices = position, off_value = " + p.fp32(0) +
             ", on_value = " + p.fp32(1) + ", one_hot_vector_size = " + p.int32(kCache) + ")");

    // Keep the first values of every fed row at its position.
    p.op("fp32", {1, -1, kKept}, "rows_3",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 0, kKept}) +
             ", end_mask = tensor<bool, [3]>([false, true, false]), x = hidden_states)");
    p.op("fp32", {-1, kKept}, "rows", "reshape(shape = " + p.ints({-1, kKept}) + ", x = rows_3)");
    // With n fed rows this is [capacity, n] times [n, 16], which puts each row at its position and
    // leaves zeros elsewhere. Positions within one call must differ, or their rows would be added
    // together.
    p.op("fp32", {kCache, kKept}, "written",
         "matmul(transpose_x = " + p.boolean(true) + ", transpose_y = " + p.boolean(false) +
             ", x = at_position, y = rows)");
    p.op("fp32", {1, kCache}, "occupied_row",
         "reduce_sum(axes = " + p.ints({0}) + ", keep_dims = " + p.boolean(true) + ", x = at_position)");
    p.op("fp32", {kCache, 1}, "occupied", "reshape(shape = " + p.ints({kCache, 1}) + ", x = occupied_row)");
    // 0 at the positions fed now and 1 elsewhere, so a position fed again is overwritten instead
    // of summed with its old row.
    p.op("fp32", {kCache, 1}, "kept_mask", "sub(x = " + p.fp32(1) + ", y = occupied)");
    p.op("fp16", {kCache, kKept}, "memory_old", "read_state(input = memory)");
    p.op("fp32", {kCache, kKept}, "memory_old_f", "cast(dtype = " + b.str("fp32") + ", x = memory_old)");
    p.op("fp32", {kCache, kKept}, "memory_kept", "mul(x = memory_old_f, y = kept_mask)");
    p.op("fp32", {kCache, kKept}, "memory_new_f", "add(x = memory_kept, y = written)");
    p.op("fp16", {kCache, kKept}, "memory_new", "cast(dtype = " + b.str("fp16") + ", x = memory_new_f)");
    b.statement("write_state(data = memory_new, input = memory)[name = " + b.str("memory_write") + "];");
    // Read again after the write, so that the rows of this call already count towards its own
    // answer.
    p.op("fp16", {kCache, kKept}, "memory_now", "read_state(input = memory)");
    p.op("fp32", {kCache, kKept}, "memory_f", "cast(dtype = " + b.str("fp32") + ", x = memory_now)");

    // Where the audio starts, how many words were fed, and so which audio vector comes next.
    const auto column = [&](int64_t index, const std::string& name) {
        p.op("fp32", {kCache, 1}, name + "_2",
             "slice_by_index(begin = " + p.ints({0, index}) + ", end = " + p.ints({kCache, index + 1}) +
                 ", x = memory_f)");
        p.op("fp32", {kCache}, name, "reshape(shape = " + p.ints({kCache}) + ", x = " + name + "_2)");
    };
    column(0, "audio_flag");
    column(kWordFlag, "word_flag");
    // The running sum stays at 0 until the first audio row. Flags 0, 0, 0, 1, 1 give sums 0, 0, 0,
    // 1, 2; three are below 0.5, so the audio starts at position 3.
    p.op("fp32", {kCache}, "audio_seen", "cumsum(axis = " + p.int32(0) + ", x = audio_flag)");
    p.op("bool", {kCache}, "before_audio_b", "less(x = audio_seen, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {kCache}, "before_audio", "cast(dtype = " + b.str("fp32") + ", x = before_audio_b)");
    p.op("fp32", {1}, "audio_start",
         "reduce_sum(axes = " + p.ints({0}) + ", keep_dims = " + p.boolean(true) + ", x = before_audio)");
    // Counts over the whole memory, so each transcription needs a fresh state; words left from an
    // earlier one would move the target on.
    p.op("fp32", {1}, "words_fed",
         "reduce_sum(axes = " + p.ints({0}) + ", keep_dims = " + p.boolean(true) + ", x = word_flag)");
    p.op("fp32", {1}, "offset_a", "mul(x = words_fed, y = " + p.fp32(static_cast<double>(kVectors)) + ")");
    // Vector 6 is the middle of a chunk's 13, and the extra half keeps the floor away from a whole
    // number. With audio from position 3 and two words fed, 3 + 26 + 6.5 = 35.5 selects row 35.
    p.op("fp32", {1}, "offset_b", "add(x = offset_a, y = " + p.fp32(6.5) + ")");
    p.op("fp32", {1}, "target_a", "add(x = audio_start, y = offset_b)");
    p.op("fp32", {1}, "target_b", "floor(x = target_a)");
    p.op("int32", {1}, "target", "cast(dtype = " + b.str("int32") + ", x = target_b)");
    p.op("fp32", {1, kCache}, "at_target",
         "one_hot(axis = " + p.int32(-1) + ", indices = target, off_value = " + p.fp32(0) +
             ", on_value = " + p.fp32(1) + ", one_hot_vector_size = " + p.int32(kCache) + ")");
    p.op("fp32", {1, kKept}, "target_row",
         "matmul(transpose_x = " + p.boolean(false) + ", transpose_y = " + p.boolean(false) +
             ", x = at_target, y = memory_f)");
    p.op("fp32", {1, 1}, "target_flag",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, 1}) + ", x = target_row)");
    p.op("fp32", {1, kTones}, "tone_rise",
         "slice_by_index(begin = " + p.ints({0, 1}) + ", end = " + p.ints({1, 1 + kTones}) +
             ", x = target_row)");
    p.op("fp32", {1, kTones}, "gated", "mul(x = tone_rise, y = target_flag)");
    // A flag of 1 adds nothing to the scores, and a flag of 0 adds -10000. Once the target lies
    // past the audio, on a text row or an unwritten one, every word therefore loses to the stop
    // score.
    p.op("fp32", {1, 1}, "absent_a", "sub(x = target_flag, y = " + p.fp32(1) + ")");
    p.op("fp32", {1, 1}, "absent", "mul(x = absent_a, y = " + p.fp32(10'000) + ")");
    p.op("fp32", {1, kTones}, "word_scores_2", "add(x = gated, y = absent)");
    p.op("fp32", {kTones}, "word_scores", "reshape(shape = " + p.ints({kTones}) + ", x = word_scores_2)");
    // The mask takes no part in the answer, but is read so that a malformed one fails the call.
    p.op("fp32", {1, 1, 1, 1}, "mask_sum",
         "reduce_sum(axes = " + p.ints({0, 1, 2, 3}) + ", keep_dims = " + p.boolean(true) +
             ", x = attention_mask)");
    p.op("fp32", {1}, "mask_flat", "reshape(shape = " + p.ints({1}) + ", x = mask_sum)");
    p.op("fp32", {1}, "mask_nothing", "mul(x = mask_flat, y = " + p.fp32(0) + ")");
    // For a finite mask this is exactly 0.5, the score a tone has to beat; silence inside the
    // audio scores about 0 and ends the turn too.
    p.op("fp32", {1}, "stop", "add(x = mask_nothing, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {kTones + 1}, "updates",
         "concat(axis = " + p.int32(0) + ", interleave = " + p.boolean(false) +
             ", values = (word_scores, stop))");
    // The ids must follow the order of the updates: the words by tone, then the stop score for the
    // end of the turn.
    std::vector<int64_t> ids;
    for (int64_t t = 0; t < kTones; ++t) ids.push_back(kQwen3FixtureFirstWordId + t);
    ids.push_back(Qwen3AsrConfig::turnEndTokenId);
    // Tokens outside the scatter stay at -10000, below the stop score, so the highest score
    // belongs to a word or the end of the turn.
    p.op("fp32", {kVocabulary}, "floor_scores",
         "fill(shape = " + p.ints({kVocabulary}) + ", value = " + p.fp32(-10'000) + ")");
    p.op("fp32", {kVocabulary}, "scores",
         "scatter(axis = " + p.int32(0) + ", data = floor_scores, indices = " + p.ints(ids) +
             ", mode = " + b.str("update") + ", updates = updates)");
    p.op("fp32", {1, 1, kVocabulary}, "logits",
         "reshape(shape = " + p.ints({1, 1, kVocabulary}) + ", x = scores)");
    write(b, directory, "qwen3_asr_decoder_stateful", package);
}

} // namespace

// The index is not checked and must lie within kWords.
std::string qwen3FixtureWord(int64_t tone) {
    return kWords[tone];
}

// Writes a header of two 32-bit sizes, then one row of half-precision values per token. All values
// are zero except the word flag of the fixture's words, so other tokens change neither the audio
// start nor the word count.
void writeQwen3FixtureEmbeddings(const std::filesystem::path& file) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const uint32_t header[2] = {static_cast<uint32_t>(kVocabulary), static_cast<uint32_t>(kHidden)};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        const uint16_t one = platform::dsp::halfBits(platform::dsp::toHalf(1.0f));
        for (int64_t t = 0; t < kTones; ++t) {
            // Skips the 8 header bytes, then two bytes per value: the flag of token 1 would be at
            // 8 + 2 x (1024 + 9) = 2074. The gaps that seeking leaves read as zeros.
            out.seekp(8 + 2 * ((kQwen3FixtureFirstWordId + t) * kHidden + kWordFlag));
            out.write(reinterpret_cast<const char*>(&one), sizeof one);
        }
    }
    // The stream is closed by the end of its block, so its data is in the file before the resize.
    // This extends the file with zeros to the full table, as the last write ends well before that.
    std::filesystem::resize_file(file, 8 + static_cast<uintmax_t>(kVocabulary * kHidden * 2));
}

void writeQwen3FixtureModels(const std::filesystem::path& directory, bool packages) {
    // Must come first, since the writers below put their files into this directory.
    std::filesystem::create_directories(directory);
    writeEncoder(directory, packages);
    writeDecoder(directory, packages);
    writeQwen3FixtureEmbeddings(directory / "qwen3_asr_embeddings.bin");
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    vocabulary["<|im_end|>"] = Qwen3AsrConfig::turnEndTokenId;
    vocabulary["<asr_text>"] = Qwen3AsrConfig::transcriptMarkerTokenId;
    // The two bytes are U+0120 in UTF-8, the mark byte-level vocabularies use for a leading space;
    // it separates the words in the decoded text.
    for (int64_t t = 0; t < kTones; ++t)
        vocabulary["\xC4\xA0" + qwen3FixtureWord(t)] = kQwen3FixtureFirstWordId + t;
    std::ofstream(directory / "vocab.json") << vocabulary.dump();
}

std::vector<float> qwen3FixtureAudio(const std::vector<int64_t>& tones) {
    std::vector<float> audio;
    for (const auto tone : tones) {
        // Each tone must fill one encoder chunk, because the decoder moves on 13 vectors per word;
        // another length would shift the later words.
        const auto piece =
            platform::testing::sineTone(kQwen3FixtureTonesHz[static_cast<size_t>(tone)], 0.3, 16'000, 16'000);
        audio.insert(audio.end(), piece.begin(), piece.end());
    }
    return audio;
}

std::string qwen3FixtureText(const std::vector<int64_t>& tones) {
    std::string text;
    // The separator is left out before the first word, so tones 2 and 0 give "mi do" and no tones
    // give an empty text.
    for (const auto tone : tones) text += (text.empty() ? "" : " ") + qwen3FixtureWord(tone);
    return text;
}

} // namespace corvandeli::testing
