/*
 * Checks greedy and seeded sampling on logits small enough to verify by hand, the closing step of
 * a decode, and the errors for input that offers no token. The sampling tests feed a Float16 array
 * from makeLogits to update, which returns the earlier tokens and log-probabilities with one more
 * entry, so the last element is the new choice. Expected log-probabilities come from logSoftmaxAt.
 * The beam search sampler is tested for its settings and the errors it reports.
 */
#include "speech/stages/TokenSampler.hpp"

#include "platform/testing/Thrown.hpp"
#include "speech/config/WhisperError.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using platform::dsp::Half;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArray makeLogits(const std::vector<float>& values) {
    MLMultiArray logits({1, 1, static_cast<int64_t>(values.size())}, MLMultiArrayDataType::float16);
    for (size_t i = 0; i < values.size(); ++i) logits.setValueAt(static_cast<int64_t>(i), values[i]);
    return logits;
}

// Softmax log-probability computed by hand in double, to compare within float tolerance.
double logSoftmaxAt(const std::vector<double>& x, size_t index) {
    double sum = 0;
    for (const double v : x) sum += std::exp(v);
    return x[index] - std::log(sum);
}

// At temperature 0 the sampler takes the largest logit; the end token is 3 here, so only the
// second case, whose maximum sits at index 3, completes the sequence.
TEST(TokenSampler, GreedyChoosesTheLargestLogit) {
    const struct {
        const char* name;
        std::vector<float> logits;
        int64_t token;
        bool completed;
    } cases[] = {
        {"middle", {0.5f, 3.0f, -1.0f, 2.0f}, 1, false},
        {"end token", {0.0f, 0.0f, 0.0f, 4.0f}, 3, true},
        {"tie goes to the lowest index", {1.0f, 2.0f, 2.0f, 0.0f}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GreedyTokenSampler sampler(static_cast<Half>(0.0f), 3, DecodingOptions{.topK = 1});
        const std::vector<int64_t> tokens{7, 8};
        const std::vector<float> logProbs{0.0f, -0.5f};
        const auto result = sampler.update(tokens, makeLogits(c.logits), logProbs);
        EXPECT_EQ(result.tokens, (std::vector<int64_t>{7, 8, c.token}));
        ASSERT_EQ(result.logProbs.size(), 3u);
        EXPECT_EQ(result.logProbs[1], -0.5f);
        std::vector<double> x(c.logits.begin(), c.logits.end());
        // For the first case the exponentials 1.649, 20.086, 0.368 and 7.389 add up to 29.49,
        // whose logarithm is 3.384, so token 1 must come back with about 3 - 3.384 = -0.384.
        EXPECT_NEAR(result.logProbs[2], logSoftmaxAt(x, static_cast<size_t>(c.token)), 1e-5);
        EXPECT_LE(result.logProbs[2], 0.0f);
        EXPECT_EQ(result.completed, c.completed);
    }
}

// With topK 1 a single candidate is left, so the draw must give token 1 in all five rounds even
// though the temperature is not zero.
TEST(TokenSampler, TopOneAtTemperatureTakesTheBestWithScaledLogProb) {
    GreedyTokenSampler sampler(static_cast<Half>(0.5f), 99, DecodingOptions{.topK = 1}, 1);
    const std::vector<float> logits{1.0f, 2.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        const auto result = sampler.update({}, makeLogits(logits), {});
        ASSERT_EQ(result.tokens, (std::vector<int64_t>{1}));
        // The value is taken over all scaled logits: 4 - ln(e^2 + e^4 + e^0) = 4 - 4.143 = -0.143.
        // Unscaled logits would give -0.408, and a distribution cut to the one candidate would
        // give 0, which the strict comparison below excludes.
        EXPECT_NEAR(result.logProbs[0], logSoftmaxAt({2.0, 4.0, 0.0}, 1), 1e-5); // logits / 0.5
        EXPECT_LT(result.logProbs[0], 0.0f);
    }
}

TEST(TokenSampler, SeededDrawsAreReproducibleAndStayInTheTopK) {
    const std::vector<float> logits{2.0f, 2.1f, 1.9f, -4.0f, 2.05f};
    // The 40 draws share one sampler: made inside the loop, it would start from the seed each time
    // and repeat its first draw.
    const auto draw = [&](uint64_t seed) {
        GreedyTokenSampler sampler(static_cast<Half>(1.0f), 99, DecodingOptions{.topK = 3}, seed);
        std::vector<int64_t> chosen;
        for (int i = 0; i < 40; ++i)
            chosen.push_back(sampler.update({}, makeLogits(logits), {}).tokens.back());
        return chosen;
    };
    const auto first = draw(42);
    EXPECT_EQ(first, draw(42));
    // The three largest logits are 2.1, 2.05 and 2.0 at indexes 1, 4 and 0. Index 2 with 1.9 is
    // close behind and would take about a fifth of the draws if the cut to topK failed.
    for (const int64_t token : first) EXPECT_TRUE(token == 0 || token == 1 || token == 4) << token;
    EXPECT_NE(std::count(first.begin(), first.end(), first.front()), std::ssize(first)); // not constant
}

// The end token 9 is appended with log-probability 0, which keeps both lists equally long and
// leaves their sum unchanged; a list that already ends in 9 comes back as it was.
TEST(TokenSampler, FinalizeEndsWithTheEndToken) {
    const struct {
        const char* name;
        std::vector<int64_t> tokens;
        std::vector<float> logProbs;
        std::vector<int64_t> expectedTokens;
        std::vector<float> expectedLogProbs;
    } cases[] = {
        {"empty", {}, {}, {9}, {0.0f}},
        {"without end", {1, 2}, {-0.1f, -0.2f}, {1, 2, 9}, {-0.1f, -0.2f, 0.0f}},
        {"already ended", {1, 9}, {-0.1f, -0.3f}, {1, 9}, {-0.1f, -0.3f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GreedyTokenSampler sampler(static_cast<Half>(0.0f), 9, DecodingOptions{});
        EXPECT_EQ(sampler.finalize(c.tokens, c.logProbs),
                  (SamplingResult{c.expectedTokens, c.expectedLogProbs, true}));
    }
}

TEST(TokenSampler, RejectsLogitsItCannotSample) {
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), 9, DecodingOptions{});
    // Three elements make this array non-empty, so the element type alone causes the error.
    const MLMultiArray wrongType({1, 1, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(
        platform::testing::thrown<WhisperError>([&] { (void)sampler.update({}, wrongType, {}); }),
        WhisperError(WhisperError::Kind::decodingFailed, "Sampling error: logits must be non-empty Float16"));
    // Logits without a finite value (a model fed NaN samples, or every token forbidden) leave no
    // token to choose: greedy decoding as well as drawing reports that, instead of taking token 0
    // as if the model had chosen it.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float temperature;
        std::vector<float> logits;
    } cases[] = {
        {"greedy, all forbidden", 0.0f, {-inf, -inf, -inf}},
        {"greedy, all NaN", 0.0f, {nan, nan, nan}},
        {"greedy, NaN and forbidden", 0.0f, {-inf, nan, -inf}},
        {"drawn, all forbidden", 1.0f, {-inf, -inf, -inf}},
        {"drawn, all NaN", 1.0f, {nan, nan, nan}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GreedyTokenSampler cannot(static_cast<Half>(c.temperature), 9, DecodingOptions{}, 3);
        EXPECT_EQ(platform::testing::thrown<WhisperError>(
                      [&] { (void)cannot.update({}, makeLogits(c.logits), {}); }),
                  WhisperError(WhisperError::Kind::decodingFailed,
                               "Sampling error: no probability to draw from among the top tokens"));
    }
    // One NaN among finite logits leaves the largest finite one to take.
    GreedyTokenSampler greedy(static_cast<Half>(0.0f), 9, DecodingOptions{});
    // With NaN at index 0, a search that starts from the first element would keep it, since
    // neither 1 > NaN nor 2 > NaN holds.
    EXPECT_EQ(greedy.update({}, makeLogits({nan, 1.0f, 2.0f}), {}).tokens, std::vector<int64_t>{2});
}

TEST(TokenSampler, BeamSearchHoldsSettingsAndReportsErrors) {
    const BeamSearchTokenSampler five(5, 9, 1.0f);
    EXPECT_EQ(five.maxCandidates, 5);
    EXPECT_TRUE(five.finishedSequences.empty());
    BeamSearchTokenSampler three(3, 9, 0.5f);
    // 3 × 0.5 = 1.5 gives 1, so the product of beam size and patience loses its fraction rather
    // than being rounded to 2; the invalid settings below, 1 × 0.5 and 0 × 1.0, both come to 0
    // that way.
    EXPECT_EQ(three.maxCandidates, 1);
    three.finishedSequences = {1.0f};
    three.reset();
    EXPECT_TRUE(three.finishedSequences.empty());

    const struct {
        int64_t beamSize;
        float patience;
        const char* text;
    } invalid[] = {{1, 0.5f, "Invalid beam size 1 or patience 0.5"},
                   {0, 1.0f, "Invalid beam size 0 or patience 1.0"}};
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.text);
        try {
            BeamSearchTokenSampler sampler(c.beamSize, 9, c.patience);
            FAIL() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    try {
        (void)three.update({}, makeLogits({0.0f}), {});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(std::string(error.what()), "Not implemented: update(tokens:logits:logProbs:)");
    }
    try {
        (void)three.finalize({}, {});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(std::string(error.what()), "Not implemented: finalize(tokens:logProbs:)");
    }
}

} // namespace
} // namespace velonskrit
