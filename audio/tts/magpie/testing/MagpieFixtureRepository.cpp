/*
 * Writes a small Magpie model folder whose results can be worked out by hand, and computes those
 * results. Each model writer declares inputs and outputs on a ModelBuilder, adds named operations
 * through the FixtureProgram bound to it, and writes the builder last. The model and constants
 * writers take the same options and size constants, so the shapes in the graphs agree with the
 * numbers in constants.json. expectedFixtureCodes and expectedFixtureAudio repeat in C++ what the
 * decoder step and the codec compute, so a change to either graph needs the matching change there.
 */
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "audio/tts/common/testing/FixtureProgram.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

// The text axis of the models and max_text_length in constants.json both come from this value.
constexpr int64_t kWindow = 256;
constexpr int64_t kSamplesPerFrame = 1024;
constexpr int64_t kCodecFrames = 256;
constexpr int64_t kCycles = 4;
// Wider than the 64 of the model: in_proj fills the first 64 components and leaves the other 192
// at zero.
constexpr int64_t kLocal = 256;

std::vector<int64_t> cacheShape(const MagpieFixtureOptions& options) {
    return {1, options.maxCacheLength, 1, kFixtureHeadDim};
}

// Output names by layer index. The loops below run to kFixtureLayers, so each array needs at least
// that many entries.
const char* const kKeyOut[] = {"new_k_1", "new_k_3"};
const char* const kValueOut[] = {"new_v_1", "new_v_3"};
const char* const kPositionOut[] = {"var_169", "var_339"};
const char* const kPrefillOut[] = {"var_208", "var_374"};

// Copies the mask into every component: a position with mask 1 becomes a row of 64 ones, a padded
// one a row of zeros. The token ids are declared but do not affect the result.
void writeTextEncoder(const fs::path& folder) {
    ModelBuilder b;
    FixtureProgram p{b};
    b.input({.name = "text_tokens", .dataType = MLMultiArrayDataType::int32, .shape = {1, kWindow}})
        .input({.name = "text_mask", .shape = {1, kWindow}})
        .output({.name = "encoder_output", .shape = {1, kWindow, kFixtureDModel}});
    // The mask needs a trailing axis of 1 first, because tile repeats along axes that already
    // exist.
    p.op("fp32", {1, kWindow, 1}, "column",
         "reshape(shape = " + p.ints({1, kWindow, 1}) + ", x = text_mask)");
    p.op("fp32", {1, kWindow, kFixtureDModel}, "encoder_output",
         "tile(reps = " + p.ints({1, 1, kFixtureDModel}) + ", x = column)");
    (void)b.write(folder / "text_encoder.mlmodelc");
}

