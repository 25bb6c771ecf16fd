/*
 * Writes a small encoder, a decoder and a vocabulary whose transcript for given audio is known in
 * advance. Each tone stands for one word: the encoder turns the energy in a tone's mel bands into
 * a score at every position, and the decoder works out from marks in its caches how many words it
 * was fed and reads the position of the next one. The text therefore comes out right only if the
 * caller passes the caches, positions and masks on correctly. cohereFixtureAudio and
 * cohereFixtureText turn one list of tones into the input and the expected text.
 */
#include "audio/asr/encdec/testing/CohereFixtureModels.hpp"

#include "audio/asr/encdec/testing/FixtureProgram.hpp"

#include "platform/testing/Tones.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace corvandeli::testing {
namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kBins = 128;
constexpr int64_t kFrames = 3'500;
// The 3,500 frames padded by 4 make 3,504 = 438 x 8, so each position covers eight frames.
constexpr int64_t kPositions = 438;
// Tone t uses column t, so kTones must not exceed this width; the columns after the tones stay
// zero.
constexpr int64_t kWidth = 16;
constexpr int64_t kTones = static_cast<int64_t>(kCohereFixtureTonesHz.size());
constexpr int64_t kLayers = 8;
constexpr int64_t kCacheLength = 108;
// The first 8 is an axis of the cache tensor and is separate from kLayers, which has the same
// value.
const std::vector<int64_t> kCacheShape{1, 8, kCacheLength, 128};
// Indexed by tone, so there must be a word for each entry of kCohereFixtureTonesHz.
const char* const kWords[] = {"do", "re", "mi", "fa", "sol", "la", "ti", "ut"};

