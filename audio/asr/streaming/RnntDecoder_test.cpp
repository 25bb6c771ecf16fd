/*
 * Runs the decoder against two scripted models and checks the tokens it returns, the frames it
 * visits and the state it feeds back. The fake prediction network returns the cell state it was
 * given plus one, so the recorded inputs show how many tokens had been emitted by each call. The
 * fake joint network takes its picks from a queue, which lets a test place a blank, a token or the
 * end of utterance at an exact step.
 */
#include "audio/asr/streaming/RnntDecoder.hpp"

#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ScriptedModel;
using platform::testing::thrown;

// A prediction network that records the token and cell state it was given and a joint that
// answers from a script (the blank once the script is used up).
struct Scripted {
    std::deque<int32_t> answers;
    // On a fresh decoder the first entry is the blank, and an emitted token shows up from the
    // following prediction call on.
    std::vector<int32_t> targets;
    std::vector<float> cellIn;   // element 0 of "c_in" at each call
    std::vector<int64_t> frames; // "encoder_step" element 0 at each joint call
    // Both switches are read when a model runs, not when decoder() builds it, because the lambdas
    // go through this.
    bool withStateOutputs = true;
    bool withTokenOutput = true;
    int64_t decoderSteps = 1; // third dimension of "decoder"

    // Both lambdas capture this, so the Scripted object must outlive the decoder it returns and
    // must not be moved meanwhile.
    RnntDecoder decoder() {
        auto decoderModel = std::make_shared<ScriptedModel>(
            platform::ml::MLModelDescription{}, [this](const platform::ml::MLFeatureProvider& in, auto*) {
                const auto token = in.featureValue("targets")->multiArrayValue();
                const auto c = in.featureValue("c_in")->multiArrayValue();
                targets.push_back(static_cast<int32_t>(token->valueAt(0)));
                cellIn.push_back(static_cast<float>(c->valueAt(0)));
                MLDictionaryFeatureProvider out;
                // The width of 3 is arbitrary but has to match the shape the joint model expects
                // below.
                MLMultiArray embedding({1, 3, decoderSteps}, MLMultiArrayDataType::float32);
                // The last step carries the token, earlier steps garbage.
                for (int64_t s = 0; s < decoderSteps; ++s)
                    embedding.setValue({0, 0, s}, s + 1 == decoderSteps ? token->valueAt(0) : -1.0);
                out.set("decoder", MLFeatureValue(embedding));
                if (withStateOutputs) {
                    MLMultiArray next({1, 1, 640}, MLMultiArrayDataType::float32);
                    // Adds one to the incoming cell state. The decoder adopts it only on emit(),
                    // so "c_in" goes 0, 1, 2 over emitted tokens and stays put over blanks.
                    next.setValueAt(0, c->valueAt(0) + 1.0);
                    out.set("h_out", MLFeatureValue(next));
                    out.set("c_out", MLFeatureValue(next));
                }
                return out;
            });
        auto jointModel = std::make_shared<ScriptedModel>(
            platform::ml::MLModelDescription{}, [this](const platform::ml::MLFeatureProvider& in, auto*) {
                const auto step = in.featureValue("encoder_step")->multiArrayValue();
                const auto dec = in.featureValue("decoder_step")->multiArrayValue();
                // Holds for any decoderSteps: the decoder must have cut the embedding down to one
                // step before the joint network sees it.
                EXPECT_EQ(dec->shape(), (std::vector<int64_t>{1, 3, 1}));
                frames.push_back(static_cast<int64_t>(step->valueAt(0)));
                MLDictionaryFeatureProvider out;
                int32_t answer = RnntDecoder::blankId;
                if (!answers.empty()) {
                    answer = answers.front();
                    answers.pop_front();
                }
                MLMultiArray token({1, 1, 1}, MLMultiArrayDataType::int32);
                token.setValueAt(0, answer);
                if (withTokenOutput) out.set("token_id", MLFeatureValue(token));
                return out;
            });
        return RnntDecoder(decoderModel, jointModel);
    }
};

// [1, 2, frames], element [0, 0, t] = t, read through strides of a time-major layout.
MLMultiArray encoderOutput(int64_t frames) {
    MLMultiArray array({1, 2, frames}, MLMultiArrayDataType::float32);
    // Each frame carries its own index in channel 0, which the joint model reads back to record
    // the frame it was given.
    for (int64_t t = 0; t < frames; ++t) array.setValue({0, 0, t}, static_cast<double>(t));
    return array;
}

