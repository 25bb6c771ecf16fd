/*
 * Writes small model folders that hear four tones as four words, for the end-of-utterance engine
 * and the Nemotron engine. The level of each tone is first measured in the engine's own kind of
 * features, which gives a threshold per word. The encoder then passes on levels per frame, the
 * decoder gives a one-hot vector of the last token, and the joint picks a word that is above its
 * threshold and not the last token. Encoder and joint have to agree on channel order and
 * thresholds. Helpers wrap samples in a buffer and make a model fail on chosen calls.
 */
#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"

#include "audio/foundation/audio/AudioMelSpectrogram.hpp"
#include "audio/testing/FixtureProgramText.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::hexFloat;
using platform::ml::testing::ModelBuilder;
namespace fs = std::filesystem;

constexpr int64_t kWords = 4;
// In the end-of-utterance vocabulary 1024 ends an utterance and 1026 is the blank; in the Nemotron
// vocabulary the same 1024 is the blank. Each blank is the highest id, so blank + 1 is the size of
// the tables.
constexpr int64_t kEouId = 1024;
constexpr int64_t kEouBlankId = 1026;
constexpr int64_t kNemotronBlankId = 1024;
// Bands of the end-of-utterance features. The Nemotron fixture has just one feature per word
// instead.
constexpr int64_t kMelBands = 128;
constexpr double kSampleRate = 16000.0;
// The additive floor of the end-of-utterance engine's front end, and the Nemotron fixture's.
const double kEouSilence = std::log(5.9604645e-8);
// Added before the logarithm, so that a silent frame gives log(1e-6), about -13.8, and not minus
// infinity.
constexpr double kNemotronFloor = 1e-6;
// 56 frames of 160 samples make one chunk of 8960. Two carried frames go in front for the encoder
// (58 in all), and the 56 new ones are pooled by eight into 7 outputs.
constexpr int64_t kNemotronFrames = 56;
constexpr int64_t kNemotronCarried = 2;
constexpr int64_t kNemotronEncoderFrames = 7;
constexpr int64_t kHop = 160;

// What the joint compares each encoder value with: the midpoint between the feature's level
// under its own tone and its highest level under silence or another tone.
struct Levels {
    std::array<int64_t, kWords> feature{}; // band (or frequency) of each word
    // A level above this reads as present. It is indexed by word, not by band.
    std::array<double, kWords> threshold{};
};

// Measures each tone through the real mel front end, takes its loudest band as the word's feature,
// and puts the threshold halfway to the strongest competing level in that band.
Levels eouLevels() {
    AudioMelSpectrogram mel;
    std::array<std::vector<double>, kWords> bandMeans; // per tone: the mean level of every band
    for (int64_t w = 0; w < kWords; ++w) {
        const auto samples = tdtFixtureTone(w, 6400);
        const auto result = mel.computeFlat(samples, 0.0F);
        std::vector<double> means(kMelBands, 0.0);
        // Inner frames only: the edges hold the centre padding.
        const int64_t from = 4, to = result.melLength - 4;
        for (int64_t b = 0; b < kMelBands; ++b) {
            // The values lie band after band. The step between bands is numFrames, while melLength
            // bounds the frames that are read.
            for (int64_t f = from; f < to; ++f)
                means[static_cast<std::size_t>(b)] +=
                    result.mel[static_cast<std::size_t>(b * result.numFrames + f)];
            means[static_cast<std::size_t>(b)] /= static_cast<double>(to - from);
        }
        bandMeans[static_cast<std::size_t>(w)] = std::move(means);
    }
    // A second pass is needed because a threshold compares one tone's band with the means of all
    // the other tones.
    Levels levels;
    for (int64_t w = 0; w < kWords; ++w) {
        const auto& own = bandMeans[static_cast<std::size_t>(w)];
        const auto band = std::max_element(own.begin(), own.end()) - own.begin();
        levels.feature[static_cast<std::size_t>(w)] = band;
        // Starting from silence keeps the threshold above the silent level even if the other tones
        // are weaker still. With own level -2 and others at -10, the threshold is -6.
        double others = kEouSilence;
        for (int64_t u = 0; u < kWords; ++u)
            if (u != w)
                others =
                    std::max(others, bandMeans[static_cast<std::size_t>(u)][static_cast<std::size_t>(band)]);
        levels.threshold[static_cast<std::size_t>(w)] = (own[static_cast<std::size_t>(band)] + others) / 2.0;
    }
    return levels;
}

