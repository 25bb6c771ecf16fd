/*
 * Writes two sets of speech model fixtures in which each of four tones stands for one token, so
 * the expected transcript follows from the tones played. Audio is turned into the log power of
 * each tone per hop, pooled to 188 encoder frames and mapped linearly to token scores, with blank
 * winning where no tone is loud. The first set scores inside its encoder, while the second leaves
 * this to a separate decoder model. Both share the statement builders in the unnamed namespace,
 * which pass results on by fixed names such as "features" and "pooled".
 */
#include "audio/testing/CtcFixtureModels.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "audio/testing/FixtureProgramText.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;
namespace fs = std::filesystem;

// 15 s at the 16000 Hz used for the tone weights; a hop of 160 samples is 10 ms.
constexpr int64_t kSamples = 240000;
constexpr int64_t kHop = 160;
constexpr int64_t kFrames = kSamples / kHop; // 1500
constexpr int64_t kTones = 4;
constexpr int64_t kPerFrame = 8;
// 1500 / 8 is 187.5, rounded up to 188, so the last encoder frame is only half covered by real
// steps. Changing the sample count, the hop or kPerFrame means changing this as well.
constexpr int64_t kEncoderFrames = 188;
// Added to each power before the logarithm, so that digital silence gives log(1e-6), about -13.8,
// instead of minus infinity.
constexpr double kFloor = 1e-6;

// Statements from `audio` [1, 240000] to "features" [1, 4, 1500] and from `length` to "frames_length".
void toneFrontEnd(ModelBuilder& b, const std::string& audio, const std::string& length) {
    detail::ProgramText p(b);
    // The weights hold two columns per tone, 2k and 2k + 1, whose squares add up to the power of
    // tone k whatever its phase.
    const auto dft = detail::hannDftWeights(
        kHop, std::vector<double>(kTdtFixtureToneHz.begin(), kTdtFixtureToneHz.end()), 16000.0);
    // An 8 x 4 matrix stored row by row, with a 1 where a column pair feeds its tone: tone 2 takes
    // rows 4 and 5, at positions 18 and 22. Multiplying by it sums the two squares.
    std::vector<double> pairSum(static_cast<std::size_t>(2 * kTones * kTones), 0.0);
    for (int64_t k = 0; k < kTones; ++k)
        for (int64_t part = 0; part < 2; ++part)
            pairSum[static_cast<std::size_t>((2 * k + part) * kTones + k)] = 1.0;
    b.constant("dft", "fp32", {kHop, 2 * kTones}, dft)
        .constant("pair_sum", "fp32", {2 * kTones, kTones}, pairSum)
        .constant("floor", "fp32", {}, {kFloor})
        .constant("hop", "int32", {}, {static_cast<double>(kHop)});
    // Frames do not overlap, so a reshape is enough; it works because 1500 x 160 is exactly the
    // input length.
    p.op("fp32", {kFrames, kHop}, "frames",
         "reshape(shape = " + p.ints({kFrames, kHop}) + ", x = " + audio + ")");
    p.op("fp32", {kFrames, 2 * kTones}, "spectrum", "matmul(x = frames, y = dft)");
    p.op("fp32", {kFrames, 2 * kTones}, "squares", "square(x = spectrum)");
    p.op("fp32", {kFrames, kTones}, "power", "matmul(x = squares, y = pair_sum)");
    p.op("fp32", {kFrames, kTones}, "floored", "add(x = power, y = floor)");
    p.op("fp32", {kFrames, kTones}, "log_power", "log(x = floored)");
    p.op("fp32", {1, kFrames, kTones}, "rows",
         "reshape(shape = " + p.ints({1, kFrames, kTones}) + ", x = log_power)");
    // The matrix products leave time first and tones last; callers expect [1, tones, time], so the
    // last two axes are swapped.
    p.op("fp32", {1, kTones, kFrames}, "features", "transpose(perm = " + p.ints({0, 2, 1}) + ", x = rows)");
    b.constant("one", "int32", {}, {1.0});
    // The length is the number of whole hops plus one: 16000 samples give 100 + 1 = 101.
    p.op("int32", {1}, "whole_frames", "floor_div(x = " + length + ", y = hop)");
    p.op("int32", {1}, "frames_length", "add(x = whole_frames, y = one)");
}

