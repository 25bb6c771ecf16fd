/*
 * Writes a small CosyVoice3 repository to disk: four models built op by op, embedding tables, a
 * byte tokenizer and a voice. The one-hot speech rows each pick a column of the chain weight, the
 * token ids become mel levels in the flow model, and HiFT turns those levels into a sine.
 * expectedFixtureSamples repeats the last two steps in C++, so a change to the frames per token or
 * the level factor must be made in both places. The public writers create their own folders and
 * can run in any order.
 */
#include "audio/tts/cosyvoice3/testing/CosyVoice3FixtureRepository.hpp"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "audio/tts/common/testing/FixtureProgram.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/testing/SafetensorsWriter.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {
namespace {

namespace fs = std::filesystem;
namespace K = CosyVoice3Constants;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::FeatureSpec;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kSamplesPerFrame = 480;
// A whole number of cycles keeps the tone in phase from one frame to the next; the period is 480 /
// 4 = 120 samples.
constexpr int64_t kCycles = 4;

// The prefill outputs and the decode inputs and outputs share this shape, so one step's caches fit
// the next step's inputs.
const std::vector<int64_t> kCache{K::numLayers, 1, K::numKVHeads, K::kvCacheLength, K::headDim};

// Token t -> t + 1, chainStop -> end of speech, as a [6761, 896] weight.
std::vector<double> chainWeight(int32_t chainStop) {
    // Row-major, with one row per output token and one column per input dimension, so a one-hot
    // input of dimension t reads out column t as its logits.
    std::vector<double> w(static_cast<std::size_t>(K::speechVocabSize * K::embedDim), 0.0);
    // Column 895 stays zero, as it has no successor inside the one-hot range, so chainStop takes
    // effect for 0 to 894. With 400, column 399 has its 100 in row 400 and column 400 in the
    // end-of-speech row.
    for (int64_t t = 0; t + 1 < K::embedDim; ++t) {
        const int64_t next = t == chainStop ? K::eosTokenId : t + 1;
        w[static_cast<std::size_t>(next * K::embedDim + t)] = 100.0;
    }
    return w;
}

void writePrefill(const fs::path& folder, int32_t chainStop) {
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "inputs_embeds", .shape = {1, K::prefillLength, K::embedDim}})
        .input({.name = "input_len", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "speech_logits", .shape = {1, K::prefillLength, K::speechVocabSize}})
        .output({.name = "kv_k", .shape = kCache})
        .output({.name = "kv_v", .shape = kCache})
        .constant("chain", "fp16", {K::speechVocabSize, K::embedDim}, chainWeight(chainStop));
    // The linear layer works on the last dimension, so each position's logits depend on its own
    // embedding alone, and an all-zero embedding gives all-zero logits.
    p.op("fp32", {1, K::prefillLength, K::speechVocabSize}, "speech_logits",
         "linear(weight = chain, x = inputs_embeds)");
    p.op("fp32", kCache, "kv_k", "fill(shape = " + p.ints(kCache) + ", value = " + p.fp32(0.0) + ")");
    p.op("fp32", kCache, "kv_v", "fill(shape = " + p.ints(kCache) + ", value = " + p.fp32(0.0) + ")");
    (void)b.write(folder / "LLM-Prefill-T256-M768-fp16.mlmodelc");
}

void writeDecode(const fs::path& folder, int32_t chainStop, bool refusesBackings) {
    ModelBuilder b;
    FixtureProgram p{b};
    // The two shapes hold the same 6761 values and differ in rank alone, so the chain of tokens is
    // unchanged.
    const std::vector<int64_t> logitsShape = refusesBackings ? std::vector<int64_t>{1, K::speechVocabSize}
                                                             : std::vector<int64_t>{1, 1, K::speechVocabSize};
    b.input({.name = "inputs_embeds", .shape = {1, 1, K::embedDim}})
        .input({.name = "cur_len", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "kv_k", .shape = kCache})
        .input({.name = "kv_v", .shape = kCache})
        .output({.name = "speech_logits", .shape = logitsShape})
        .output({.name = "kv_k_out", .shape = kCache})
        .output({.name = "kv_v_out", .shape = kCache})
        .constant("chain", "fp16", {K::speechVocabSize, K::embedDim}, chainWeight(chainStop));
    if (refusesBackings) {
        p.op("fp32", {1, K::embedDim}, "row",
             "reshape(shape = " + p.ints({1, K::embedDim}) + ", x = inputs_embeds)");
        p.op("fp32", logitsShape, "speech_logits", "linear(weight = chain, x = row)");
    } else {
        p.op("fp32", logitsShape, "speech_logits", "linear(weight = chain, x = inputs_embeds)");
    }
    // Different increments tell the two caches apart and count the steps: after three decode steps
    // from zero caches, every key is 3 and every value 6.
    p.op("fp32", kCache, "kv_k_out", "add(x = kv_k, y = " + p.fp32(1.0) + ")");
    p.op("fp32", kCache, "kv_v_out", "add(x = kv_v, y = " + p.fp32(2.0) + ")");
    (void)b.write(folder / "LLM-Decode-M768-fp16.mlmodelc");
}