TEST(RnntDecoder, DecodingTable) {
    const int32_t blank = RnntDecoder::blankId, eou = RnntDecoder::eouId;
    struct Row {
        const char* name;
        std::deque<int32_t> answers;
        int64_t frames, skip;
        std::optional<int64_t> validOutLen;
        std::vector<int64_t> tokens;
        bool eou;
        // Its length is also the expected number of prediction calls, since each step runs both
        // networks once.
        std::vector<int64_t> jointFrames; // the frame each joint call saw
        int32_t lastToken;
    };
    // In the row with a valid length of 9 the end is min(2, 9) = 2: frame 0 takes the blank, frame
    // 1 takes 5 and then the blank of the empty queue, so the joint sees 0, 1, 1. In the last row
    // decoding starts at frame 1, where 5 is emitted and the end of utterance returns at once, so
    // 6 is not asked for and the last token stays 5.
    const Row rows[] = {
        {"skip at the end runs no model", {}, 4, 4, std::nullopt, {}, false, {}, blank},
        {"skip beyond valid frames runs no model", {}, 4, 2, 2, {}, false, {}, blank},
        {"end of utterance on the first frame", {eou}, 4, 0, std::nullopt, {}, true, {0}, blank},
        {"never blank: two tokens per frame",
         {5, 6, 7, 8, 9, 10},
         3,
         0,
         std::nullopt,
         {5, 6, 7, 8, 9, 10},
         false,
         {0, 0, 1, 1, 2, 2},
         10},
        {"valid length above T decodes T", {blank, 5}, 2, 0, 9, {5}, false, {0, 1, 1}, 5},
        {"end of utterance after a token stops the call",
         {5, eou, 6},
         3,
         1,
         std::nullopt,
         {5},
         true,
         {1, 1},
         5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scripted script;
        script.answers = row.answers;
        auto decoder = script.decoder();
        // The 99 is the time offset; no expected value in the table depends on it.
        const auto result = decoder.decodeWithEOU(encoderOutput(row.frames), 99, row.skip, row.validOutLen);
        EXPECT_EQ(result.tokenIds, row.tokens);
        EXPECT_EQ(result.eouDetected, row.eou);
        EXPECT_EQ(script.frames, row.jointFrames);
        EXPECT_EQ(decoder.lastToken(), row.lastToken);
        // One prediction-network call per joint call.
        EXPECT_EQ(script.targets.size(), row.jointFrames.size());
    }
}

TEST(RnntDecoder, StateCarriesAcrossCallsUntilReset) {
    Scripted script;
    script.decoderSteps = 3; // reduced to the last step
    // Spread over three calls of one frame each: the first uses 5 and the blank, the second the
    // end of utterance, the third 6 and then the blank of the empty queue.
    script.answers = {5, RnntDecoder::blankId, RnntDecoder::eouId, 6};
    auto decoder = script.decoder();
    EXPECT_EQ(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt).tokenIds, std::vector<int64_t>{5});
    // The end of utterance leaves token and state as they were.
    EXPECT_TRUE(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt).eouDetected);
    EXPECT_EQ(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt).tokenIds, std::vector<int64_t>{6});
    // Five steps in all. The first gets the blank; 5 is then fed three times, because neither the
    // blank nor the end of utterance replaces it; the last step of the third call gets 6.
    EXPECT_EQ(script.targets, (std::vector<int32_t>{RnntDecoder::blankId, 5, 5, 5, 6}));
    // Cell state for the same five steps: it rises to 1 when 5 is emitted and to 2 when 6 is
    // emitted, and holds in between.
    EXPECT_EQ(script.cellIn, (std::vector<float>{0, 1, 1, 1, 2}));
    // The queue is empty by now, so the call after the reset runs a single step, and the last
    // recorded inputs are the first ones after the reset.
    decoder.resetState();
    (void)decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt);
    EXPECT_EQ(script.targets.back(), RnntDecoder::blankId);
    EXPECT_EQ(script.cellIn.back(), 0.0F);
}

TEST(RnntDecoder, MissingOutputs) {
    struct Row {
        bool stateOutputs, tokenOutput;
        const char* name;
    };
    // The two rows fail at different points: "token_id" is missed in next(), before anything is
    // emitted, and "h_out" in emit(). Without state outputs "c_out" is absent too, but "h_out" is
    // looked up first and so gives the error its name.
    for (const auto& row : {Row{true, false, "token_id"}, Row{false, true, "h_out"}}) {
        Scripted script;
        script.withStateOutputs = row.stateOutputs;
        script.withTokenOutput = row.tokenOutput;
        // A real token is needed to reach emit(). A blank would end the frame without the state
        // outputs being read, and the second row would not throw.
        script.answers = {5};
        auto decoder = script.decoder();
        const auto error =
            thrown<RnntDecoderError>([&] { (void)decoder.decodeWithEOU(encoderOutput(1), 0, 0, {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RnntDecoderError::Kind::missingOutput);
        EXPECT_EQ(error->what(), std::string("RNNT decoder missing expected output: ") + row.name);
    }
}

} // namespace
} // namespace corvandeli