// Energy of one 10-ms frame at `hz` under the Nemotron fixture's Hann-windowed DFT.
double frameEnergy(const std::vector<float>& frame, double hz) {
    // Correlates the frame with a cosine and a sine at this frequency and adds the squares. Only
    // the first 160 samples are read, so the frame must hold at least that many.
    double re = 0.0, im = 0.0;
    for (int64_t i = 0; i < kHop; ++i) {
        // The weight is 0 at i = 0 and 1 at i = 80. Dividing by 160, not 159, makes the window
        // periodic.
        const double hann =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kHop));
        // The angle in radians: at 1000 Hz, i = 16 is exactly one full turn.
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSampleRate;
        re += frame[static_cast<std::size_t>(i)] * hann * std::cos(phase);
        im += frame[static_cast<std::size_t>(i)] * hann * std::sin(phase);
    }
    return re * re + im * im;
}

// Finds thresholds for the log energies of the Nemotron preprocessor. For each word it takes the
// weakest energy of its own tone and the strongest energy any other tone leaves at that frequency.
Levels nemotronLevels() {
    Levels levels;
    for (int64_t w = 0; w < kWords; ++w) {
        levels.feature[static_cast<std::size_t>(w)] = w;
        // The large start value gives way to the first measured energy. The floor as start for the
        // others puts the lower end at log(2e-6) or higher, just above silence.
        double own = 1e300, others = kNemotronFloor;
        // A stream can cut a tone anywhere in its cycle, and the energy of a short frame shifts
        // with the phase, so several phases are tried and the worst one counts.
        for (const double phase : {0.0, 0.7, 1.9, 3.1, 4.4}) {
            for (int64_t u = 0; u < kWords; ++u) {
                const double e = frameEnergy(tdtFixtureTone(u, kHop, phase),
                                             kTdtFixtureToneHz[static_cast<std::size_t>(w)]);
                if (u == w)
                    own = std::min(own, e);
                else
                    others = std::max(others, e);
            }
        }
        // The midpoint of two logarithms is the geometric mean of the energies: 100 against 1
        // gives a threshold near log(10).
        levels.threshold[static_cast<std::size_t>(w)] =
            (std::log(own + kNemotronFloor) + std::log(others + kNemotronFloor)) / 2.0;
    }
    return levels;
}

