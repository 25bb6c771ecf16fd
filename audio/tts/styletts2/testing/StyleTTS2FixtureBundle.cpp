/*
 * Builds small arithmetic models in place of trained ones and, separately, computes in plain C++
 * the audio they must lead to. Token ids travel through the models as numbers: the text predictor
 * spreads them over its outputs, the F0 model passes them on as pitch, and the decoder turns pitch
 * into a sine. expectedFixtureSamples repeats that arithmetic with the real noise and sampler
 * code, so a formula changed in a model writer must change there too. fixtureHome separately
 * prepares the grapheme-to-phoneme files and the environment that tests run in.
 */
#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio/tts/common/testing/FixtureProgram.hpp"
#include "audio/tts/g2p/testing/G2PFixtureModels.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"
#include "audio/tts/styletts2/StyleTTS2Sampler.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace corvandeli::testing {
namespace {

namespace fs = std::filesystem;
namespace K = StyleTTS2Constants;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

// At the configured 24,000 Hz, 600 samples last 1/40 second, so one cycle per frame is 40 Hz.
constexpr int64_t kSamplesPerFrame = 600;
constexpr int64_t kLogits = 50;
constexpr double kFeatureScale = 1.0 / 1024.0; // exact in binary, so sums of ids stay exact

// One turn of phase over a frame, from 0 up to just below 2π. The decoder model and
// expectedFixtureSamples both use this ramp, so they start from the same values rounded to float.
std::vector<float> phaseRamp() {
    std::vector<float> ramp(kSamplesPerFrame);
    for (int64_t j = 0; j < kSamplesPerFrame; ++j)
        ramp[static_cast<size_t>(j)] =
            static_cast<float>(2.0 * M_PI * static_cast<double>(j) / kSamplesPerFrame);
    return ramp;
}

void writeTextPredictor(const fs::path& folder, int64_t bucket) {
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "tokens", .dataType = MLMultiArrayDataType::int32, .shape = {1, bucket}})
        .input({.name = "style", .shape = {1, K::styleDim}})
        .output({.name = "t_en", .shape = {1, K::hiddenDim, bucket}})
        .output({.name = "d", .shape = {1, bucket, 640}})
        .output({.name = "pred_dur_log", .shape = {1, bucket, kLogits}})
        .output({.name = "bert_dur", .shape = {1, bucket, 768}});
    // With the offsets 20k + 10, the step from 1 to 0 falls midway between two logits. For 2
    // frames the logits are 30, 10, −10, −30 and so on; their sigmoids are nearly 1, 1, 0, 0, and
    // the small errors at 10 and −10 cancel, so the sum is 2.
    std::vector<double> offsets(kLogits);
    for (int64_t k = 0; k < kLogits; ++k)
        offsets[static_cast<size_t>(k)] = 20.0 * static_cast<double>(k) + 10.0;
    b.constant("offsets", "fp32", {1, 1, kLogits}, offsets);
    // The ids arrive as int32 and are cast first because the arithmetic below runs in fp32, which
    // holds these small integers exactly.
    p.cast("fp32", {1, bucket}, "ids", "tokens");
    p.op("fp32", {1, 1, bucket}, "row", "reshape(shape = " + p.ints({1, 1, bucket}) + ", x = ids)");
    // "t_en" has its channels before the positions, so the ids are laid out as a row and copied
    // down the channels; "d" and "bert_dur" have channels last and start from a column instead.
    p.op("fp32", {1, K::hiddenDim, bucket}, "t_en",
         "tile(reps = " + p.ints({1, K::hiddenDim, 1}) + ", x = row)");
    p.op("fp32", {1, bucket, 1}, "column", "reshape(shape = " + p.ints({1, bucket, 1}) + ", x = ids)");
    p.op("fp32", {1, bucket, 640}, "d", "tile(reps = " + p.ints({1, 1, 640}) + ", x = column)");
    p.op("fp32", {1, bucket, 768}, "features", "tile(reps = " + p.ints({1, 1, 768}) + ", x = column)");
    p.op("fp32", {1, bucket, 768}, "bert_dur", "mul(x = features, y = " + p.fp32(kFeatureScale) + ")");
    // Must agree with fixtureDuration: id 50 leaves remainder 2 and gets 4 frames.
    p.op("fp32", {1, bucket, 1}, "remainder", "mod(x = column, y = " + p.fp32(3.0) + ")");
    p.op("fp32", {1, bucket, 1}, "frames", "add(x = remainder, y = " + p.fp32(2.0) + ")");
    p.op("fp32", {1, bucket, 1}, "scaled", "mul(x = frames, y = " + p.fp32(20.0) + ")");
    p.op("fp32", {1, bucket, kLogits}, "pred_dur_log", "sub(x = scaled, y = offsets)");
    (void)b.write(folder);
}

