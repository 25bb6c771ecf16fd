/*
 * Builds seven small models that stand for the synthesis stages, plus a vocabulary and voice pack
 * bytes, so the expected audio can be worked out by hand. A token id travels through the chain as
 * a plain number: albert turns it into a float, postAlbert passes it on, alignment repeats it for
 * each frame and prosody converts it to a frequency. Noise forwards that frequency, the vocoder
 * renders it as a sine and the tail emits the samples. Shapes are fixed from the options when the
 * models are written, so inputs must have exactly that many ids.
 */
#include "audio/tts/kokoroane/testing/KokoroAneFixtureRepository.hpp"

#include <cstring>
#include <fstream>
#include <numbers>

#include "audio/tts/common/testing/FixtureProgram.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {

namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

const auto i32 = MLMultiArrayDataType::int32;
const auto f16 = MLMultiArrayDataType::float16;
const auto f32 = MLMultiArrayDataType::float32;

// Everything except float16 is named "fp32", so int32 must not be passed.
std::string typeName(MLMultiArrayDataType type) {
    return type == f16 ? "fp16" : "fp32";
}

} // namespace

// Id 0 gives 200 Hz and id 3 gives 260 Hz. The prosody stage repeats this formula with its own 20
// and 200, so both places must change together.
double kokoroAneFixtureToneHz(int32_t id) {
    return 200.0 + 20.0 * static_cast<double>(id);
}