// From `encoder` [1, 4, 1] (with `eouId`: [1, 8, 1], the frame's four levels and then the
// window's highest four) and `decoder` [1, 4, 1] to "joint_logits" [1, vocabulary]: a word whose
// feature is present and that is not the last token; with `eouId`, that id when the whole
// window is silent after a word; the blank otherwise.
void jointBody(ModelBuilder& b, const Levels& levels, const std::string& encoder, const std::string& decoder,
               int64_t vocabulary, int64_t blankId, std::optional<int64_t> eouId) {
    detail::ProgramText p(b);
    // Features per row are 4 + 4 + 1 = 9 without the end-of-utterance id and 4 + 8 + 1 = 13 with
    // it. The weight offsets below rely on this layout.
    const int64_t channels = eouId ? 2 * kWords : kWords;
    const int64_t features = channels + kWords + 1; // fresh, present (and window present), spoken
    // One row of weights per token id. A word scores 10 times its fresh value, the blank a
    // constant 5, and ids without a rule stay at -10, so they cannot win. A word therefore wins
    // when fresh is above 0.5, which means its level is above the threshold.
    std::vector<double> weight(static_cast<std::size_t>(vocabulary * features), 0.0);
    std::vector<double> bias(static_cast<std::size_t>(vocabulary), -10.0);
    for (int64_t w = 0; w < kWords; ++w) {
        const auto id = kTdtFixtureWordIds[static_cast<std::size_t>(w)];
        weight[static_cast<std::size_t>(id * features + w)] = 10.0;
        bias[static_cast<std::size_t>(id)] = 0.0;
    }
    bias[static_cast<std::size_t>(blankId)] = 5.0;
    if (eouId) {
        // 10 once a word was said, far below 5 while any tone sounds in the window.
        weight[static_cast<std::size_t>(*eouId * features + features - 1)] = 10.0;
        for (int64_t w = 0; w < kWords; ++w)
            weight[static_cast<std::size_t>(*eouId * features + 2 * kWords + w)] = -20.0;
        bias[static_cast<std::size_t>(*eouId)] = 0.0;
    }
    // The window levels are the same four features again, so the thresholds repeat for channels 4
    // to 7.
    std::vector<double> thresholds;
    for (int64_t c = 0; c < channels; ++c)
        thresholds.push_back(levels.threshold[static_cast<std::size_t>(c % kWords)]);
    b.constant("joint_weight", "fp32", {vocabulary, features}, weight)
        .constant("joint_bias", "fp32", {vocabulary}, bias)
        .constant("thresholds", "fp32", {channels}, thresholds)
        .constant("two", "fp32", {}, {2.0});
    p.op("fp32", {1, channels}, "encoder_flat",
         "reshape(shape = " + p.ints({1, channels}) + ", x = " + encoder + ")");
    p.op("fp32", {1, channels}, "encoder_shifted", "sub(x = encoder_flat, y = thresholds)");
    // Gives 0.5 exactly at the threshold and moves towards 0 or 1 on either side, which matches
    // the blank's score of 5 against a weight of 10.
    p.op("fp32", {1, channels}, "all_present", "sigmoid(x = encoder_shifted)");
    // Only the frame's own four levels may produce a word. The window levels would report a tone
    // in frames where it is not sounding.
    p.op("fp32", {1, kWords}, "present",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, kWords}) +
             ", x = all_present)");
    p.op("fp32", {1, kWords}, "decoder_flat",
         "reshape(shape = " + p.ints({1, kWords}) + ", x = " + decoder + ")");
    p.op("fp32", {1, kWords}, "decoder_scaled", "mul(x = decoder_flat, y = two)");
    // For the last token this is at most 1 - 2 = -1, which relu turns into 0, so a tone lasting
    // over several frames yields its word once.
    p.op("fp32", {1, kWords}, "difference", "sub(x = present, y = decoder_scaled)");
    p.op("fp32", {1, kWords}, "fresh", "relu(x = difference)");
    // The decoder vector is one-hot, so the sum is 1 when the last token is a word and 0 for a
    // blank or the end-of-utterance id.
    p.op("fp32", {1, 1}, "spoken",
         "reduce_sum(axes = " + p.ints({-1}) + ", keep_dims = " + p.boolean(true) + ", x = decoder_flat)");
    // The order has to match the weight offsets set above: fresh first, then the present values,
    // spoken last.
    p.op("fp32", {1, features}, "features",
         "concat(axis = " + p.int32(-1) + ", interleave = " + p.boolean(false) +
             ", values = (fresh, all_present, spoken))");
    p.op("fp32", {1, vocabulary}, "joint_logits",
         "linear(bias = joint_bias, weight = joint_weight, x = features)");
}

// From the int32 token `token` [1, 1] to `output` [1, 4, 1]: a one-hot embedding of the word.
void embedding(ModelBuilder& b, const std::string& token, int64_t vocabulary, const std::string& output) {
    detail::ProgramText p(b);
    // Rows of ids that are not words stay zero, so after a blank the joint sees no last word. The
    // table must cover every id that can be fed in, including the blank.
    std::vector<double> table(static_cast<std::size_t>(vocabulary * kWords), 0.0);
    for (int64_t w = 0; w < kWords; ++w)
        table[static_cast<std::size_t>(kTdtFixtureWordIds[static_cast<std::size_t>(w)] * kWords + w)] = 1.0;
    b.constant("embedding", "fp32", {vocabulary, kWords}, table);
    p.op("fp32", {1, 1, kWords}, "embedded",
         "gather(axis = " + p.int32(0) + ", indices = " + token + ", x = embedding)");
    // gather gives [1, 1, 4]; swapping the last two axes puts the four channels where the joint's
    // input has them.
    p.op("fp32", {1, kWords, 1}, output, "transpose(perm = " + p.ints({0, 2, 1}) + ", x = embedded)");
}