// Reduces the whole embedding to one number and adds it to each of the style values, so a wrong or
// missing token embedding changes the sampled style. Positions padded with zeros add nothing.
void writeDiffusionStep(const fs::path& folder) {
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "x_noisy", .shape = {1, 1, K::refStyleDim}})
        .input({.name = "sigma", .shape = {1}})
        .input({.name = "embedding", .shape = {1, K::diffusionTokenCapacity, 768}})
        .input({.name = "features", .shape = {1, K::refStyleDim}})
        .output({.name = "denoised", .shape = {1, K::refStyleDim}});
    p.op("fp32", {1, 1, 1}, "total",
         "reduce_sum(axes = " + p.ints({1, 2}) + ", keep_dims = bool(true), x = embedding)");
    p.op("fp32", {1, 1}, "total2", "reshape(shape = " + p.ints({1, 1}) + ", x = total)");
    // The text predictor has already divided by 1,024 once, so an id v adds v · 768 / 1,024² in
    // total: about 0.0366 for id 50.
    p.op("fp32", {1, 1}, "bias", "mul(x = total2, y = " + p.fp32(kFeatureScale) + ")");
    p.op("fp32", {1, K::refStyleDim}, "condition", "add(x = features, y = bias)");
    p.op("fp32", {1, K::refStyleDim}, "flat",
         "reshape(shape = " + p.ints({1, K::refStyleDim}) + ", x = x_noisy)");
    p.op("fp32", {1, K::refStyleDim}, "half", "mul(x = flat, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {1, K::refStyleDim}, "denoised", "add(x = half, y = condition)");
    (void)b.write(folder);
}

// Passes the id on as pitch and the first style value as energy. There is a single model with a
// fixed length of 4,096 frames, unlike the text predictor and decoder, which are written per
// bucket.
void writeF0nEnergy(const fs::path& folder) {
    constexpr int64_t frames = 4096;
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "en", .shape = {1, 640, frames}})
        .input({.name = "s", .shape = {1, K::styleDim}})
        .output({.name = "F0", .shape = {1, 2 * frames}})
        .output({.name = "N", .shape = {1, 2 * frames}});
    // Channel 0 is enough because the text predictor puts the same id in every channel of "d".
    p.op("fp32", {1, 1, frames}, "first",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, frames}) + ", x = en)");
    p.op("fp32", {1, frames, 1}, "column", "reshape(shape = " + p.ints({1, frames, 1}) + ", x = first)");
    // Doubles each frame's value before flattening, so frames 50, 43 become 50, 50, 43, 43, the
    // two pitch values per frame that the decoder expects.
    p.op("fp32", {1, frames, 2}, "pairs", "tile(reps = " + p.ints({1, 1, 2}) + ", x = column)");
    p.op("fp32", {1, 2 * frames}, "F0", "reshape(shape = " + p.ints({1, 2 * frames}) + ", x = pairs)");
    p.op("fp32", {1, 1}, "gain",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, 1}) + ", x = s)");
    p.op("fp32", {1, 2 * frames}, "N", "tile(reps = " + p.ints({1, 2 * frames}) + ", x = gain)");
    (void)b.write(folder);
}

