/*
 * Writes small model programs and constant files whose results can be worked out by hand, and
 * computes the audio they lead to. Each model writer gathers inputs, outputs and statements in a
 * ModelBuilder and then writes its folder. A value travels from the conditioning mean into the
 * first layer's cache, from there with the position into the transformer output, then into the
 * velocity and finally the samples. expectedFixtureFrame repeats this arithmetic, so a formula or
 * constant changed in a model has to change there too.
 */
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::testing {

namespace fs = std::filesystem;
using platform::ml::testing::hexFloat;
using platform::ml::testing::ModelBuilder;

namespace {

// Has to agree with the cache shape addLayers declares, since the step models assign values of
// this type to those outputs.
constexpr const char* kCacheType = "tensor<fp32, [2, 1, 512, 16, 64]>";

// {1, -1, 1920} becomes "tensor<int32, [3]>([1, -1, 1920])". The length is taken from the vector,
// so it cannot disagree with the values.
std::string ints(const std::vector<int64_t>& values) {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

// Ends a statement, semicolon included, so it has to be the last part appended.
std::string named(const ModelBuilder& b, const std::string& name) {
    return "[name = " + b.str(name) + "];";
}

// The layer inputs and the position update every step model shares.
void addLayers(ModelBuilder& b, int64_t layers) {
    // Used by the position sums below; a caller must not define "one" again.
    b.constant("one", "fp32", {1}, {1.0});
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        b.input({.name = "cache" + n, .shape = {2, 1, 512, 16, 64}})
            .input({.name = "position" + n, .shape = {1}});
    }
    // Cache outputs carry odd numbers: layer 0 gives new_cache_1_out, layer 2 new_cache_5_out.
    // They are just declared here, and the calling writer has to add the statement that assigns
    // each one. The positions are finished here.
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        b.output({.name = "new_cache_" + std::to_string(2 * i + 1) + "_out", .shape = {2, 1, 512, 16, 64}})
            .output({.name = "new_position_" + n, .shape = {1}});
        b.statement("tensor<fp32, [1]> new_position_" + n + " = add(x = position" + n + ", y = one)" +
                    named(b, "new_position_" + n));
    }
}

// At 24000 samples a second one period is 80 samples, so sample 20 is the first peak and the end
// of a frame meets the start of the next without a jump.
std::vector<float> wave() {
    std::vector<float> values(1920);
    for (std::size_t j = 0; j < values.size(); ++j)
        values[j] =
            static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(j) / 24000.0));
    return values;
}

// Raw floats without a header, so a reader has to get the count from the file size: 32 values take
// 128 bytes.
void writeFloats(const fs::path& file, const std::vector<float>& values) {
    platform::system::writeFileAtomically(file, std::as_bytes(std::span<const float>(values)));
}

} // namespace

void writeCondStep(const fs::path& folder, int64_t layers) {
    ModelBuilder b;
    b.input({.name = "conditioning", .shape = {1, 1, 1024}});
    addLayers(b, layers);
    b.statement("tensor<fp32, [1, 1, 1]> m = reduce_mean(axes = " + ints({2}) +
                ", keep_dims = " + b.scalar("bool", "true") + ", x = conditioning)" + named(b, "m"));
    // Brings the mean to the cache's five dimensions, so the sum in layer 0 spreads it over the
    // whole cache. A row of 0.002 takes a cache value of 0.25 to 0.252.
    b.statement("tensor<fp32, [1, 1, 1, 1, 1]> m5 = reshape(shape = " + ints({1, 1, 1, 1, 1}) + ", x = m)" +
                named(b, "m5"));
    for (int64_t i = 0; i < layers; ++i) {
        const std::string out = "new_cache_" + std::to_string(2 * i + 1) + "_out";
        // Only the first layer's cache is read back; the others pass through unchanged, which costs nothing.
        b.statement(
            std::string(kCacheType) + " " + out +
            (i == 0 ? " = add(x = cache0, y = m5)" : " = identity(x = cache" + std::to_string(i) + ")") +
            named(b, out));
    }
    (void)b.write(folder);
}