// Statements from `features` [1, 4, 1500] to "pooled" [1, 188, 4].
void poolToEncoderFrames(ModelBuilder& b, const std::string& features) {
    // log(kFloor) is the value toneFrontEnd produces for zero power; deriving it from the same
    // constant keeps the two in step.
    detail::poolFrames(b, features, kTones, kFrames, kEncoderFrames, kPerFrame, std::log(kFloor), "pooled");
}

// Statements from `pooled` [1, 188, 4] to `name` [1, 188, width]: token of tone k at tokens[k].
void toneLogits(ModelBuilder& b, const std::string& pooled, const std::string& name, int64_t width,
                const std::array<int64_t, 4>& tokens, int64_t blank) {
    // One row of four weights per token, with zeros for all but the tone tokens. A tone's token
    // scores 3 times the pooled log power, while blank stays at 0: a log power of 2 gives 6 and
    // beats blank, silence at about -13.8 gives -41 and loses. The rest stay at -30 and cannot
    // win. The tokens and blank must be below width.
    std::vector<double> weight(static_cast<std::size_t>(width * kTones), 0.0);
    std::vector<double> bias(static_cast<std::size_t>(width), -30.0);
    for (int64_t k = 0; k < kTones; ++k) {
        weight[static_cast<std::size_t>(tokens[static_cast<std::size_t>(k)] * kTones + k)] = 3.0;
        bias[static_cast<std::size_t>(tokens[static_cast<std::size_t>(k)])] = 0.0;
    }
    bias[static_cast<std::size_t>(blank)] = 0.0;
    b.constant("logit_weight", "fp32", {width, kTones}, weight).constant("logit_bias", "fp32", {width}, bias);
    detail::ProgramText(b).op("fp32", {1, kEncoderFrames, width}, name,
                              "linear(bias = logit_bias, weight = logit_weight, x = " + pooled + ")");
}

// Ids 0 to 4 agree with the vocab.json written beside it and have to stay in step with it. The
// higher ids are pieces on the way there: the merges join "▁" and "z", then add "o" and "r", to
// reach "▁zor", id 1.
const char* kTokenizer = R"({
  "version": "1.0",
  "added_tokens": [{"id": 0, "content": "<unk>", "special": true}],
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁zor": 1, "vak": 2, "▁kel": 3, "▁on": 4, "▁z": 5, "▁zo": 6, "va": 7, "▁k": 8,
              "▁ke": 9, "▁o": 10, "▁": 11},
    "merges": ["▁ z", "▁z o", "▁zo r", "v a", "va k", "▁ k", "▁k e", "▁ke l", "▁ o", "▁o n"]
  }
})";

} // namespace