// Computes the frame's code from position0 and encoder_mask alone; the embedding and the encoder
// output are declared inputs without influence. Caches and positions are only incremented, which
// lets a caller see how many steps a cache has been through.
void writeDecoderStep(const fs::path& folder, const MagpieFixtureOptions& options) {
    ModelBuilder b;
    FixtureProgram p{b};
    const auto cache = cacheShape(options);
    b.input({.name = "audio_embed", .shape = {1, 1, kFixtureDModel}})
        .input({.name = "encoder_output", .shape = {1, kWindow, kFixtureDModel}})
        .input({.name = "encoder_mask", .shape = {1, kWindow}});
    for (int64_t i = 0; i < kFixtureLayers; ++i) {
        const auto layer = std::to_string(i);
        b.input({.name = "cache_k" + layer, .dataType = MLMultiArrayDataType::float16, .shape = cache})
            .input({.name = "cache_v" + layer, .dataType = MLMultiArrayDataType::float16, .shape = cache})
            .input({.name = "position" + layer, .dataType = MLMultiArrayDataType::float16, .shape = {1}});
    }
    // Without the middle axis the output has the same 64 values but a different rank.
    const std::vector<int64_t> hiddenShape = options.decoderRefusesBackings
                                                 ? std::vector<int64_t>{1, kFixtureDModel}
                                                 : std::vector<int64_t>{1, 1, kFixtureDModel};
    // This output really is named "input"; the last cast of the graph must produce a result of the
    // same name.
    b.output({.name = "input", .dataType = MLMultiArrayDataType::float16, .shape = hiddenShape});
    for (int64_t i = 0; i < kFixtureLayers; ++i) {
        b.output({.name = kKeyOut[i], .dataType = MLMultiArrayDataType::float16, .shape = cache})
            .output({.name = kValueOut[i], .dataType = MLMultiArrayDataType::float16, .shape = cache})
            .output({.name = kPositionOut[i], .dataType = MLMultiArrayDataType::float16, .shape = {1}});
        const auto layer = std::to_string(i);
        p.op("fp16", cache, kKeyOut[i],
             "add(x = cache_k" + layer + ", y = " + b.scalar("fp16", "0x1p+0") + ")");
        p.op("fp16", cache, kValueOut[i],
             "add(x = cache_v" + layer + ", y = " + b.scalar("fp16", "0x1p+1") + ")");
        // Positions are half precision, which holds whole numbers exactly up to 2048; from there
        // adding 1 rounds back to 2048, so cache lengths must stay below that.
        p.op("fp16", {1}, kPositionOut[i],
             "add(x = position" + layer + ", y = " + b.scalar("fp16", "0x1p+0") + ")");
    }
    p.cast("fp32", {1}, "pos", "position0");
    // The first kFixtureContext positions belong to the speaker context: position 4 gives frame 0
    // and position 10 gives frame 6.
    p.op("fp32", {1}, "shifted", "sub(x = pos, y = " + p.fp32(static_cast<double>(kFixtureContext)) + ")");
    // Positions inside the context would give negative frames; they count as frame 0.
    p.op("fp32", {1}, "frame", "maximum(x = shifted, y = " + p.fp32(0.0) + ")");
    // The mask holds 1 for each real text id, so its sum is the text length, and dropping the axis
    // leaves shape {1} to compare with the frame.
    p.op("fp32", {1}, "length",
         "reduce_sum(axes = " + p.ints({1}) + ", keep_dims = " + b.scalar("bool", "false") +
             ", x = encoder_mask)");
    p.op("bool", {1}, "ended", "greater_equal(x = frame, y = length)");
    // Cycling at 60 keeps ordinary codes at 0 to 59, clear of the start and end codes 62 and 63.
    // Position 66 is frame 62, so it gives code 2 if the text is longer than 62 ids.
    p.op("fp32", {1}, "cycled", "mod(x = frame, y = " + p.fp32(static_cast<double>(kFixtureCodeCycle)) + ")");
    // select takes a where the condition holds, so the end code wins over the cycled one from
    // frame = length onwards.
    p.op("fp32", {1}, "code",
         "select(a = " + p.fp32(static_cast<double>(kFixtureEos)) + ", b = cycled, cond = ended)");
    p.cast("int32", {1}, "index", "code");
    // The vector has 64 places, so the end code 63 still fits as the last index. A smaller
    // kFixtureDModel would leave it without a place.
    p.op("fp32", {1, kFixtureDModel}, "onehot",
         "one_hot(axis = " + b.scalar("int32", "-1") + ", indices = index, off_value = " + p.fp32(0.0) +
             ", on_value = " + p.fp32(1.0) +
             ", one_hot_vector_size = " + b.scalar("int32", std::to_string(kFixtureDModel)) + ")");
    // The one-hot is already [1, 64], so this branch needs just the cast, while the other adds the
    // middle axis first.
    if (options.decoderRefusesBackings) {
        p.cast("fp16", hiddenShape, "input", "onehot");
    } else {
        p.op("fp32", hiddenShape, "shaped", "reshape(shape = " + p.ints(hiddenShape) + ", x = onehot)");
        p.cast("fp16", hiddenShape, "input", "shaped");
    }
    (void)b.write(folder / "decoder_step.mlmodelc");
}