void writeFlowlmStep(const fs::path& folder, int64_t layers, double eosPosition) {
    ModelBuilder b;
    b.input({.name = "sequence", .shape = {1, 1, 32}}).input({.name = "bos_emb", .shape = {32}});
    addLayers(b, layers);
    b.output({.name = "transformer_out", .shape = {1, 1, 1024}})
        .output({.name = "eos_logit", .shape = {1, 1, 1}});
    b.constant("hundredth", "fp32", {1}, {0.01}).constant("eos_at", "fp32", {1}, {eosPosition});
    // Cuts out the one element at index 0 of every axis. It reflects each conditioning step
    // because writeCondStep adds its mean to the whole cache, this element included.
    b.statement("tensor<fp32, [1, 1, 1, 1, 1]> c5 = slice_by_index(begin = " + ints({0, 0, 0, 0, 0}) +
                ", end = " + ints({1, 1, 1, 1, 1}) + ", x = cache0)" + named(b, "c5"));
    b.statement("tensor<fp32, [1, 1, 1]> c = reshape(shape = " + ints({1, 1, 1}) + ", x = c5)" +
                named(b, "c"));
    b.statement("tensor<fp32, [1, 1, 1]> p = reshape(shape = " + ints({1, 1, 1}) + ", x = position0)" +
                named(b, "p"));
    b.statement("tensor<fp32, [1, 1, 1]> ps = mul(x = p, y = hundredth)" + named(b, "ps"));
    // A cache value of 0.25 at position 4 gives 0.25 + 0.04 = 0.29.
    b.statement("tensor<fp32, [1, 1, 1]> a = add(x = c, y = ps)" + named(b, "a"));
    b.statement("tensor<fp32, [1, 1, 1024]> transformer_out = tile(reps = " + ints({1, 1, 1024}) +
                ", x = a)" + named(b, "transformer_out"));
    // With eosPosition 12, position 8 gives -4 and position 9 gives -3.
    b.statement("tensor<fp32, [1, 1, 1]> eos_logit = sub(x = p, y = eos_at)" + named(b, "eos_logit"));
    for (int64_t i = 0; i < layers; ++i) {
        const std::string out = "new_cache_" + std::to_string(2 * i + 1) + "_out";
        b.statement(std::string(kCacheType) + " " + out + " = identity(x = cache" + std::to_string(i) + ")" +
                    named(b, out));
    }
    (void)b.write(folder);
}

void writeFlowDecoder(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "transformer_out", .shape = {1, 1024}})
        .input({.name = "latent", .shape = {1, 32}})
        .input({.name = "s", .shape = {1, 1}})
        .input({.name = "t", .shape = {1, 1}})
        .output({.name = "velocity", .shape = {1, 32}});
    b.statement("tensor<fp32, [1, 32]> a32 = slice_by_index(begin = " + ints({0, 0}) +
                ", end = " + ints({1, 32}) + ", x = transformer_out)" + named(b, "a32"));
    // s has shape [1, 1] and spreads over the 32 values. The velocity does not depend on latent or
    // t, which keeps the integrated result easy to predict.
    b.statement("tensor<fp32, [1, 32]> velocity = add(x = a32, y = s)" + named(b, "velocity"));
    (void)b.write(folder);
}

void writeMimiDecoder(const fs::path& folder) {
    ModelBuilder b;
    b.input({.name = "latent", .shape = {1, 32}})
        .input({.name = "attn0_offset", .shape = {1}})
        .input({.name = "conv0_prev", .shape = {1, 32}})
        .output({.name = "audio_out", .shape = {1, 1, 1920}})
        .output({.name = "new_state_1", .shape = {1}})
        .output({.name = "new_state_2", .shape = {1, 32}});
    const auto w = wave();
    // The float samples are widened, not computed anew, so the model and expectedFixtureFrame
    // start from the same rounded wave.
    b.constant("wave", "fp32", {1, 1, 1920}, std::vector<double>(w.begin(), w.end()))
        .constant("one", "fp32", {1}, {1.0})
        .constant("milli", "fp32", {1}, {0.001});
    b.statement("tensor<fp32, [1, 1]> lm = reduce_mean(axes = " + ints({1}) +
                ", keep_dims = " + b.scalar("bool", "true") + ", x = latent)" + named(b, "lm"));
    b.statement("tensor<fp32, [1, 1, 1]> lm3 = reshape(shape = " + ints({1, 1, 1}) + ", x = lm)" +
                named(b, "lm3"));
    b.statement("tensor<fp32, [1, 1, 1920]> scaled = mul(x = wave, y = lm3)" + named(b, "scaled"));
    b.statement("tensor<fp32, [1, 1, 1]> off3 = reshape(shape = " + ints({1, 1, 1}) + ", x = attn0_offset)" +
                named(b, "off3"));
    b.statement("tensor<fp32, [1, 1, 1]> offs = mul(x = off3, y = milli)" + named(b, "offs"));
    b.statement("tensor<fp32, [1, 1, 1920]> audio_out = add(x = scaled, y = offs)" + named(b, "audio_out"));
    // Both states have to be fed back for the next frame. Run with the old offset, its samples
    // would all be 0.001 too low.
    b.statement("tensor<fp32, [1]> new_state_1 = add(x = attn0_offset, y = one)" + named(b, "new_state_1"));
    b.statement("tensor<fp32, [1, 32]> new_state_2 = identity(x = latent)" + named(b, "new_state_2"));
    (void)b.write(folder);
}