// The rank 4 option changes only the layout of the encoder's output; the scores are the same, so a
// reader of either layout should find the same tokens.
void writeCtcFixtureModels(const fs::path& repositoryFolder, bool rank4Output) {
    fs::create_directories(repositoryFolder);
    {
        ModelBuilder b;
        b.input({.name = "audio", .shape = {1, kSamples}})
            .input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
            .output({.name = "melspectrogram_features", .shape = {1, kTones, kFrames}})
            .output({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
        toneFrontEnd(b, "audio", "audio_length");
        detail::ProgramText p(b);
        // The front end ends in fixed names, so identity statements give its results the output
        // names this model declares.
        p.op("fp32", {1, kTones, kFrames}, "melspectrogram_features", "identity(x = features)");
        p.op("int32", {1}, "mel_length", "identity(x = frames_length)");
        b.write(repositoryFolder / "MelSpectrogram.mlmodelc");
    }
    {
        ModelBuilder b;
        // Six scores per frame, either as [1, 188, 6] or with the token axis first and an extra
        // axis of size 1.
        const std::vector<int64_t> shape = rank4Output ? std::vector<int64_t>{1, 6, 1, kEncoderFrames}
                                                       : std::vector<int64_t>{1, kEncoderFrames, 6};
        // Only the features are read by the statements below; mel_length and input_1 are declared
        // so that callers can pass them, and have no influence on the scores.
        b.input({.name = "melspectrogram_features", .shape = {1, kTones, kFrames}})
            .input({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
            .input({.name = "input_1",
                    .dataType = MLMultiArrayDataType::float16,
                    .shape = {1, 1, 1, 1},
                    .isOptional = true})
            .output({.name = "ctc_head_output", .shape = shape});
        poolToEncoderFrames(b, "melspectrogram_features");
        // In the rank 4 case the output's name is left free for the final reshape, so the scores
        // get an interim name.
        toneLogits(b, "pooled", rank4Output ? "logits" : "ctc_head_output", 6, kCtcFixtureToneTokens,
                   kCtcFixtureBlankId);
        if (rank4Output) {
            detail::ProgramText p(b);
            // The axes must be swapped before the reshape, which only regroups values in their
            // stored order. Afterwards the score of token t in frame f is at t * 188 + f.
            p.op("fp32", {1, 6, kEncoderFrames}, "by_token",
                 "transpose(perm = " + p.ints({0, 2, 1}) + ", x = logits)");
            p.op("fp32", shape, "ctc_head_output", "reshape(shape = " + p.ints(shape) + ", x = by_token)");
        }
        b.write(repositoryFolder / "AudioEncoder.mlmodelc");
    }
    platform::system::writeFileAtomically(
        repositoryFolder / "vocab.json",
        R"({"0": "<unk>", "1": "▁zor", "2": "vak", "3": "▁kel", "4": "▁on"})");
    platform::system::writeFileAtomically(repositoryFolder / "tokenizer.json", kTokenizer);
}

void writeCtcZhCnFixtureModels(const fs::path& repositoryFolder) {
    fs::create_directories(repositoryFolder);
    {
        ModelBuilder b;
        b.input({.name = "audio_signal", .shape = {1, kSamples}})
            .input({.name = "audio_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
            .output({.name = "mel", .shape = {1, kTones, kFrames}})
            .output({.name = "mel_length", .dataType = MLMultiArrayDataType::int32, .shape = {1}});
        toneFrontEnd(b, "audio_signal", "audio_length");
        detail::ProgramText p(b);
        p.op("fp32", {1, kTones, kFrames}, "mel", "identity(x = features)");
        p.op("int32", {1}, "mel_length", "identity(x = frames_length)");
        b.write(repositoryFolder / "Preprocessor.mlmodelc");
    }
    // Both encoder names get the same program, so whichever one is loaded gives the same result.
    // Here "audio_signal" means the tone features, not samples as in the preprocessor, and length
    // is not read.
    for (const char* name : {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"}) {
        ModelBuilder b;
        b.input({.name = "audio_signal", .shape = {1, kTones, kFrames}})
            .input({.name = "length", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
            .output({.name = "encoder_output", .shape = {1, kEncoderFrames, kTones}});
        poolToEncoderFrames(b, "audio_signal");
        // The encoder's output is simply the four pooled log powers per frame; the decoder below
        // turns them into tokens, so its input must have the same shape.
        detail::ProgramText(b).op("fp32", {1, kEncoderFrames, kTones}, "encoder_output",
                                  "identity(x = pooled)");
        b.write(repositoryFolder / name);
    }
    {
        ModelBuilder b;
        b.input({.name = "encoder_output", .shape = {1, kEncoderFrames, kTones}})
            .output({.name = "ctc_logits", .shape = {1, kEncoderFrames, 7001}});
        // The 7001 scores cover ids 0 to 7000, with blank as the last one.
        toneLogits(b, "encoder_output", "ctc_logits", 7001, kCtcZhCnFixtureToneTokens, 7000);
        b.write(repositoryFolder / "Decoder.mlmodelc");
    }
    // Only a few ids have text, so a reader has to go by the keys and cannot take the entries as a
    // dense list.
    platform::system::writeFileAtomically(
        repositoryFolder / "vocab.json",
        R"({"0": "<unk>", "100": "你", "200": "好", "300": "世", "400": "界"})");
}

} // namespace corvandeli::testing