// Fills each layer's output with 0.5 whatever the inputs are. The decoder step adds whole numbers,
// so a cache seeded from here keeps its half: keys go 0.5, 1.5, 2.5.
void writeDecoderPrefill(const fs::path& folder, const MagpieFixtureOptions& options) {
    ModelBuilder b;
    FixtureProgram p{b};
    // The layout of cacheShape with one more axis of 2 in front.
    const std::vector<int64_t> both{2, 1, options.maxCacheLength, 1, kFixtureHeadDim};
    b.input({.name = "audio_embed", .shape = {1, kFixtureContext, kFixtureDModel}})
        .input({.name = "encoder_output", .shape = {1, kWindow, kFixtureDModel}})
        .input({.name = "encoder_mask", .shape = {1, kWindow}});
    for (int64_t i = 0; i < kFixtureLayers; ++i) {
        b.output({.name = kPrefillOut[i], .dataType = MLMultiArrayDataType::float16, .shape = both});
        p.op("fp16", both, kPrefillOut[i],
             "fill(shape = " + p.ints(both) + ", value = " + b.scalar("fp16", "0x1p-1") + ")");
    }
    (void)b.write(folder / "decoder_prefill.mlmodelc");
}

// One frame of kCycles full sine periods. With 1024 samples a period is 256 long, so sample 64 is
// the first peak. Values are rounded to float before being stored as double, so the codec constant
// and expectedFixtureAudio start from the same single-precision numbers.
std::vector<double> sineFrame(int64_t samplesPerFrame) {
    std::vector<double> sine(static_cast<std::size_t>(samplesPerFrame));
    for (int64_t i = 0; i < samplesPerFrame; ++i)
        sine[static_cast<std::size_t>(i)] = static_cast<float>(
            std::sin(2.0 * M_PI * kCycles * static_cast<double>(i) / static_cast<double>(samplesPerFrame)));
    return sine;
}

// The parent folder must exist, since the stream does not create it. The text is compact UTF-8,
// with phonemes and Chinese characters written unescaped.
void writeJson(const fs::path& path, const nlohmann::json& json) {
    std::ofstream(path) << json.dump();
}

// Row-major matrix with value on the diagonal and zeros elsewhere. If it is not square, the
// diagonal stops at the shorter side: 256 rows by 64 columns has 64 entries set.
std::vector<float> identity(int64_t rows, int64_t columns, float value) {
    std::vector<float> m(static_cast<std::size_t>(rows * columns), 0.0f);
    for (int64_t i = 0; i < std::min(rows, columns); ++i)
        m[static_cast<std::size_t>(i * columns + i)] = value;
    return m;
}

std::vector<float> zeros(int64_t count) {
    return std::vector<float>(static_cast<std::size_t>(count), 0.0f);
}

} // namespace