void writeDecoder(const fs::path& folder, int64_t bucket) {
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "asr", .shape = {1, K::hiddenDim, bucket}})
        .input({.name = "F0_curve", .shape = {1, 2 * bucket}})
        .input({.name = "N", .shape = {1, 2 * bucket}})
        .input({.name = "s", .shape = {1, K::styleDim}})
        .output({.name = "waveform", .shape = {1, kSamplesPerFrame * bucket}});
    const auto ramp = phaseRamp();
    b.constant("ramp", "fp32", {1, 1, kSamplesPerFrame}, std::vector<double>(ramp.begin(), ramp.end()));
    // Undoes the doubling: the curve is read as pairs, and the first of each pair becomes the
    // frame's pitch.
    p.op("fp32", {1, bucket, 2}, "f0_pairs", "reshape(shape = " + p.ints({1, bucket, 2}) + ", x = F0_curve)");
    p.op("fp32", {1, bucket, 1}, "f0",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, bucket, 1}) +
             ", x = f0_pairs)");
    // The added 5 keeps id 0 audible: it sounds 5 cycles per frame, 200 Hz, where 0 cycles would
    // give silence.
    p.op("fp32", {1, bucket, 1}, "cycles", "add(x = f0, y = " + p.fp32(5.0) + ")");
    // A column of frames times a row of 600 phases broadcasts to one row of samples per frame.
    p.op("fp32", {1, bucket, kSamplesPerFrame}, "phase", "mul(x = cycles, y = ramp)");
    p.op("fp32", {1, bucket, kSamplesPerFrame}, "tone", "sin(x = phase)");
    p.op("fp32", {1, bucket, 2}, "n_pairs", "reshape(shape = " + p.ints({1, bucket, 2}) + ", x = N)");
    p.op("fp32", {1, bucket, 1}, "energy",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, bucket, 1}) +
             ", x = n_pairs)");
    p.op("fp32", {1, 1}, "s0",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, 1}) + ", x = s)");
    p.op("fp32", {1, 1, 1}, "style_gain", "reshape(shape = " + p.ints({1, 1, 1}) + ", x = s0)");
    p.op("fp32", {1, bucket, 1}, "gain", "mul(x = energy, y = style_gain)");
    p.op("fp32", {1, bucket, kSamplesPerFrame}, "frames", "mul(x = tone, y = gain)");
    // Flattening row by row sets the frames end to end, so sample j of frame f lands at 600 · f +
    // j.
    p.op("fp32", {1, kSamplesPerFrame * bucket}, "waveform",
         "reshape(shape = " + p.ints({1, kSamplesPerFrame * bucket}) + ", x = frames)");
    (void)b.write(folder);
}

// Creates the parent folders first, so callers may write in any order into an empty bundle. Binary
// mode matters because voice files pass through here as well, and their bytes must not be altered
// as line ends.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

const std::map<std::string, int32_t>& fixtureSymbolTable() {
    static const std::map<std::string, int32_t> table = [] {
        std::map<std::string, int32_t> t{{"$", 0},       {" ", 16},       {",", 3},       {".", 4},
                                         {"!", 5},       {"?", 6},        {"\u00E6", 72}, {"\u025B", 86},
                                         {"\u0252", 90}, {"\u026A", 102}, {"\u028C", 138}};
        // The letters run on from 43, so "h" is 43 + 7 = 50 and "z" is 68.
        for (char c = 'a'; c <= 'z'; ++c) t.emplace(std::string(1, c), 43 + (c - 'a'));
        return t;
    }();
    return table;
}

std::string fixtureBundleConfigText() {
    return R"({"model_type": "styletts2",
 "audio": {"sample_rate": 24000, "n_fft": 2048, "win_length": 1200, "hop_length": 300, "n_mels": 80},
 "tokenizer": {"type": "symbol_table", "vocab_file": "constants/text_cleaner_vocab.json", "n_tokens": 178,
               "pad_token": "$", "pad_id": 0},
 "model": {"style_dim": 128, "hidden_dim": 512, "n_layer": 3, "max_dur": 50, "ref_s_dim": 256},
 "sampler": {"type": "adpm2", "schedule": "karras", "num_steps": 5, "classifier_free_guidance": false,
             "cfg_scale_default": 1.0}})";
}