void writeMimiEncoder(const fs::path& folder) {
    ModelBuilder b;
    // The length may run from one frame to 400, which is 768000 samples, and the output's second
    // dimension follows it.
    b.input({.name = "audio", .shape = {1, 1, 1920}, .ranges = {{1, 1}, {1, 1}, {1920, 1920 * 400}}})
        .output({.name = "conditioning", .shape = {1, 1, 1024}, .ranges = {{1, 1}, {1, 400}, {1024, 1024}}});
    // The -1 lets the frame count follow from the length: 3840 samples become [1, 2, 1920] and
    // then two means. A length that is not a multiple of 1920 cannot be reshaped this way.
    b.statement("tensor<fp32, [1, ?, 1920]> framed = reshape(shape = " + ints({1, -1, 1920}) +
                ", x = audio)" + named(b, "framed"));
    b.statement("tensor<fp32, [1, ?, 1]> fm = reduce_mean(axes = " + ints({2}) +
                ", keep_dims = " + b.scalar("bool", "true") + ", x = framed)" + named(b, "fm"));
    b.statement("tensor<fp32, [1, ?, 1024]> conditioning = tile(reps = " + ints({1, 1, 1024}) + ", x = fm)" +
                named(b, "conditioning"));
    (void)b.write(folder);
}

void writeVoiceSnapshot(const fs::path& file, int64_t layers, int64_t positions, float value,
                        int64_t offset) {
    std::string header = "{";
    std::string data;
    // The product of the shape in the header, as 16 x 64 is 1024: 4 positions make 8192 floats, or
    // 32768 bytes. Each layer gets the same block.
    const std::vector<float> cache(static_cast<std::size_t>(2 * positions * 1024), value);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string layer = "transformer.layers." + std::to_string(i) + ".self_attn/";
        // Offsets count from the start of the data section, not of the file, so they are known
        // before the header is complete. With 4 positions, layer 0's cache is [0, 32768], its
        // offset [32768, 32776], and layer 1 begins at 32776.
        const auto begin = data.size();
        data.append(reinterpret_cast<const char*>(cache.data()), cache.size() * sizeof(float));
        header += "\"" + layer + "cache\": {\"dtype\": \"F32\", \"shape\": [2, 1, " +
                  std::to_string(positions) + ", 16, 64], \"data_offsets\": [" + std::to_string(begin) +
                  ", " + std::to_string(data.size()) + "]}, ";
        const auto offsetBegin = data.size();
        data.append(reinterpret_cast<const char*>(&offset), sizeof offset);
        header += "\"" + layer + "offset\": {\"dtype\": \"I64\", \"shape\": [1], \"data_offsets\": [" +
                  std::to_string(offsetBegin) + ", " + std::to_string(data.size()) + "]}" +
                  (i + 1 < layers ? ", " : "");
    }
    header += "}";
    // Pads with spaces, which JSON permits, so the data starts at a multiple of 8 after the 8-byte
    // length. A 13-byte header gets 3 spaces; the outer remainder keeps a 16-byte one from getting
    // 8.
    header.append((8 - header.size() % 8) % 8, ' ');
    // Taken after the padding, because the data section is found by skipping this many bytes.
    const uint64_t length = header.size();
    std::string bytes(reinterpret_cast<const char*>(&length), sizeof length);
    bytes += header + data;
    platform::system::writeFileAtomically(file, std::string_view(bytes));
}