// "h_out" = "h_in", "c_out" = "c_in" + 1.
void recurrentState(ModelBuilder& b, const std::vector<int64_t>& shape) {
    // The word output does not read this state. The counter in c_out changes with every decoder
    // call, which makes it visible whether the caller carries the state on.
    detail::ProgramText p(b);
    b.constant("state_one", "fp32", {}, {1.0});
    p.op("fp32", shape, "h_out", "identity(x = h_in)");
    p.op("fp32", shape, "c_out", "add(x = c_in, y = state_one)");
}

void writeVocabulary(const fs::path& file) {
    std::string text = "{";
    for (int64_t w = 0; w < kWords; ++w)
        text += std::string(w ? "," : "") + "\"" +
                std::to_string(kTdtFixtureWordIds[static_cast<std::size_t>(w)]) + "\":\"\u2581" +
                kTdtFixtureWords[static_cast<std::size_t>(w)] + "\"";
    platform::system::writeFileAtomically(file, text + "}");
}

void writeEouEncoder(const fs::path& folder, StreamingChunkSize size, const Levels& levels) {
    const auto& g = geometry(size);
    const int64_t frames = g.melFrames, outFrames = g.validOutputLen;
    // Rounds up so that the groups cover every mel frame: 17 frames for 2 outputs would need
    // groups of 9, since groups of 8 would leave one frame out.
    const int64_t perFrame = (frames + outFrames - 1) / outFrames;
    ModelBuilder b;
    b.input({.name = "audio_signal", .shape = {1, kMelBands, frames}})
        .input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "pre_cache", .shape = {1, kMelBands, g.preCacheSize}})
        .input({.name = "cache_last_channel", .shape = {17, 1, 70, 512}})
        .input({.name = "cache_last_time", .shape = {17, 1, 512, 8}})
        .input({.name = "cache_last_channel_len", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "encoded_output", .shape = {1, 2 * kWords, outFrames}})
        .output({.name = "new_pre_cache", .shape = {1, kMelBands, g.preCacheSize}})
        .output(
            {.name = "new_cache_last_channel_len", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    detail::ProgramText p(b);
    // Row w holds a single 1 at the word's band, so the linear step copies that band's level into
    // channel w. A word at band 40 with w = 2 sets element 2 * 128 + 40 = 296.
    std::vector<double> projection(static_cast<std::size_t>(kWords * kMelBands), 0.0);
    for (int64_t w = 0; w < kWords; ++w)
        projection[static_cast<std::size_t>(w * kMelBands + levels.feature[static_cast<std::size_t>(w)])] =
            1.0;
    b.constant("projection", "fp32", {kWords, kMelBands}, projection)
        .constant("projection_bias", "fp32", {kWords}, std::vector<double>(kWords, 0.0))
        .constant("one", "int32", {}, {1.0})
        .constant("zero_frames", "fp32", {1, outFrames, kWords},
                  std::vector<double>(static_cast<std::size_t>(outFrames * kWords), 0.0));
    // Reduces the mel frames to outFrames groups, with the silent level as the fill value, so that
    // filling cannot look like a tone.
    detail::poolFrames(b, "audio_signal", kMelBands, frames, outFrames, perFrame, kEouSilence, "pooled");
    p.op("fp32", {1, outFrames, kWords}, "projected",
         "linear(bias = projection_bias, weight = projection, x = pooled)");
    // Each frame also carries the window's highest levels, so that silence inside a window
    // with speech never ends the utterance.
    p.op("fp32", {1, 1, kWords}, "window_levels",
         "reduce_max(axes = " + p.ints({1}) + ", keep_dims = " + p.boolean(true) + ", x = projected)");
    // Adding to a block of zeros uses broadcasting to repeat the single window row for each output
    // frame.
    p.op("fp32", {1, outFrames, kWords}, "window_spread", "add(x = zero_frames, y = window_levels)");
    // The frame's own levels come first and the window's second; jointBody() slices the first four
    // channels on that assumption.
    p.op("fp32", {1, outFrames, 2 * kWords}, "both",
         "concat(axis = " + p.int32(-1) + ", interleave = " + p.boolean(false) +
             ", values = (projected, window_spread))");
    p.op("fp32", {1, 2 * kWords, outFrames}, "encoded_output",
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = both)");
    // The last preCacheSize frames of this window are handed back for the caller to carry to the
    // next one.
    p.op("fp32", {1, kMelBands, g.preCacheSize}, "new_pre_cache",
         "slice_by_index(begin = " + p.ints({0, 0, frames - g.preCacheSize}) +
             ", end = " + p.ints({1, kMelBands, frames}) + ", x = audio_signal)");
    // Grows by one per call, so a caller that carries it on can be checked by its count of
    // windows.
    p.op("int32", {1}, "new_cache_last_channel_len", "add(x = cache_last_channel_len, y = one)");
    b.write(folder / "streaming_encoder.mlmodelc");
}

void writeEouDecoder(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "targets", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1}})
        .input({.name = "target_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "h_in", .shape = {1, 1, 640}})
        .input({.name = "c_in", .shape = {1, 1, 640}})
        .output({.name = "decoder", .shape = {1, kWords, 1}})
        .output({.name = "h_out", .shape = {1, 1, 640}})
        .output({.name = "c_out", .shape = {1, 1, 640}});
    // 1027 rows, so that the blank, id 1026, is still a valid index.
    embedding(b, "targets", kEouBlankId + 1, "decoder");
    recurrentState(b, {1, 1, 640});
    b.write(folder / "decoder.mlmodelc");
}

void writeEouJoint(const fs::path& folder, const Levels& levels) {
    ModelBuilder b;
    b.input({.name = "encoder_step", .shape = {1, 2 * kWords, 1}})
        .input({.name = "decoder_step", .shape = {1, kWords, 1}})
        .output({.name = "token_id", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1, 1}});
    detail::ProgramText p(b);
    jointBody(b, levels, "encoder_step", "decoder_step", kEouBlankId + 1, kEouBlankId, kEouId);
    // This joint decides inside the model and returns the id itself, while the Nemotron joint
    // returns its logits and leaves the choice to the caller.
    p.op("int32", {1, 1}, "best",
         "reduce_argmax(axis = " + p.int32(-1) + ", keep_dims = " + p.boolean(true) + ", x = joint_logits)");
    p.op("int32", {1, 1, 1}, "token_id", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = best)");
    b.write(folder / "joint_decision.mlmodelc");
}