// Averages the frames in groups of eight, then maps the 128 bands to 16 columns with one matrix,
// so that column t is the mean of the bands belonging to tone t.
void writeEncoder(const std::filesystem::path& folder) {
    ModelBuilder b;
    detail::FixtureProgram p(b);
    b.input({.name = "input_features", .shape = {1, kBins, kFrames}})
        .input({.name = "feature_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "hidden_states", .shape = {1, kPositions, kWidth}});
    // An FFT of 512 at 16,000 samples a second gives 257 bins spaced 31.25 Hz apart, the two
    // numbers bandsOfTone is given below.
    const auto filterbank = CohereMelSpectrogram::makeMelFilterbank(16'000, 512, kBins, 0.0f, 8'000.0f);
    std::vector<double> weight(static_cast<size_t>(kWidth * kBins), 0.0);
    for (int64_t t = 0; t < kTones; ++t) {
        const auto bands = detail::bandsOfTone(filterbank, 512 / 2 + 1, 31.25,
                                               kCohereFixtureTonesHz[static_cast<size_t>(t)]);
        // The weights of a tone add up to 1, so its score is a mean and does not grow with the
        // number of bands it covers.
        for (const auto band : bands)
            weight[static_cast<size_t>(t * kBins + band)] = 1.0 / static_cast<double>(bands.size());
    }
    b.constant("band_weight", "fp32", {kWidth, kBins}, weight);
    // The pad list holds a begin and an end for each axis. Only the end of the frame axis grows,
    // by four zero frames, because the reshape below needs a multiple of eight.
    p.op("fp32", {1, kBins, kFrames + 4}, "padded",
         "pad(constant_val = " + p.fp32(0) + ", mode = " + b.str("constant") +
             ", pad = " + p.ints({0, 0, 0, 0, 0, 4}) + ", x = input_features)");
    p.op("fp32", {1, kBins, kPositions, 8}, "grouped",
         "reshape(shape = " + p.ints({1, kBins, kPositions, 8}) + ", x = padded)");
    p.op("fp32", {1, kBins, kPositions}, "pooled",
         "reduce_mean(axes = " + p.ints({3}) + ", keep_dims = " + p.boolean(false) + ", x = grouped)");
    // linear works on the last axis, so the bands have to move there.
    p.op("fp32", {1, kPositions, kBins}, "frames", "transpose(perm = " + p.ints({0, 2, 1}) + ", x = pooled)");
    p.op("fp32", {1, kPositions, kWidth}, "hidden_states", "linear(weight = band_weight, x = frames)");
    b.write(folder);
}

// Adds a mark to every cache at the position of a fed word, counts the marks to learn how many
// words have been fed, and scores the encoder position where the next word should be. The state
// between steps lives in the caches alone, so a caller that drops or mixes them up gets wrong
// words.
void writeDecoder(const std::filesystem::path& folder, const CohereFixtureOptions& options) {
    const bool isV2 = options.variant == CoherePipeline::DecoderVariant::v2;
    const auto cacheType =
        options.float32Caches ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    // The element type of the caches, the masks and the marks. Counting and scoring run in fp32,
    // hence the casts further down.
    const std::string c = options.float32Caches ? "fp32" : "fp16";
    ModelBuilder b;
    detail::FixtureProgram p(b);
    // A constant must have the type of the tensor it is combined with, so cache arithmetic takes
    // its scalars from here.
    const auto cacheScalar = [&](double v) { return options.float32Caches ? p.fp32(v) : p.fp16(v); };
    b.input({.name = "input_id", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1}})
        .input({.name = "position_id", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1}})
        .input({.name = "encoder_hidden_states", .shape = {1, kPositions, kWidth}})
        .input({.name = "cross_attention_mask", .dataType = cacheType, .shape = {1, 1, 1, kPositions}});
    // v2 takes a mask of fixed length 108, one entry per cache position; the other variant takes
    // one whose last dimension may be 1 to 108.
    if (isV2)
        b.input({.name = "attention_mask", .dataType = cacheType, .shape = {1, 1, 1, kCacheLength}});
    else
        b.input({.name = "attention_mask",
                 .dataType = cacheType,
                 .shape = {1, 1, 1, 1},
                 .ranges = {{1, 1}, {1, 1}, {1, 1}, {1, kCacheLength}}});
    for (int64_t i = 0; i < kLayers; ++i)
        b.input({.name = "k_cache_" + std::to_string(i), .dataType = cacheType, .shape = kCacheShape})
            .input({.name = "v_cache_" + std::to_string(i), .dataType = cacheType, .shape = kCacheShape});
    b.output({.name = "logits", .shape = {1, 1, kCohereFixtureVocabularySize}});
    for (int64_t i = 0; i < kLayers; ++i)
        b.output(
             {.name = "k_cache_" + std::to_string(i) + "_out", .dataType = cacheType, .shape = kCacheShape})
            .output({.name = "v_cache_" + std::to_string(i) + "_out",
                     .dataType = cacheType,
                     .shape = kCacheShape});

    // The fed token is a word when its id lies in [200, 1000): the prompt's ids lie outside.
    p.op("fp32", {1, 1}, "id_f", "cast(dtype = " + b.str("fp32") + ", x = input_id)");
    p.op("bool", {1, 1}, "id_low", "greater_equal(x = id_f, y = " + p.fp32(kCohereFixtureFirstWordId) + ")");
    p.op("bool", {1, 1}, "id_high", "less(x = id_f, y = " + p.fp32(1'000) + ")");
    p.op("bool", {1, 1}, "is_word", "logical_and(x = id_low, y = id_high)");
    p.op(c, {1, 1}, "flag", "cast(dtype = " + b.str(c) + ", x = is_word)");
    // Gives 1 at position_id and 0 elsewhere along the cache length.
    p.op(c, {1, 1, kCacheLength}, "at_position",
         "one_hot(axis = " + p.int32(-1) + ", indices = position_id, off_value = " + cacheScalar(0) +
             ", on_value = " + cacheScalar(1) + ", one_hot_vector_size = " + p.int32(kCacheLength) + ")");
    p.op(c, {1, 1, kCacheLength, 1}, "at_position4",
         "reshape(shape = " + p.ints({1, 1, kCacheLength, 1}) + ", x = at_position)");
    // For a prompt token the flag is 0, so the mark is zero everywhere and the caches pass through
    // unchanged.
    p.op(c, {1, 1, kCacheLength, 1}, "mark", "mul(x = at_position4, y = flag)");
    if (isV2) {
        p.op("fp32", {1, 1, 1, kCacheLength}, "self_mask",
             "cast(dtype = " + b.str("fp32") + ", x = attention_mask)");
        // Positions with a mask value above -1 are visible: 0 counts, and a large negative value
        // hides the position.
        p.op("bool", {1, 1, 1, kCacheLength}, "visible_b", "greater(x = self_mask, y = " + p.fp32(-1) + ")");
        p.op("fp32", {1, 1, 1, kCacheLength}, "visible_r",
             "cast(dtype = " + b.str("fp32") + ", x = visible_b)");
        p.op("fp32", {1, 1, kCacheLength, 1}, "visible",
             "reshape(shape = " + p.ints({1, 1, kCacheLength, 1}) + ", x = visible_r)");
    }
    std::string total;
    for (int64_t i = 0; i < kLayers; ++i) {
        const auto layer = std::to_string(i);
        // Layer i marks with i + 1, so a cache handed back to the wrong layer gives a wrong count.
        // If layers 0 and 2 were exchanged after one word, their caches would report 3 / 1 and 1 /
        // 3 instead of 1 and 1.
        p.op(c, {1, 1, kCacheLength, 1}, "mark_" + layer,
             "mul(x = mark, y = " + cacheScalar(static_cast<double>(i + 1)) + ")");
        for (const std::string kind : {"k", "v"}) {
            const auto name = kind + "_cache_" + layer;
            // The mark has size 1 on the second and last axes, so the addition spreads it over the
            // full cache shape.
            p.op(c, kCacheShape, name + "_out", "add(x = " + name + ", y = mark_" + layer + ")");
            // Every column receives the same marks, so reading the first one is enough to count
            // them.
            p.op(c, {1, 1, kCacheLength, 1}, name + "_column",
                 "slice_by_index(begin = " + p.ints({0, 0, 0, 0}) +
                     ", end = " + p.ints({1, 1, kCacheLength, 1}) + ", x = " + name + "_out)");
            p.op("fp32", {1, 1, kCacheLength, 1}, name + "_f",
                 "cast(dtype = " + b.str("fp32") + ", x = " + name + "_column)");
            // In v2 the marks at hidden positions are left out, so a mask that hides fed words
            // lowers the count. The other variant sums the whole column.
            const auto seen = isV2 ? name + "_seen" : name + "_f";
            if (isV2) p.op("fp32", {1, 1, kCacheLength, 1}, seen, "mul(x = " + name + "_f, y = visible)");
            p.op("fp32", {1, 1, 1, 1}, name + "_sum",
                 "reduce_sum(axes = " + p.ints({0, 1, 2, 3}) + ", keep_dims = " + p.boolean(true) +
                     ", x = " + seen + ")");
            // Undoes the factor of the layer, so each cache reports the plain number of words.
            p.op("fp32", {1, 1, 1, 1}, name + "_marks",
                 "mul(x = " + name + "_sum, y = " + p.fp32(1.0 / static_cast<double>(i + 1)) + ")");
            // Chains the results of all caches into one sum; the first has nothing to be added to.
            if (total.empty()) {
                total = name + "_marks";
            } else {
                p.op("fp32", {1, 1, 1, 1}, name + "_total", "add(x = " + total + ", y = " + name + "_marks)");
                total = name + "_total";
            }
        }
    }
    // Eight layers with a k and a v cache each make 16 reports, so this is their mean: after three
    // words, 48 / 16 = 3.
    p.op("fp32", {1, 1, 1, 1}, "count", "mul(x = " + total + ", y = " + p.fp32(1.0 / 16.0) + ")");
    // Adding a half before floor rounds to the nearest whole number, which absorbs the rounding
    // left by factors such as 1 / 3.
    p.op("fp32", {1, 1, 1, 1}, "count_r", "add(x = count, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {1, 1, 1, 1}, "words_fed", "floor(x = count_r)");
    // Words follow each other every 6.25 positions, and the 3 added next lands near the middle of
    // a word: 0 words fed gives 3, 1 gives floor(9.25) = 9, 2 gives floor(15.5) = 15.
    p.op("fp32", {1, 1, 1, 1}, "centre_a", "mul(x = words_fed, y = " + p.fp32(6.25) + ")");
    p.op("fp32", {1, 1, 1, 1}, "centre_b", "add(x = centre_a, y = " + p.fp32(3.0) + ")");
    p.op("fp32", {1, 1, 1, 1}, "centre_c", "floor(x = centre_b)");
    p.op("int32", {1, 1, 1, 1}, "centre_i", "cast(dtype = " + b.str("int32") + ", x = centre_c)");
    p.op("int32", {1}, "centre", "reshape(shape = " + p.ints({1}) + ", x = centre_i)");
    // The clamp keeps gather within the 438 positions, and past_end records that it was needed.
    // That first happens at 70 words, where the centre is 440.
    p.op("int32", {1}, "index", "minimum(x = centre, y = " + p.int32(kPositions - 1) + ")");
    p.op("bool", {1}, "past_end_b", "greater(x = centre, y = " + p.int32(kPositions - 1) + ")");
    p.op("fp32", {1}, "past_end", "cast(dtype = " + b.str("fp32") + ", x = past_end_b)");
    p.op("fp32", {1, 1, kWidth}, "position_features",
         "gather(axis = " + p.int32(1) + ", indices = index, x = encoder_hidden_states)");
    p.op(c, {kPositions}, "cross_flat",
         "reshape(shape = " + p.ints({kPositions}) + ", x = cross_attention_mask)");
    p.op("fp32", {kPositions}, "cross_f", "cast(dtype = " + b.str("fp32") + ", x = cross_flat)");
    p.op("fp32", {1}, "cross_value", "gather(axis = " + p.int32(0) + ", indices = index, x = cross_f)");
    // Where the cross mask is 0 the stop score is 0.05, so a tone must score higher than that to
    // win. Where the mask is strongly negative, the stop score becomes large and ends the text.
    p.op("fp32", {1}, "stop_a", "sub(x = " + p.fp32(0.05) + ", y = cross_value)");
    // Past the last position this adds 10,000, so the text ends there even if the clamped position
    // is visible and holds a tone.
    p.op("fp32", {1}, "stop_b", "mul(x = past_end, y = " + p.fp32(10'000) + ")");
    p.op("fp32", {1}, "stop_c", "add(x = stop_a, y = stop_b)");
    p.op("fp32", {1, 1, 1}, "stop", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = stop_c)");
    p.op("fp32", {1, 1, kTones}, "word_scores",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, kTones}) +
             ", x = position_features)");
    // The stop score joins the tones as the last column, index kTones, which the vocabulary matrix
    // below relies on.
    p.op("fp32", {1, 1, kTones + 1}, "scores",
         "concat(axis = " + p.int32(2) + ", interleave = " + p.boolean(false) +
             ", values = (word_scores, stop))");
    // One row per vocabulary id and one column per score. The bias of -10,000 keeps every id out
    // of reach except those whose bias is set to 0 below.
    std::vector<double> weight(static_cast<size_t>(kCohereFixtureVocabularySize * (kTones + 1)), 0.0);
    std::vector<double> bias(static_cast<size_t>(kCohereFixtureVocabularySize), -10'000.0);
    for (int64_t t = 0; t < kTones; ++t) {
        // The logit of word t is exactly the score of tone t.
        weight[static_cast<size_t>((kCohereFixtureFirstWordId + t) * (kTones + 1) + t)] = 1.0;
        bias[static_cast<size_t>(kCohereFixtureFirstWordId + t)] = 0.0;
    }
    // The end token takes the stop score, from the column after the tones.
    weight[static_cast<size_t>(CohereAsrConfig::SpecialTokens::endOfSequence * (kTones + 1) + kTones)] = 1.0;
    bias[CohereAsrConfig::SpecialTokens::endOfSequence] = 0.0;
    b.constant("vocabulary_weight", "fp32", {kCohereFixtureVocabularySize, kTones + 1}, weight);
    b.constant("vocabulary_bias", "fp32", {kCohereFixtureVocabularySize}, bias);
    p.op("fp32", {1, 1, kCohereFixtureVocabularySize}, "logits",
         "linear(bias = vocabulary_bias, weight = vocabulary_weight, x = scores)");
    b.write(folder);
}

} // namespace

// The tone is not checked against the table, so callers must pass a valid index.
std::string cohereFixtureWord(int64_t tone) {
    return kWords[tone];
}

// The directory has to exist before the models and the vocabulary are written into it. The
// decoder's file name depends on the variant, so options must name the one the pipeline will load.
void writeCohereFixtureModels(const std::filesystem::path& directory, const CohereFixtureOptions& options) {
    std::filesystem::create_directories(directory);
    writeEncoder(directory / ModelNames::CohereTranscribe::encoderCompiledFile);
    writeDecoder(directory / CoherePipeline::decoderFile(options.variant), options);
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    vocabulary["0"] = "<unk>";
    vocabulary["1"] = "<|nospeech|>";
    vocabulary["2"] = "<pad>";
    vocabulary["3"] = "<|endoftext|>";
    vocabulary["4"] = "<|startoftranscript|>";
    // The three bytes are the UTF-8 form of U+2581, the mark SentencePiece puts at the start of a
    // word. The ids match the rows that writeDecoder fills.
    for (int64_t t = 0; t < kTones; ++t)
        vocabulary[std::to_string(kCohereFixtureFirstWordId + t)] = "\xE2\x96\x81" + cohereFixtureWord(t);
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(directory / "vocab.json") << vocabulary.dump();
}

std::vector<float> cohereFixtureAudio(const std::vector<int64_t>& tones) {
    std::vector<float> audio;
    const auto segment = static_cast<int64_t>(kCohereFixtureSegmentSeconds * 16'000);
    for (const auto tone : tones) {
        const auto piece = platform::testing::sineTone(kCohereFixtureTonesHz[static_cast<size_t>(tone)], 0.3,
                                                       16'000, segment);
        audio.insert(audio.end(), piece.begin(), piece.end());
    }
    return audio;
}

// Words are joined by single spaces; an empty list gives an empty text.
std::string cohereFixtureText(const std::vector<int64_t>& tones) {
    std::string text;
    for (const auto tone : tones) text += (text.empty() ? "" : " ") + cohereFixtureWord(tone);
    return text;
}

} // namespace corvandeli::testing