void writePocketTtsPack(const fs::path& packFolder, const PocketTtsFixtureOptions& options) {
    fs::create_directories(packFolder);
    writeCondStep(packFolder / "cond_step.mlmodelc", options.layers);
    writeFlowlmStep(packFolder / "flowlm_step.mlmodelc", options.layers, options.eosPosition);
    if (options.writeFlowlmV2)
        writeFlowlmStep(packFolder / "flowlm_stepv2.mlmodelc", options.layers, options.eosPosition);
    writeFlowDecoder(packFolder / "flow_decoder.mlmodelc");
    writeMimiDecoder(packFolder / "mimi_decoder.mlmodelc");
    if (!options.writeConstants) return;
    const fs::path constants = packFolder / "constants_bin";
    fs::create_directories(constants / "mimi_init_state");
    writeFloats(constants / "bos_emb.bin", std::vector<float>(32, 0.0F));
    // Every printable character, and a few whole pieces that keep short texts to a few tokens (each
    // token is one conditioning step).
    std::vector<std::pair<std::string, float>> pieces = {{"\xE2\x96\x81", -1.0F}};
    // The order fixes the ids: '!' is 1 and '~' is 94. c stops at 127, which still fits a signed
    // char.
    for (char c = '!'; c <= '~'; ++c) pieces.emplace_back(std::string(1, c), -1.0F);
    std::string lead;
    for (int i = 0; i < 8; ++i) lead += "\xE2\x96\x81";
    // The higher score makes a whole word win: "Hi" costs -0.5 as one piece, but -3 as U+2581, H
    // and i.
    for (const std::string word : {"Hi", "Yes", "Hello", "there"})
        pieces.emplace_back("\xE2\x96\x81" + word, -0.5F);
    // Eight blanks before "Hi" normalise to nine U+2581 and encode as ids 99 and 95, two tokens
    // instead of eleven.
    pieces.emplace_back(lead, -0.5F);
    const auto model = sentencePieceModel(pieces);
    platform::system::writeFileAtomically(constants / "tokenizer.model", std::span<const std::byte>(model));
    // Counted after the last piece is added, so every id has its row: 100 pieces give rows from
    // 0.001 to 0.1. Inserting a piece shifts the later ids and the rows they select.
    const auto kVocabulary = static_cast<int64_t>(pieces.size());
    std::vector<float> table(static_cast<std::size_t>(kVocabulary * 1024));
    for (int64_t r = 0; r < kVocabulary; ++r)
        std::fill_n(table.begin() + r * 1024, 1024, static_cast<float>(0.001 * static_cast<double>(r + 1)));
    writeFloats(constants / "text_embed_table.bin", table);
    writeFloats(constants / "mimi_init_state" / "attn0_offset.bin",
                {static_cast<float>(kFixtureMimiStartOffset)});
    writeVoiceSnapshot(constants / "alba.safetensors", options.layers, kFixtureVoicePositions,
                       static_cast<float>(kFixtureVoiceCacheValue), kFixtureVoicePositions);
}

// cacheValue is the first layer's value after the text was fed in. From a voice at 0.25 and
// position 4, tokens 0 and 1 add 0.001 and 0.002, so pass 0.253 and 6.
std::vector<float> expectedFixtureFrame(double cacheValue, double position, double mimiOffset) {
    const double a = cacheValue + 0.01 * position;
    // Holds at temperature 0. For cache value 0.25, position 4 and offset 5, a is 0.29 and latent
    // 0.7275, so sample 0 is 0.005 and sample 20, the peak, 0.7325.
    const double latent = a + 0.4375;
    const auto w = wave();
    std::vector<float> samples(w.size());
    // Works in double and narrows at the end, while the models are typed fp32, so comparisons need
    // a small tolerance.
    for (std::size_t j = 0; j < w.size(); ++j)
        samples[j] = static_cast<float>(static_cast<double>(w[j]) * latent + 0.001 * mimiOffset);
    return samples;
}

} // namespace corvandeli::testing