void writeNemotronPreprocessor(const fs::path& folder) {
    // The input has a fixed length of 8960 samples, so a shorter final chunk has to be padded
    // before it gets here.
    constexpr int64_t samples = kNemotronFrames * kHop;
    ModelBuilder b;
    b.input({.name = "audio", .shape = {1, samples}})
        .input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "mel", .shape = {1, kWords, kNemotronFrames}});
    detail::ProgramText p(b);
    const std::vector<double> hz(kTdtFixtureToneHz.begin(), kTdtFixtureToneHz.end());
    // Adds columns 2w and 2w + 1 of the squared spectrum into energy w, the sum of squares that
    // frameEnergy() computes. For w = 1 these are rows 2 and 3, column 1.
    std::vector<double> pairs(static_cast<std::size_t>(2 * kWords * kWords), 0.0);
    for (int64_t w = 0; w < kWords; ++w)
        for (int64_t part = 0; part < 2; ++part)
            pairs[static_cast<std::size_t>((2 * w + part) * kWords + w)] = 1.0;
    // The weights are built for the same hop, frequencies and sample rate as in nemotronLevels(),
    // because the thresholds hold only for energies on that scale.
    b.constant("dft", "fp32", {kHop, 2 * kWords}, detail::hannDftWeights(kHop, hz, kSampleRate))
        .constant("pair_sum", "fp32", {2 * kWords, kWords}, pairs)
        .constant("floor", "fp32", {}, {kNemotronFloor});
    // Frames do not overlap, so a plain reshape is enough to cut the audio into 56 rows of 160
    // samples.
    p.op("fp32", {kNemotronFrames, kHop}, "frames",
         "reshape(shape = " + p.ints({kNemotronFrames, kHop}) + ", x = audio)");
    p.op("fp32", {kNemotronFrames, 2 * kWords}, "spectrum", "matmul(x = frames, y = dft)");
    p.op("fp32", {kNemotronFrames, 2 * kWords}, "power", "square(x = spectrum)");
    p.op("fp32", {kNemotronFrames, kWords}, "energy", "matmul(x = power, y = pair_sum)");
    // The floor has to go in before the logarithm, since a silent frame has an energy of zero.
    p.op("fp32", {kNemotronFrames, kWords}, "floored", "add(x = energy, y = floor)");
    p.op("fp32", {kNemotronFrames, kWords}, "levels", "log(x = floored)");
    p.op("fp32", {1, kNemotronFrames, kWords}, "rows",
         "reshape(shape = " + p.ints({1, kNemotronFrames, kWords}) + ", x = levels)");
    // The encoder expects channels before frames, so the last two axes are swapped.
    p.op("fp32", {1, kWords, kNemotronFrames}, "mel",
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = rows)");
    b.write(folder / "preprocessor.mlmodelc");
}