// Finds the writer by comparing the path with the name built for each bucket. A path that matches
// nothing throws before anything is written, so a misspelt name fails here and not later as a
// missing model. The names must stay the same as in writeStyleTTS2Bundle.
void writeStyleTTS2Model(const fs::path& bundle, const std::string& relativePath) {
    const fs::path folder = bundle / relativePath;
    for (const int64_t bucket : K::textPredictorBuckets)
        if (relativePath == "compiled/styletts2_text_predictor_" + std::to_string(bucket) + ".mlmodelc")
            return writeTextPredictor(folder, bucket);
    for (const int64_t bucket : K::decoderBuckets)
        if (relativePath == "compiled/styletts2_decoder_" + std::to_string(bucket) + ".mlmodelc")
            return writeDecoder(folder, bucket);
    if (relativePath == "compiled/styletts2_diffusion_step_512.mlmodelc") return writeDiffusionStep(folder);
    if (relativePath == "compiled/styletts2_f0n_energy.mlmodelc") return writeF0nEnergy(folder);
    throw std::invalid_argument("no fixture model for " + relativePath);
}

void writeStyleTTS2Bundle(const fs::path& bundle) {
    for (const int64_t bucket : K::textPredictorBuckets)
        writeTextPredictor(
            bundle / ("compiled/styletts2_text_predictor_" + std::to_string(bucket) + ".mlmodelc"), bucket);
    for (const int64_t bucket : K::decoderBuckets)
        writeDecoder(bundle / ("compiled/styletts2_decoder_" + std::to_string(bucket) + ".mlmodelc"), bucket);
    writeDiffusionStep(bundle / "compiled/styletts2_diffusion_step_512.mlmodelc");
    writeF0nEnergy(bundle / "compiled/styletts2_f0n_energy.mlmodelc");
    nlohmann::json vocab = {{"pad_token", "$"}, {"token_to_id", nlohmann::json::object()}};
    // The vocabulary is taken from the same table that tests can read, so file and expected ids
    // cannot drift apart.
    for (const auto& [symbol, id] : fixtureSymbolTable()) vocab["token_to_id"][symbol] = id;
    writeText(bundle / "constants/text_cleaner_vocab.json", vocab.dump());
    writeText(bundle / "config.json", fixtureBundleConfigText());
}

const fs::path& fixtureHome() {
    // The order of these statics counts: the folder must exist before HOME is set to it, and since
    // statics are destroyed in reverse, the variable guards go before the folder does.
    static const platform::testing::TemporaryFolder home("styletts2-home");
    static const platform::testing::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    static const platform::testing::ScopedEnvironmentVariable ciVariable("CI", std::nullopt);
    // Initializing a static runs the lambda once, even when threads make the first call together;
    // if it throws, the next call tries again.
    static const bool written = [] {
        const fs::path kokoro = home.path() / ".cache" / "corvandeli" / "Models" / "kokoro";
        writeEnglishG2PFixture(kokoro);
        // Four letters speak symbols the phonemizer rewrites: x "A", j "ʧ", z "ᵊ", v "ɹ"; q still
        // speaks nothing.
        nlohmann::json graphemes = nlohmann::json::object();
        nlohmann::json phonemes = nlohmann::json::object();
        const std::map<char, std::string> rewritten{
            {'x', "A"}, {'j', "\u02A7"}, {'z', "\u1D4A"}, {'v', "\u0279"}};
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            // Ids 1 to 3 are taken by the begin, end and unknown tokens, so "a" is 4 and "z" is
            // 29.
            const int id = 4 + (letter - 'a');
            graphemes[std::string(1, letter)] = id;
            const auto found = rewritten.find(letter);
            const std::string phoneme =
                found != rewritten.end() ? found->second : englishFixturePhoneme(letter);
            // A letter without a phoneme keeps its grapheme id but gets no entry here, which is
            // how "q" (id 20) comes to say nothing.
            if (!phoneme.empty()) phonemes[std::to_string(id)] = phoneme;
        }
        writeEnglishG2PVocab(kokoro, nlohmann::json{{"grapheme_to_id", graphemes},
                                                    {"id_to_phoneme", phonemes},
                                                    {"bos_token_id", 1},
                                                    {"eos_token_id", 2},
                                                    {"unk_token_id", 3}}
                                         .dump());
        writeMultilingualG2PFixture(kokoro, MultilingualG2PLanguage::britishEnglish);
        return true;
    }();
    (void)written;
    return home.path();
}