// The mel is computed from token_total alone; prompt_feat and embedding do not change it. The
// reshape to "track" needs 2 x flowTokenCap to equal hiftMaxFrames.
void writeFlow(const fs::path& folder, bool melFloat16) {
    ModelBuilder b;
    FixtureProgram p{b};
    const int64_t frames = K::hiftMaxFrames;
    b.input({.name = "token_total", .dataType = MLMultiArrayDataType::int32, .shape = {1, K::flowTokenCap}})
        .input({.name = "num_prompt_tokens", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .input({.name = "prompt_feat", .shape = {1, frames, K::melBins}})
        .input({.name = "embedding", .shape = {1, K::speakerEmbeddingDim}})
        .output({.name = "mel",
                 .dataType = melFloat16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32,
                 .shape = {1, K::melBins, frames}})
        .output({.name = "num_prompt_mel", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
    p.cast("fp32", {1, K::flowTokenCap}, "ids", "token_total");
    p.op("fp32", {1, K::flowTokenCap, 1}, "column",
         "reshape(shape = " + p.ints({1, K::flowTokenCap, 1}) + ", x = ids)");
    // Doubling along a new last axis and then flattening puts the copies side by side: ids 300,
    // 301 become 300, 300, 301, 301. Tiling the flat row would give 300, 301, 300, 301.
    p.op("fp32", {1, K::flowTokenCap, 2}, "pairs", "tile(reps = " + p.ints({1, 1, 2}) + ", x = column)");
    p.op("fp32", {1, 1, frames}, "track", "reshape(shape = " + p.ints({1, 1, frames}) + ", x = pairs)");
    // The factor is 0.001, so id 300 gives level 0.3. expectedFixtureSamples has the same literal
    // and must change with it.
    p.op("fp32", {1, 1, frames}, "scaled", "mul(x = track, y = " + p.fp32(0x1.0624dd2f1a9fcp-10) + ")");
    // The levels are scaled in fp32 and rounded to half precision at the end, a rounding that
    // expectedFixtureSamples does not apply.
    if (melFloat16) {
        p.op("fp32", {1, K::melBins, frames}, "bands",
             "tile(reps = " + p.ints({1, K::melBins, 1}) + ", x = scaled)");
        p.cast("fp16", {1, K::melBins, frames}, "mel", "bands");
    } else {
        p.op("fp32", {1, K::melBins, frames}, "mel",
             "tile(reps = " + p.ints({1, K::melBins, 1}) + ", x = scaled)");
    }
    p.op("int32", {1}, "num_prompt_mel", "mul(x = num_prompt_tokens, y = " + b.scalar("int32", "2") + ")");
    (void)b.write(folder / "Flow-N250-fp16.mlmodelc");
}

std::vector<double> sineFrame() {
    std::vector<double> sine(kSamplesPerFrame);
    // Each value is rounded to float before it is stored as double, so the model's fp32 constant
    // and the expected samples start from the same numbers. Sample 0 is 0 and sample 30, a quarter
    // period in, is 1.
    for (int64_t i = 0; i < kSamplesPerFrame; ++i)
        sine[static_cast<std::size_t>(i)] =
            static_cast<float>(std::sin(2.0 * M_PI * kCycles * static_cast<double>(i) / kSamplesPerFrame));
    return sine;
}

void writeHiFT(const fs::path& folder, bool notFinite) {
    ModelBuilder b;
    FixtureProgram p{b};
    const int64_t frames = K::hiftMaxFrames;
    const int64_t samples = frames * kSamplesPerFrame;
    b.input({.name = "mel", .shape = {1, K::melBins, frames}})
        .input({.name = "num_valid_frames", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "audio", .shape = {1, samples}})
        .output({.name = "audio_length_samples", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .constant("sine", "fp32", {1, 1, kSamplesPerFrame}, sineFrame());
    p.op("fp32", {1, 1, frames}, "first_band",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, frames}) + ", x = mel)");
    if (notFinite) {
        // A finite level minus itself is 0, so a positive level becomes infinity and a level of 0
        // becomes NaN. Times the sine, infinity turns into NaN at sample 0 of the frame, where the
        // sine is 0.
        p.op("fp32", {1, 1, frames}, "zeros", "sub(x = first_band, y = first_band)");
        p.op("fp32", {1, 1, frames}, "unbounded", "real_div(x = first_band, y = zeros)");
    }
    // With the frame axis ahead of the sample axis, the final reshape puts the samples of frame f
    // at f x 480 onward.
    p.op("fp32", {1, frames, 1}, "levels",
         "reshape(shape = " + p.ints({1, frames, 1}) + ", x = " + (notFinite ? "unbounded" : "first_band") +
             ")");
    p.op("fp32", {1, frames, kSamplesPerFrame}, "held",
         "tile(reps = " + p.ints({1, 1, kSamplesPerFrame}) + ", x = levels)");
    p.op("fp32", {1, frames, kSamplesPerFrame}, "tones", "mul(x = held, y = sine)");
    p.op("fp32", {1, samples}, "audio", "reshape(shape = " + p.ints({1, samples}) + ", x = tones)");
    // The audio tensor has its full length whatever num_valid_frames is; this count alone follows
    // it, so 80 frames give 38,400.
    p.op("int32", {1}, "audio_length_samples",
         "mul(x = num_valid_frames, y = " + b.scalar("int32", std::to_string(kSamplesPerFrame)) + ")");
    (void)b.write(folder / "HiFT-T500-fp16.mlmodelc");
}

std::vector<float> unitRow(int64_t dimension) {
    std::vector<float> row(static_cast<std::size_t>(K::embedDim), 0.0f);
    if (dimension < K::embedDim) row[static_cast<std::size_t>(dimension)] = 1.0f;
    return row;
}

void writeJson(const fs::path& path, const nlohmann::json& json) {
    std::ofstream(path) << json.dump();
}

} // namespace

void writeCosyVoice3Models(const fs::path& repository, const CosyVoice3FixtureOptions& options) {
    fs::create_directories(repository);
    // Prefill picks the first token and decode the later ones, so both need the same chainStop for
    // the chain to end at one place.
    writePrefill(repository, options.chainStop);
    writeDecode(repository, options.chainStop, options.decodeRefusesBackings);
    writeFlow(repository, options.flowMelFloat16);
    writeHiFT(repository, options.hiftNotFinite);
}

void writeCosyVoice3Embeddings(const fs::path& repository) {
    const fs::path folder = repository / "embeddings";
    fs::create_directories(folder);
    std::vector<float> half(static_cast<std::size_t>(K::speechVocabSize * K::embedDim), 0.0f);
    // Row t starts at t x 896, so token 2 sets element 2 x 896 + 2 = 1794. Half precision holds 0
    // and 1 exactly, so this table equals the fp32 one below.
    for (int64_t t = 0; t < K::embedDim; ++t) half[static_cast<std::size_t>(t * K::embedDim + t)] = 1.0f;
    SafetensorsWriter()
        .add("speech_embedding", "F16", {K::speechVocabSize, K::embedDim}, float16Bytes(half))
        .write(folder / "speech_embedding-fp16.safetensors");

    std::map<int64_t, std::vector<std::byte>> speechRows;
    // Rows from 896 up are left out and read as zero. Each row given is 896 x 4 = 3584 bytes, the
    // row size passed below.
    for (int64_t t = 0; t < K::embedDim; ++t) speechRows.emplace(t, float32Bytes(unitRow(t)));
    std::map<int64_t, std::vector<std::byte>> textRows; // every text row is zero: a hole
    // The text table comes first and spans about 544 MB as a hole; the speech rows are written
    // behind it.
    SafetensorsWriter()
        .addSparse("text_embedding", "F32", {kFixtureTextVocab, K::embedDim}, K::embedDim * 4,
                   std::move(textRows))
        .addSparse("speech_embedding", "F32", {K::speechVocabSize, K::embedDim}, K::embedDim * 4,
                   std::move(speechRows))
        .write(folder / "embeddings-runtime-fp32.safetensors");
}

void writeCosyVoice3Tokenizer(const fs::path& repository) {
    const fs::path folder = repository / "tokenizer";
    fs::create_directories(folder);
    nlohmann::json vocab = nlohmann::json::object();
    // The byte-level characters of all 256 bytes: 188 stand for themselves, the rest from U+0100.
    int32_t shifted = 0;
    // The 68 other bytes are 0 to 32, 127 to 160 and 173. They take U+0100 to U+0143 in byte
    // order, so the loop must run upwards: space, byte 32, becomes U+0120.
    for (int32_t byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
        const char32_t c = printable ? static_cast<char32_t>(byte) : static_cast<char32_t>(256 + shifted++);
        std::string utf8;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // Two UTF-8 bytes are enough, as no character here goes past U+0143; U+0120 becomes C4
            // A0.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
        vocab[utf8] = byte;
    }
    writeJson(folder / "vocab.json", vocab);
    // With no merge rule to join bytes, a Chinese character of three UTF-8 bytes stays three
    // tokens.
    std::ofstream(folder / "merges.txt") << "#version: 0.2\n";
    // A special id needs a row in the text table, so it must be below kFixtureTextVocab; 151,646
    // is the last row.
    writeJson(folder / "special_tokens.json",
              {{"special_tokens", {{"<|endofprompt|>", kEndOfPromptId}, {"<|endoftext|>", 151643}}}});
}

void writeCosyVoice3Voice(const fs::path& repository, const std::string& id, const std::string& promptText,
                          const std::vector<int32_t>& promptSpeechIds, int64_t melFrames) {
    const fs::path folder = repository / "voices";
    fs::create_directories(folder);
    std::vector<float> mel(static_cast<std::size_t>(melFrames * K::melBins));
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i % 7) * 0.5f;
    std::vector<float> speaker(static_cast<std::size_t>(K::speakerEmbeddingDim), 0.25f);
    SafetensorsWriter()
        .addInt32("llm_prompt_speech_ids", {1, static_cast<int64_t>(promptSpeechIds.size())}, promptSpeechIds)
        .addFloat32("prompt_mel", {1, melFrames, K::melBins}, mel)
        .addFloat32("spk_embedding", {1, K::speakerEmbeddingDim}, speaker)
        .write(folder / (id + ".safetensors"));
    writeJson(folder / (id + ".json"), {{"prompt_text", promptText}});
}

void writeCosyVoice3Repository(const fs::path& repository, const CosyVoice3FixtureOptions& options) {
    writeCosyVoice3Models(repository, options);
    writeCosyVoice3Embeddings(repository);
    writeCosyVoice3Tokenizer(repository);
    std::vector<int32_t> prompt;
    // Twenty tokens go with the 40 mel frames passed below, two for each, as in the flow model.
    // The last is 319, so a chainStop of 400 yields tokens 320 to 400: 81 tokens, or 77,760
    // samples.
    for (int32_t t = 300; t < 320; ++t) prompt.push_back(t);
    writeCosyVoice3Voice(repository, "cosyvoice3-default-zh", "希望你以后能够做的比我还好呦。<|endofprompt|>",
                         prompt, 40);
}

std::vector<float> expectedFixtureSamples(const std::vector<int32_t>& tokens) {
    const auto sine = sineFrame();
    std::vector<float> samples;
    for (const int32_t token : tokens) {
        // Two frames per token; the level is rounded as the model rounds it (float32 products).
        const float level = static_cast<float>(token) * static_cast<float>(0x1.0624dd2f1a9fcp-10);
        // Level first, then the sine, as in the model: float products rounded in another order can
        // differ in the last bit. Token 320 gives 0.32 at samples 30 and 510.
        for (int frame = 0; frame < 2; ++frame)
            for (const double s : sine) samples.push_back(level * static_cast<float>(s));
    }
    return samples;
}

} // namespace corvandeli::testing