void writeKokoroAneFixtureStages(const fs::path& folder, const KokoroAneFixtureOptions& options) {
    fs::create_directories(folder);
    const int64_t n = options.tokens;
    const int64_t k = options.framesPerToken;
    // With the defaults, 12 tokens of 2 frames make 24 frames, and 24 * 600 gives 14,400 samples,
    // or 0.6 seconds at 24,000 Hz.
    const int64_t f = n * k;
    const int64_t samples = f * 600;
    // A negative value selects framesPerToken, which leaves 0 free as a duration a test can
    // report.
    const double reported = options.reportedDuration < 0 ? static_cast<double>(k) : options.reportedDuration;
    {
        // albert: the ids as numbers, one column per id.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "input_ids", .dataType = i32, .shape = {1, n}})
            .input({.name = "attention_mask", .dataType = i32, .shape = {1, n}})
            .output({.name = "bert_dur", .shape = {1, n, 1}});
        p.cast("fp32", {1, n}, "ids_f", "input_ids");
        // The added last axis makes each id a feature column of width one, the shape that
        // postAlbert declares for bert_dur.
        p.op("fp32", {1, n, 1}, "bert_dur", "reshape(shape = " + p.ints({1, n, 1}) + ", x = ids_f)");
        b.write(folder / "KokoroAlbert.mlmodelc");
    }
    {
        // postAlbert: the reported duration for every id (the mask), the ids passed on.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "bert_dur", .dataType = f16, .shape = {1, n, 1}})
            .input({.name = "input_ids", .dataType = i32, .shape = {1, n}})
            .input({.name = "attention_mask", .dataType = i32, .shape = {1, n}})
            .input({.name = "style_s", .dataType = f16, .shape = {1, 128}})
            .input({.name = "speed", .dataType = f16, .shape = {1}})
            .output({.name = "duration", .dataType = options.durationType, .shape = {1, n}})
            .output({.name = "d", .dataType = f16, .shape = {1, n, 1}});
        // The same option guards the operation that produces t_en below; output and operation have
        // to be left out together.
        if (!options.postAlbertWithoutTEn) b.output({.name = "t_en", .dataType = f16, .shape = {1, n, 1}});
        p.cast("fp32", {1, n}, "mask_f", "attention_mask");
        const std::string durationType = typeName(options.durationType);
        if (durationType == "fp32") {
            // A mask of 1 yields the reported duration and a mask of 0 yields 0.
            p.op("fp32", {1, n}, "duration", "mul(x = mask_f, y = " + p.fp32(reported) + ")");
        } else {
            // Multiplied in fp32 under a temporary name, so that the final cast can produce the
            // value called "duration".
            p.op("fp32", {1, n}, "duration32", "mul(x = mask_f, y = " + p.fp32(reported) + ")");
            p.cast("fp16", {1, n}, "duration", "duration32");
        }
        p.op("fp16", {1, n, 1}, "d", "identity(x = bert_dur)");
        if (!options.postAlbertWithoutTEn) p.op("fp16", {1, n, 1}, "t_en", "identity(x = bert_dur)");
        b.write(folder / "KokoroPostAlbert.mlmodelc");
    }
    {
        // alignment: each id repeated for its k frames.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "pred_dur", .dataType = i32, .shape = {1, n}})
            .input({.name = "d", .dataType = f16, .shape = {1, n, 1}})
            .input({.name = "t_en", .dataType = f16, .shape = {1, n, 1}})
            .output({.name = "en", .dataType = f16, .shape = {1, f}})
            .output({.name = "asr", .dataType = f16, .shape = {1, f}});
        // With k = 2, ids 5 and 7 become the rows [5, 5] and [7, 7], and the reshape lays them out
        // as 5, 5, 7, 7. The count comes from k rather than pred_dur, so a different reported
        // duration leaves this stage's output length unchanged.
        p.op("fp16", {1, n, k}, "tiled", "tile(reps = " + p.ints({1, 1, k}) + ", x = t_en)");
        p.op("fp16", {1, f}, "en", "reshape(shape = " + p.ints({1, f}) + ", x = tiled)");
        p.op("fp16", {1, f}, "asr", "identity(x = en)");
        b.write(folder / "KokoroAlignment.mlmodelc");
    }
    {
        // prosody: each frame's tone frequency.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "en", .dataType = f16, .shape = {1, f}})
            .input({.name = "style_s", .dataType = f16, .shape = {1, 128}})
            .output({.name = "F0", .shape = {1, f}})
            .output({.name = "N", .shape = {1, f}});
        p.cast("fp32", {1, f}, "en_f", "en");
        // Id 3 becomes 60 here and 260 after the addition, matching kokoroAneFixtureToneHz.
        p.op("fp32", {1, f}, "scaled", "mul(x = en_f, y = " + p.fp32(20.0) + ")");
        p.op("fp32", {1, f}, "F0", "add(x = scaled, y = " + p.fp32(200.0) + ")");
        // Multiplying by zero gives a silent curve with the same shape as F0.
        p.op("fp32", {1, f}, "N", "mul(x = en_f, y = " + p.fp32(0.0) + ")");
        b.write(folder / "KokoroProsody.mlmodelc");
    }
    {
        // noise: both outputs carry the frequency curve unchanged, which is how it reaches the
        // vocoder through x_source_0.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "F0_curve", .shape = {1, f}})
            .input({.name = "style_timbre", .shape = {1, 128}})
            .output({.name = "x_source_0", .shape = {1, f}})
            .output({.name = "x_source_1", .shape = {1, f}});
        p.op("fp32", {1, f}, "x_source_0", "identity(x = F0_curve)");
        p.op("fp32", {1, f}, "x_source_1", "identity(x = F0_curve)");
        b.write(folder / "KokoroNoise.mlmodelc");
    }
    {
        // vocoder: 600 samples of each frame's tone.
        ModelBuilder b;
        FixtureProgram p{b};
        // fp16 holds whole numbers exactly up to 2048, so the vocabulary's highest tone, 720 Hz
        // for id 26, arrives unrounded.
        b.input({.name = "asr", .dataType = f16, .shape = {1, f}})
            .input({.name = "F0_curve", .dataType = f16, .shape = {1, f}})
            .input({.name = "N_pred", .dataType = f16, .shape = {1, f}})
            .input({.name = "x_source_0", .dataType = f16, .shape = {1, f}})
            .input({.name = "x_source_1", .dataType = f16, .shape = {1, f}})
            .input({.name = "style_timbre", .dataType = f16, .shape = {1, 128}})
            .output({.name = "x_pre", .shape = {1, samples}});
        // Phase per hertz at each sample of one frame, at 24,000 samples per second. A frame lasts
        // 0.025 s, so 200 Hz completes 5 cycles while 220 Hz completes 5.5 and is cut half way
        // when the next frame restarts at phase 0.
        std::vector<double> ramp(600);
        for (int64_t j = 0; j < 600; ++j)
            ramp[static_cast<std::size_t>(j)] = 2.0 * std::numbers::pi * static_cast<double>(j) / 24'000.0;
        b.constant("ramp", "fp32", {1, 1, 600}, ramp);
        p.cast("fp32", {1, f}, "hz", "x_source_0");
        p.op("fp32", {1, f, 1}, "hz3", "reshape(shape = " + p.ints({1, f, 1}) + ", x = hz)");
        // Shapes {1, f, 1} and {1, 1, 600} broadcast to one row of 600 phases per frame.
        p.op("fp32", {1, f, 600}, "phase", "mul(x = hz3, y = ramp)");
        p.op("fp32", {1, f, 600}, "wave", "sin(x = phase)");
        p.op("fp32", {1, f, 600}, "half", "mul(x = wave, y = " + p.fp32(0.5) + ")");
        // Flattening puts the frames end to end in time order.
        p.op("fp32", {1, samples}, "x_pre", "reshape(shape = " + p.ints({1, samples}) + ", x = half)");
        b.write(folder / "KokoroVocoder.mlmodelc");
    }
    {
        // tail: passes the samples on in the requested type, or spoils them on request.
        ModelBuilder b;
        FixtureProgram p{b};
        b.input({.name = "x_pre", .shape = {1, samples}})
            .output({.name = "audio", .dataType = options.audioType, .shape = {1, samples}});
        // Subtracting x_pre from itself gives zeros of the matching shape. This branch comes
        // before the type choice and produces fp32, so audioType should stay float32 with it.
        if (options.audioNotFinite) {
            // x_pre / 0: NaN where the sine is zero (sample 0 first), infinite elsewhere.
            p.op("fp32", {1, samples}, "zeros", "sub(x = x_pre, y = x_pre)");
            p.op("fp32", {1, samples}, "audio", "real_div(x = x_pre, y = zeros)");
        } else if (options.audioType == f16) {
            p.cast("fp16", {1, samples}, "audio", "x_pre");
        } else {
            p.op("fp32", {1, samples}, "audio", "identity(x = x_pre)");
        }
        b.write(folder / "KokoroTail.mlmodelc");
    }
    std::string vocab = "{";
    // Ids start at 1, which keeps 0 for the framing ids.
    for (char c = 'a'; c <= 'z'; ++c)
        vocab += std::string(c == 'a' ? "" : ", ") + "\"" + c + "\": " + std::to_string(c - 'a' + 1);
    // Neither extra member survives KokoroAneVocab::load, because both keys have two characters;
    // they check that such members are skipped.
    std::ofstream(folder / "vocab.json") << vocab << ", \"ab\": 99, \"q2\": \"7\"}";
}

std::string kokoroAneFixtureVoicePack() {
    std::vector<float> values(510 * 256);
    for (int64_t r = 0; r < 510; ++r)
        for (int64_t v = 0; v < 256; ++v)
            values[static_cast<std::size_t>(r * 256 + v)] =
                static_cast<float>(r) + static_cast<float>(v) / 1000.0F;
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

} // namespace corvandeli::testing
