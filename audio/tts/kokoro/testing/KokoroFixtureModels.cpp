/*
 * Builds a small ML program and saves it as a model bundle whose audio and durations can be worked
 * out by hand. The options set the shapes; then each op names its result, and later ops refer to
 * it by that name, so the ops must be added in dependency order. One branch turns ids into tones,
 * the other turns the mask into durations. No op reads the reference, phase or noise inputs: they
 * are declared so that the model accepts them.
 */
#include "audio/tts/kokoro/testing/KokoroFixtureModels.hpp"

#include <numbers>
#include <vector>

#include "audio/tts/common/testing/FixtureProgram.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kSamplesPerFrame = 600;

} // namespace

// Must stay in step with the "hz_scaled" and "hz" ops below, which compute the same tone inside
// the model: id 3 gives 200 + 20 x 3 = 260 Hz.
double kokoroFixtureToneHz(int32_t id) {
    return 200.0 + 20.0 * static_cast<double>(id);
}

std::filesystem::path writeKokoroFixtureModel(const std::filesystem::path& folder,
                                              ModelNames::TTS::Variant variant,
                                              const KokoroFixtureOptions& options) {
    const int64_t T = options.tokens;
    const int64_t span = kSamplesPerFrame * options.framesPerToken;
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "input_ids", .dataType = MLMultiArrayDataType::int32, .shape = {1, T}})
        .input({.name = "attention_mask", .dataType = MLMultiArrayDataType::int32, .shape = {1, T}})
        .input({.name = "ref_s", .shape = {1, options.referenceWidth}})
        .input({.name = "random_phases", .shape = {1, 9}});
    if (options.declaresSourceNoise) {
        // The noise length follows the variant, not the token count: at 24 kHz, 120'000 samples
        // are 5 s and 360'000 are 15 s.
        const int64_t n = variant == ModelNames::TTS::Variant::fiveSecond ? 120'000 : 360'000;
        b.input({.name = "source_noise", .dataType = MLMultiArrayDataType::float16, .shape = {1, n, 9}});
    }
    const bool halfDurations = options.durationType == MLMultiArrayDataType::float16;
    b.output({.name = options.audioName, .shape = {1, T * span}})
        .output({.name = "pred_dur", .dataType = options.durationType, .shape = {1, T}});

    std::vector<double> ramp(static_cast<std::size_t>(span));
    // Holds 2 pi t for each sample of one token, so a multiplication by the frequency gives the
    // phase. It starts at 0 for every token.
    for (int64_t j = 0; j < span; ++j)
        ramp[static_cast<std::size_t>(j)] = 2.0 * std::numbers::pi * static_cast<double>(j) / 24'000.0;
    b.constant("ramp", "fp32", {1, 1, span}, ramp);
    p.op("fp32", {1, T}, "mask_f", "cast(dtype = " + b.str("fp32") + ", x = attention_mask)");
    p.op("fp32", {1, T}, "ids_f", "cast(dtype = " + b.str("fp32") + ", x = input_ids)");
    p.op("fp32", {1, T}, "hz_scaled", "mul(x = ids_f, y = " + p.fp32(20.0) + ")");
    p.op("fp32", {1, T}, "hz", "add(x = hz_scaled, y = " + p.fp32(200.0) + ")");
    p.op("fp32", {1, T, 1}, "hz3", "reshape(shape = " + p.ints({1, T, 1}) + ", x = hz)");
    p.op("fp32", {1, T, span}, "phase", "mul(x = hz3, y = ramp)");
    p.op("fp32", {1, T, span}, "wave", "sin(x = phase)");
    p.op("fp32", {1, T, 1}, "mask3", "reshape(shape = " + p.ints({1, T, 1}) + ", x = mask_f)");
    p.op("fp32", {1, T, 1}, "gain", "mul(x = mask3, y = " + p.fp32(0.5) + ")");
    p.op("fp32", {1, T, span}, "voiced", "mul(x = wave, y = gain)");
    // Lays the tokens' samples end to end. The result must carry the declared output name, hence
    // options.audioName here too.
    p.op("fp32", {1, T * span}, options.audioName,
         "reshape(shape = " + p.ints({1, T * span}) + ", x = voiced)");
    // Dividing by zero makes a real token's duration 1 / 0, infinity, and a masked one's 0 / 0,
    // NaN.
    const std::string frames =
        options.nonFiniteDurations
            ? "real_div(x = mask_f, y = " + p.fp32(0.0) + ")"
            : "mul(x = mask_f, y = " + p.fp32(static_cast<double>(options.framesPerToken)) + ")";
    // The frames are computed in fp32 either way. Whichever op comes last must be called
    // "pred_dur", the declared output.
    if (halfDurations) {
        p.op("fp32", {1, T}, "frames32", frames);
        p.op("fp16", {1, T}, "pred_dur", "cast(dtype = " + b.str("fp16") + ", x = frames32)");
    } else {
        p.op("fp32", {1, T}, "pred_dur", frames);
    }
    return b.write(folder / ModelNames::TTS::bundle(variant));
}

} // namespace corvandeli::testing
