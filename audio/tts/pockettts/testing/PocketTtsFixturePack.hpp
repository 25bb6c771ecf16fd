#pragma once

// Test support: a PocketTTS language pack whose models run on our interpreter with answers known
// in advance, and a codec encoder for voice cloning.
//
// cond_step adds the mean of its conditioning row to every value of the first layer's cache (the
// others pass through) and 1 to every position.
// flowlm_step passes the caches on, adds 1 to the positions, and answers a transformer output whose
// values are all a = cache0[0] + 0.01 x position0 and an end-of-speech logit position0 - eosPosition.
// flow_decoder's velocity is the first 32 transformer values plus s, so at temperature 0 every
// latent value is a + 0.4375. mimi_decoder gives sample j = wave[j] x mean(latent) + 0.001 x offset,
// wave being a 300-Hz sine (24 whole periods per frame), and adds 1 to its "attn0_offset" state,
// which starts at 5 (mimi_init_state/attn0_offset.bin); its "conv0_prev" state takes the latent.
// The encoder turns audio [1, 1, N] into [1, N / 1920, 1024], each frame's mean repeated.
//
// The tokenizer has U+2581 (id 0), one piece per printable ASCII character (ids 1...94), the words
// "Hi", "Yes", "Hello" and "there" after U+2581 and a run of eight U+2581 (the lead of a short
// chunk); text table row r holds 0.001 x (r + 1) in every value. The voice "alba" is a snapshot of 4
// positions, offset 4, every cache value 0.25.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvandeli::testing {

struct PocketTtsFixtureOptions {
    int64_t layers = 6;         // the English packs' layer count
    double eosPosition = 12.0;  // the logit passes -4 once position0 exceeds eosPosition - 4
    bool writeFlowlmV2 = true;  // also "flowlm_stepv2.mlmodelc" (the int8 precision's file)
    bool writeConstants = true; // "constants_bin" (without it the pack is incomplete)
};

inline constexpr double kFixtureVoiceCacheValue = 0.25;
inline constexpr int64_t kFixtureVoicePositions = 4;
inline constexpr double kFixtureMimiStartOffset = 5.0;

// The pack's models and constants in `packFolder` ("<repo>/v2/english").
void writePocketTtsPack(const std::filesystem::path& packFolder, const PocketTtsFixtureOptions& options = {});
// One model folder each, for tests that need a single one.
void writeCondStep(const std::filesystem::path& folder, int64_t layers);
void writeFlowlmStep(const std::filesystem::path& folder, int64_t layers, double eosPosition);
void writeFlowDecoder(const std::filesystem::path& folder);
void writeMimiDecoder(const std::filesystem::path& folder);
// "mimi_encoder.mlmodelc" at `folder`.
void writeMimiEncoder(const std::filesystem::path& folder);
// A safetensors voice snapshot of `layers` layers, `positions` positions, every value `value`.
void writeVoiceSnapshot(const std::filesystem::path& file, int64_t layers, int64_t positions, float value,
                        int64_t offset);

// The fixture's samples of one frame: a = cache0[0] + 0.01 x position, mimiOffset the decoder's
// state (5 for a synthesis' first frame, one more per frame).
[[nodiscard]] std::vector<float> expectedFixtureFrame(double cacheValue, double position, double mimiOffset);

} // namespace corvandeli::testing