void writeNemotronEncoder(const fs::path& folder) {
    constexpr int64_t total = kNemotronFrames + kNemotronCarried;
    ModelBuilder b;
    b.input({.name = "mel", .shape = {1, kWords, total}})
        .input({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "cache_channel", .shape = {1, 1, 2, kWords}})
        .input({.name = "cache_time", .shape = {1, 1, kWords, 2}})
        .input({.name = "cache_len", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "encoded", .shape = {1, kWords, kNemotronEncoderFrames}})
        .output({.name = "cache_channel_out", .shape = {1, 1, 2, kWords}})
        .output({.name = "cache_time_out", .shape = {1, 1, kWords, 2}})
        .output({.name = "cache_len_out", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    detail::ProgramText p(b);
    b.constant("one", "int32", {}, {1.0});
    // Skips the two carried frames at the front. They belong to the previous chunk, and pooling
    // them again would shift the groups of eight.
    p.op("fp32", {1, kWords, kNemotronFrames}, "new_frames",
         "slice_by_index(begin = " + p.ints({0, 0, kNemotronCarried}) +
             ", end = " + p.ints({1, kWords, total}) + ", x = mel)");
    detail::poolFrames(b, "new_frames", kWords, kNemotronFrames, kNemotronEncoderFrames, 8,
                       std::log(kNemotronFloor), "pooled");
    p.op("fp32", {1, kWords, kNemotronEncoderFrames}, "encoded",
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = pooled)");
    // Both caches pass through unchanged; of the cache outputs, only the length tells one chunk
    // from the next.
    p.op("fp32", {1, 1, 2, kWords}, "cache_channel_out", "identity(x = cache_channel)");
    p.op("fp32", {1, 1, kWords, 2}, "cache_time_out", "identity(x = cache_time)");
    p.op("int32", {1}, "cache_len_out", "add(x = cache_len, y = one)");
    // writeNemotronFixtureModels() creates just the model folder, so the subfolder for the encoder
    // is made here.
    fs::create_directories(folder / "encoder");
    b.write(folder / "encoder" / "encoder_int8.mlmodelc");
}

void writeNemotronDecoder(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "token", .dataType = MLMultiArrayDataType::int32, .shape = {1, 1}})
        .input({.name = "token_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "h_in", .shape = {2, 1, kWords}})
        .input({.name = "c_in", .shape = {2, 1, kWords}})
        .output({.name = "decoder_out", .shape = {1, kWords, 1}})
        .output({.name = "h_out", .shape = {2, 1, kWords}})
        .output({.name = "c_out", .shape = {2, 1, kWords}});
    // 1025 rows: ids 0 to 1023 and the blank. The state shape that follows matches decoder_layers
    // 2 and decoder_hidden 4 in metadata.json.
    embedding(b, "token", kNemotronBlankId + 1, "decoder_out");
    recurrentState(b, {2, 1, kWords});
    b.write(folder / "decoder.mlmodelc");
}

void writeNemotronJoint(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "encoder", .shape = {1, kWords, 1}})
        .input({.name = "decoder", .shape = {1, kWords, 1}})
        .output({.name = "logits", .shape = {1, 1, 1, kNemotronBlankId + 1}});
    detail::ProgramText p(b);
    // Without an end-of-utterance id the joint reads four channels, which is what the Nemotron
    // encoder puts out. The thresholds come from tones measured with the preprocessor's formula.
    jointBody(b, nemotronLevels(), "encoder", "decoder", kNemotronBlankId + 1, kNemotronBlankId,
              std::nullopt);
    p.op("fp32", {1, 1, 1, kNemotronBlankId + 1}, "logits",
         "reshape(shape = " + p.ints({1, 1, 1, kNemotronBlankId + 1}) + ", x = joint_logits)");
    b.write(folder / "joint.mlmodelc");
}

} // namespace