// Values go out in row-major order and their count must equal the product of the shape, which is
// not checked here. The bytes are copied from memory, so the '<f4' in the header holds on a
// little-endian host.
void writeNpy(const fs::path& path, const std::vector<int64_t>& shape, const std::vector<float>& values) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    // A Python tuple of one element needs its comma: (64,) is a tuple, (64) is a plain number.
    if (shape.size() == 1) dims += ",";
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    const std::size_t total = 10 + header.size() + 1;
    // Pads so that the data starts at a multiple of 64 bytes. For shape {64} the dictionary is 58
    // characters and the total 69, so 59 spaces bring it to 128. The outer modulo adds nothing
    // when the total already fits.
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    // The length is given explicitly because the last byte is zero, where a C string would end.
    out.write("\x93NUMPY\x01\x00", 8);
    // Version 1 stores the header length in two bytes, low byte first; it counts the padding and
    // the line feed but not the 10 bytes before them.
    const auto length = static_cast<uint16_t>(header.size());
    const char lengthBytes[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    out.write(lengthBytes, 2);
    out << header;
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Turns each frame's code into a loudness level and multiplies one sine frame by it. The folder is
// not created here; writeMagpieModels does that before calling.
void writeMagpieCodec(const fs::path& modelFolder, int64_t numCodebooks, int64_t maxFrames,
                      int64_t samplesPerFrame, bool audioFloat16, bool audioNotFinite) {
    ModelBuilder b;
    FixtureProgram p{b};
    const int64_t samples = maxFrames * samplesPerFrame;
    b.input(
         {.name = "tokens", .dataType = MLMultiArrayDataType::int32, .shape = {1, numCodebooks, maxFrames}})
        .output({.name = "audio",
                 .dataType = audioFloat16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32,
                 .shape = {1, samples}})
        .constant("sine", "fp32", {1, 1, samplesPerFrame}, sineFrame(samplesPerFrame));
    // Keeps codebook 0 alone, so codes in the other codebooks cannot change the audio.
    p.op("int32", {1, 1, maxFrames}, "first",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, maxFrames}) +
             ", x = tokens)");
    p.cast("fp32", {1, 1, maxFrames}, "codes", "first");
    // Adding 1 keeps code 0 audible: it plays at level 0.01, and code 9 at 0.1.
    p.op("fp32", {1, 1, maxFrames}, "plus", "add(x = codes, y = " + p.fp32(1.0) + ")");
    p.op("fp32", {1, 1, maxFrames}, "scaled", "mul(x = plus, y = " + p.fp32(0x1.47ae147ae147bp-7) + ")");
    if (audioNotFinite) {
        // A code minus itself is zero, and a positive level divided by it is infinite. Sample 0 of
        // a frame then multiplies infinity by a sine of exactly 0, which is NaN.
        p.op("fp32", {1, 1, maxFrames}, "zeros", "sub(x = codes, y = codes)");
        p.op("fp32", {1, 1, maxFrames}, "unbounded", "real_div(x = scaled, y = zeros)");
    }
    p.op("fp32", {1, maxFrames, 1}, "levels",
         "reshape(shape = " + p.ints({1, maxFrames, 1}) + std::string(", x = ") +
             (audioNotFinite ? "unbounded" : "scaled") + ")");
    // Holds each frame's level over all its samples, so the sine constant broadcasts over the
    // frame axis.
    p.op("fp32", {1, maxFrames, samplesPerFrame}, "held",
         "tile(reps = " + p.ints({1, 1, samplesPerFrame}) + ", x = levels)");
    p.op("fp32", {1, maxFrames, samplesPerFrame}, "tones", "mul(x = held, y = sine)");
    if (audioFloat16) {
        // Flattening in row-major order puts the frames end to end: with 1024 samples a frame,
        // frame 2 starts at sample 2048.
        p.op("fp32", {1, samples}, "flat", "reshape(shape = " + p.ints({1, samples}) + ", x = tones)");
        p.cast("fp16", {1, samples}, "audio", "flat");
    } else {
        p.op("fp32", {1, samples}, "audio", "reshape(shape = " + p.ints({1, samples}) + ", x = tones)");
    }
    (void)b.write(modelFolder / "nanocodec_decoder.mlmodelc");
}

void writeMagpieModels(const fs::path& modelFolder, const MagpieFixtureOptions& options) {
    fs::create_directories(modelFolder);
    writeTextEncoder(modelFolder);
    writeDecoderStep(modelFolder, options);
    // Without the option no prefill model is written, but one left in the folder by an earlier
    // call is not removed.
    if (options.withPrefill) writeDecoderPrefill(modelFolder, options);
    writeMagpieCodec(modelFolder, kFixtureCodebooks, kCodecFrames, kSamplesPerFrame, options.audioFloat16,
                     options.audioNotFinite);
}