// The C++ twin of the text predictor's remainder and addition; both must change together. Ids 0,
// 43 and 50 last 2, 3 and 4 frames.
int64_t fixtureDuration(int32_t id) {
    return 2 + id % 3;
}

std::vector<float> fixtureVoice() {
    std::vector<float> voice(static_cast<size_t>(K::refStyleDim));
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = 0.01F * static_cast<float>(i % 7) - 0.03F;
    // The two gains are multiplied in the output. The pattern alone would give −0.03 here and
    // −0.01 at index 128, leaving the tone almost silent.
    voice[0] = 0.8F;
    voice[static_cast<size_t>(K::styleDim)] = 0.5F;
    return voice;
}

// Shifts the bits out lowest byte first, so the file is little-endian whatever the host's order:
// 0.5 is 0x3F000000 and is written 00 00 00 3F. Neither length nor values are checked, so tests
// can also write voices that load must refuse.
void writeVoiceFile(const fs::path& path, std::span<const float> values) {
    std::string bytes;
    for (const float value : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    }
    writeText(path, bytes);
}

std::vector<float> expectedFixtureSamples(std::span<const int32_t> tokens, std::span<const float> voice,
                                          const StyleTTS2Synthesizer::Options& options) {
    // Callers leave out the leading 0, yet it sounds for 2 frames and belongs in the duration
    // count.
    std::vector<int32_t> ids{0};
    ids.insert(ids.end(), tokens.begin(), tokens.end());

    // The sampled style: the denoiser's condition is the voice plus the text features' sum / 1024.
    float idSum = 0.0F;
    for (const int32_t id : ids) idSum += static_cast<float>(id);
    const float bias = idSum * 768.0F * static_cast<float>(kFeatureScale) * static_cast<float>(kFeatureScale);
    // The same seed and step count as the synthesis under test are needed, since noise and sampler
    // shape the gains below.
    const auto noise = StyleTTS2Noise::makeNoise(K::refStyleDim, options.randomSeed);
    const auto sampled =
        StyleTTS2Sampler::sample(options.diffusionSteps, noise, [&](std::span<const float> x, float) {
            std::vector<float> denoised(x.size());
            // Grouped like the model's operations, half of x plus the finished condition, so that
            // float rounding follows the same path.
            for (size_t i = 0; i < x.size(); ++i) denoised[i] = x[i] * 0.5F + (voice[i] + bias);
            return denoised;
        });
    const auto half = static_cast<size_t>(K::styleDim);
    // Alpha and beta weigh the sampled style against the given voice, for the acoustic and the
    // prosodic half: at 0 the voice's own gain remains, at 1 only the sampled one counts.
    const float acousticGain = sampled[0] * options.alpha + (1.0F - options.alpha) * voice[0];
    const float prosodicGain = sampled[half] * options.beta + (1.0F - options.beta) * voice[half];

    // Frame f sounds the id of frame f − 1 (frames move one later; frame 0 repeats).
    std::vector<int32_t> frameIds;
    for (const int32_t id : ids)
        for (int64_t k = 0; k < fixtureDuration(id); ++k) frameIds.push_back(id);
    const auto ramp = phaseRamp();
    std::vector<float> samples;
    for (size_t f = 0; f < frameIds.size(); ++f) {
        // The shift gives the first id one frame more and the last one less. Ids 0 and 50 last 2
        // and 4 frames, but 0 sounds in frames 0 to 2 and 50 in frames 3 to 5.
        const float cycles = static_cast<float>(frameIds[f == 0 ? 0 : f - 1]) + 5.0F;
        for (int64_t j = 0; j < kSamplesPerFrame; ++j)
            samples.push_back(std::sin(cycles * ramp[static_cast<size_t>(j)]) *
                              (prosodicGain * acousticGain));
    }
    // The expected audio ends 50 samples early: 6 frames give 3,600 − 50 = 3,550. The size test
    // keeps the unsigned subtraction from wrapping, though the leading 0 alone already yields
    // 1,200 samples.
    if (samples.size() > 50) samples.resize(samples.size() - 50);
    return samples;
}

} // namespace corvandeli::testing