// Copies the samples into a 16 kHz buffer with one channel, so the caller's span need not outlive
// the call.
platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples) {
    return {kSampleRate, 1, false, std::ssize(samples), {samples.begin(), samples.end()}};
}

// Wraps a model so that chosen calls throw, while the description and the other predictions come
// from the original.
std::shared_ptr<const platform::ml::MLModel> failingOn(std::shared_ptr<const platform::ml::MLModel> model,
                                                       std::function<bool(int64_t call)> fails) {
    // The counter is shared because std::function may copy the lambda; a counter held by value
    // would then be counted separately in each copy.
    auto calls = std::make_shared<int64_t>(0);
    return std::make_shared<platform::ml::testing::ScriptedModel>(
        model->modelDescription(),
        [model, fails, calls](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            // The number goes up before the outcome is known, so a failed call uses up its number.
            // With call == 0 as the rule, the first call throws and the retry, call 1, goes
            // through.
            if (fails((*calls)++)) throw std::runtime_error("prediction failed");
            return model->prediction(input);
        });
}

void writeEouFixtureModels(const fs::path& modelFolder, StreamingChunkSize size) {
    fs::create_directories(modelFolder);
    // Measured once and given to both encoder and joint: the bands the one selects must be those
    // the other's thresholds were taken from.
    const auto levels = eouLevels();
    writeEouEncoder(modelFolder, size, levels);
    writeEouDecoder(modelFolder);
    writeEouJoint(modelFolder, levels);
    writeVocabulary(modelFolder / "vocab.json");
}

void writeNemotronFixtureModels(const fs::path& modelFolder) {
    fs::create_directories(modelFolder);
    // These values have to agree with the constants used by the writers below: 560 ms at 16 kHz is
    // 56 frames of 160 samples, 56 + 2 = 58 frames enter the encoder, and vocab_size leaves out
    // the blank, which follows as id 1024. The cache shapes repeat the encoder's inputs.
    platform::system::writeFileAtomically(
        modelFolder / "metadata.json",
        "{\"sample_rate\": 16000, \"mel_features\": 4, \"chunk_mel_frames\": 56, \"chunk_ms\": 560, "
        "\"pre_encode_cache\": 2, \"total_mel_frames\": 58, \"vocab_size\": 1024, \"blank_idx\": 1024, "
        "\"encoder_dim\": 4, \"decoder_hidden\": 4, \"decoder_layers\": 2, "
        "\"cache_channel_shape\": [1, 1, 2, 4], \"cache_time_shape\": [1, 1, 4, 2]}");
    writeNemotronPreprocessor(modelFolder);
    writeNemotronEncoder(modelFolder);
    writeNemotronDecoder(modelFolder);
    writeNemotronJoint(modelFolder);
    writeVocabulary(modelFolder / "tokenizer.json");
}

} // namespace corvandeli::testing