// Pass the same options as to writeMagpieModels: max_cache_length must match the cache shapes in
// the decoder graphs.
void writeMagpieConstants(const fs::path& modelFolder, const MagpieFixtureOptions& options) {
    const fs::path constants = modelFolder / "constants";
    const fs::path local = constants / "local_transformer";
    fs::create_directories(local);
    writeJson(constants / "constants.json", {{"d_model", kFixtureDModel},
                                             {"num_decoder_layers", kFixtureLayers},
                                             {"num_heads", 1},
                                             {"head_dim", kFixtureHeadDim},
                                             {"num_codebooks", kFixtureCodebooks},
                                             {"num_codes_per_codebook", kFixtureCodes},
                                             {"max_cache_length", options.maxCacheLength},
                                             {"max_text_length", kWindow},
                                             {"audio_bos_id", kFixtureBos},
                                             {"audio_eos_id", kFixtureEos},
                                             {"speaker_context_length", kFixtureContext}});
    writeJson(constants / "tokenizer_metadata.json", {{"eos_token_id", kFixtureTextEosId}});
    // Each speaker has its own constant value, 0.01 for speaker 0 up to 0.05 for speaker 4, so the
    // rows show which one was loaded.
    for (int64_t s = 0; s < 5; ++s) {
        std::vector<float> rows(static_cast<std::size_t>(kFixtureContext * kFixtureDModel),
                                0.01f * static_cast<float>(s + 1));
        writeNpy(constants / ("speaker_" + std::to_string(s) + ".npy"), {kFixtureContext, kFixtureDModel},
                 rows);
    }
    for (int64_t c = 0; c < kFixtureCodebooks; ++c) {
        // With an identity table, the embedding of code c is the one-hot vector of c, the same
        // form as the decoder's hidden state.
        writeNpy(constants / ("audio_embedding_" + std::to_string(c) + ".npy"),
                 {kFixtureCodes, kFixtureDModel}, identity(kFixtureCodes, kFixtureDModel, 1.0f));
        // Row c reads component c, so a one-hot input for code 5 scores 100 there and 0 elsewhere.
        // After a softmax at temperature 1 the other codes have odds of about e^-100, which is why
        // the seed does not matter.
        writeNpy(local / ("out_proj_" + std::to_string(c) + "_weight.npy"), {kFixtureCodes, kLocal},
                 identity(kFixtureCodes, kLocal, 100.0f));
        writeNpy(local / ("out_proj_" + std::to_string(c) + "_bias.npy"), {kFixtureCodes},
                 zeros(kFixtureCodes));
    }
    writeNpy(local / "in_proj_weight.npy", {kLocal, kFixtureDModel}, identity(kLocal, kFixtureDModel, 1.0f));
    writeNpy(local / "in_proj_bias.npy", {kLocal}, zeros(kLocal));
    writeNpy(local / "pos_emb.npy", {10, kLocal}, zeros(10 * kLocal));
    // From here on the weights are all zero, so attention and feed-forward contribute nothing to
    // what in_proj passed in.
    writeNpy(local / "norm1_weight.npy", {kLocal}, zeros(kLocal));
    writeNpy(local / "norm2_weight.npy", {kLocal}, zeros(kLocal));
    writeNpy(local / "sa_qkv_weight.npy", {3 * kLocal, kLocal}, zeros(3 * kLocal * kLocal));
    writeNpy(local / "sa_o_weight.npy", {kLocal, kLocal}, zeros(kLocal * kLocal));
    writeNpy(local / "ffn_conv1_weight.npy", {1024, kLocal}, zeros(1024 * kLocal));
    writeNpy(local / "ffn_conv2_weight.npy", {kLocal, 1024, 1}, zeros(1024 * kLocal));
}

void writeMagpieTokenizerFiles(const fs::path& modelFolder) {
    const fs::path folder = modelFolder / "tokenizer";
    fs::create_directories(folder);
    // English: a few words and every capital letter for spelling out; ids from 1.
    nlohmann::json english = nlohmann::json::object();
    // Ids follow the order of the list, so inserting a token shifts all later ones. HELLO's
    // phonemes h, ə, l, oʊ are 6, 7, 8, 9.
    int32_t next = 1;
    for (const char* token :
         {" ", ".", ",", "?", "!", "h", "ə", "l", "oʊ", "w", "ɝ", "d", "ð", "ɪ", "s", "z", "t"})
        english[token] = next++;
    // The 17 tokens above take ids 1 to 17, so A is 18 and Z is 43.
    for (char letter = 'A'; letter <= 'Z'; ++letter) english[std::string(1, letter)] = next++;
    writeJson(folder / "english_phoneme_token2id.json", english);
    writeJson(folder / "english_phoneme_phoneme_dict.json", {{"HELLO", {"h", "ə", "l", "oʊ"}},
                                                             {"WORLD", {"w", "ɝ", "l", "d"}},
                                                             {"THIS", {"ð", "ɪ", "s"}},
                                                             {"IS", {"ɪ", "z"}},
                                                             {"A", {"ə"}},
                                                             {"TEST", {"t", "ɛ", "s", "t"}}});
    nlohmann::json french = nlohmann::json::object();
    next = 1;
    // The o occurs twice in "bonjour" but has one id: the word is 3, 4, 5, 6, 4, 7, 8.
    for (const char* token : {" ", ".", "b", "o", "n", "j", "u", "r", "é"}) french[token] = next++;
    writeJson(folder / "french_chartokenizer_token2id.json", french);
    // Mandarin: 你好 and 世界 as phrases, single characters, pinyin, tones and letters.
    writeJson(folder / "mandarin_pypinyin_phrase_dict.json",
              {{"你好", {"ni3", "hao3"}}, {"世界", {"shi4", "jie4"}}});
    writeJson(folder / "mandarin_pypinyin_char_dict.json",
              {{"你", {"ni3"}}, {"好", {"hao3"}}, {"世", {"shi4"}}, {"界", {"jie4"}}, {"我", {"wo3"}}});
    // Keys here are syllables without their tone digit; the digit is looked up in the tone file.
    // So shi4 leads to sh, ir and #4.
    writeJson(folder / "mandarin_phoneme_pinyin_dict.json", {{"ni", {"n", "i"}},
                                                             {"hao", {"h", "ao"}},
                                                             {"shi", {"sh", "ir"}},
                                                             {"jie", {"j", "ie"}},
                                                             {"wo", {"w", "o"}}});
    writeJson(folder / "mandarin_phoneme_tone_dict.json", {{"3", "#3"}, {"4", "#4"}});
    writeJson(folder / "mandarin_phoneme_ascii_letter_dict.json", {{"A", "a_letter"}});
    nlohmann::json mandarin = nlohmann::json::object();
    next = 1;
    // Every phoneme, tone mark and letter name that the dictionaries above produce needs an id
    // here: sh, ir and #4 are 5, 6 and 12.
    for (const char* token :
         {"n", "i", "h", "ao", "sh", "ir", "j", "ie", "w", "o", "#3", "#4", "a_letter", "。", "，"})
        mandarin[token] = next++;
    writeJson(folder / "mandarin_phoneme_token2id.json", mandarin);
}

void writeMagpieRepository(const fs::path& modelFolder, const MagpieFixtureOptions& options) {
    writeMagpieModels(modelFolder, options);
    writeMagpieConstants(modelFolder, options);
    writeMagpieTokenizerFiles(modelFolder);
}

// Gives 1024 samples for each code, with no padding to the codec's full frame count.
std::vector<float> expectedFixtureAudio(const std::vector<int32_t>& codes) {
    const auto sine = sineFrame(kSamplesPerFrame);
    std::vector<float> samples;
    samples.reserve(codes.size() * kSamplesPerFrame);
    for (const auto code : codes) {
        // Multiplies in single precision and in the codec's order, level first and sine second, so
        // rounding follows the graph's. Code 9 at sample 64 gives about 0.1.
        const float level = static_cast<float>(code + 1) * static_cast<float>(0x1.47ae147ae147bp-7);
        for (const double s : sine) samples.push_back(level * static_cast<float>(s));
    }
    return samples;
}

// The result has max(realLength, minFrames) codes; no cache length limits it. For realLength 2 and
// minFrames 4 it is 0, 1, 63, 63, and for 62 it runs from 0 to 59 and then 0, 1.
std::vector<int32_t> expectedFixtureCodes(int64_t realLength, int64_t minFrames) {
    std::vector<int32_t> codes;
    for (int64_t t = 0;; ++t) {
        if (t >= realLength) {
            if (t >= minFrames) break;
            // Before minFrames the end code is not accepted; the sampler masks only the default
            // model's end code, so the fixture's is drawn and kept as a frame.
            codes.push_back(kFixtureEos);
            continue;
        }
        codes.push_back(static_cast<int32_t>(t % kFixtureCodeCycle));
    }
    return codes;
}

} // namespace corvandeli::testing
