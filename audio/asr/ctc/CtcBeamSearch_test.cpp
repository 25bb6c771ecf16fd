/*
 * Checks the beam search against an exhaustive search over all paths, then the edge cases, the
 * effect of a language model and the array overloads. The random test needs no hand-made answers,
 * because bruteForceBest sums the probability of every path that collapses to the same labels. The
 * other tests use small frames whose result can be worked out by hand, and where the options allow
 * it the greedy decoder must agree.
 */
#include "audio/asr/ctc/CtcBeamSearch.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/testing/Thrown.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace corvandeli {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using Frames = std::vector<std::vector<float>>;

// The labelling with the largest total probability over all paths, found by enumerating every
// path of blanks and tokens.
std::vector<int64_t> bruteForceBest(const Frames& lp, int64_t blank) {
    const auto width = static_cast<int64_t>(lp.front().size());
    // Keyed by the collapsed labels, so different paths to one labelling add up. With blank 2, the
    // paths 0 0, 0 2 and 2 0 all count towards the labelling 0.
    std::map<std::vector<int64_t>, double> total;
    std::vector<int64_t> path(lp.size(), 0);
    for (;;) {
        double p = 1.0;
        std::vector<int64_t> labels;
        int64_t previous = -1;
        for (std::size_t t = 0; t < lp.size(); ++t) {
            p *= std::exp(static_cast<double>(lp[t][static_cast<std::size_t>(path[t])]));
            // The same collapsing rule as in the decoders: the path 0 2 0 gives two labels, 0 0
            // only one.
            if (path[t] != blank && path[t] != previous) labels.push_back(path[t]);
            previous = path[t];
        }
        total[labels] += p;
        // Steps the path like a counter whose first digit moves fastest. A digit that reaches
        // width returns to 0 and carries on to the next; when all of them have wrapped, every path
        // has been seen. Three ids over two frames make 9 paths.
        std::size_t i = 0;
        while (i < path.size() && ++path[i] == width) path[i++] = 0;
        if (i == path.size()) break;
    }
    return std::max_element(total.begin(), total.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

Frames randomFrames(std::mt19937& random, int64_t frames) {
    // The lower bound keeps every value above 0, so no logarithm is -infinity, and dividing by the
    // sum makes each frame a distribution.
    std::uniform_real_distribution<float> value(0.05F, 1.0F);
    Frames lp(static_cast<std::size_t>(frames), std::vector<float>(3));
    for (auto& frame : lp) {
        float sum = 0.0F;
        for (auto& v : frame) sum += (v = value(random));
        for (auto& v : frame) v = std::log(v / sum);
    }
    return lp;
}

TEST(CtcBeamSearch, WideBeamFindsTheMostProbableLabellingOfAllPaths) {
    const std::map<int64_t, std::string> vocabulary{{0, "▁a"}, {1, "▁b"}};
    // A fixed seed, so a failing round can be run again with the same frames.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const auto lp = randomFrames(random, 1 + round % 6);
        const auto best = bruteForceBest(lp, 2);
        // Nothing is pruned here. Two tokens over at most 6 frames give at most 127 prefixes, well
        // below the width of 1000, and two candidates cover every id but the blank, so the search
        // has to match the enumeration.
        const CtcBeamSearchOptions exact{.beamWidth = 1000, .blankId = 2, .tokenCandidates = 2};
        EXPECT_EQ(ctcBeamSearch(lp, vocabulary, exact), decodeCtcTokenIds(best, vocabulary));
    }
}

TEST(CtcBeamSearch, EdgeCases) {
    const std::map<int64_t, std::string> vocabulary{{0, "▁u"}, {1, "v"}, {3, "\n"}};
    // A frame with probability 1 for one id and 0 for the others, so only one path is possible.
    const auto sure = [](int64_t id) {
        std::vector<float> frame(4, -kInf);
        frame[static_cast<std::size_t>(id)] = 0.0F;
        return frame;
    };
    const CtcBeamSearchOptions plain{.beamWidth = 4, .blankId = 2, .tokenCandidates = 3};
    const struct {
        const char* name;
        Frames lp;
        CtcBeamSearchOptions options;
        std::string text;
    } cases[] = {
        {"no frames", {}, plain, ""},
        {"empty first frame", {{}}, plain, ""},
        {"beam width 0", {sure(0)}, {.beamWidth = 0, .blankId = 2, .tokenCandidates = 3}, ""},
        {"no candidates", {sure(0)}, {.beamWidth = 4, .blankId = 2, .tokenCandidates = 0}, ""},
        {"repeat collapses", {sure(0), sure(0)}, plain, "u"},
        {"blank between keeps both", {sure(0), sure(2), sure(0)}, plain, "u u"},
        {"blank outside the frame",
         {sure(0), sure(1)},
         {.beamWidth = 4, .blankId = 9, .tokenCandidates = 4},
         "uv"},
        {"line break kept at the end", {sure(0), sure(3)}, plain, "u\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctcBeamSearch(c.lp, vocabulary, c.options), c.text);
        // The greedy decoder knows neither beam width nor candidate count. With either at 0 the
        // beam search gives empty text, where greedy decoding would still find "u".
        if (!c.lp.empty() && !c.lp.front().empty() && c.options.beamWidth > 0 &&
            c.options.tokenCandidates > 0) {
            EXPECT_EQ(ctcGreedyDecode(c.lp, vocabulary, c.options.blankId), c.text);
        }
    }
}

TEST(CtcBeamSearch, LanguageModelChoosesBetweenCloseWords) {
    // ▁he llo ▁wor then "ld" or "d", acoustically a little in favour of "d".
    const std::map<int64_t, std::string> vocabulary{{0, "▁he"}, {1, "llo"}, {2, "▁wor"}, {3, "ld"}, {4, "d"}};
    const auto frame = [](std::vector<std::pair<int64_t, float>> values) {
        // Five tokens and the blank at id 5. Ids not listed get a small probability rather than 0,
        // so other paths remain possible.
        std::vector<float> f(6, std::log(1e-4F));
        for (const auto& [id, p] : values) f[static_cast<std::size_t>(id)] = std::log(p);
        return f;
    };
    const Frames lp{frame({{0, 0.99F}}), frame({{1, 0.99F}}), frame({{2, 0.99F}}),
                    frame({{3, 0.45F}, {4, 0.55F}})};
    const CtcBeamSearchOptions acoustic{.beamWidth = 8, .blankId = 5, .tokenCandidates = 5};
    EXPECT_EQ(ctcBeamSearch(lp, vocabulary, acoustic), "hello word");
    ARPALanguageModel lm;
    // The last word is followed by no mark, so the model can only sway the result through the
    // scoring after the last frame. The gap between -2 and -6 outweighs the acoustic lead of "d",
    // which is log(0.55 / 0.45), about 0.2.
    lm.unigrams["hello"] = {-1.0F, 0.0F};
    lm.unigrams["world"] = {-2.0F, 0.0F};
    lm.unigrams["word"] = {-6.0F, 0.0F};
    auto withLm = acoustic;
    withLm.lm = &lm;
    withLm.lmWeight = 1.0F;
    EXPECT_EQ(ctcBeamSearch(lp, vocabulary, withLm), "hello world");
    // A large negative bonus per word makes no difference between equal word counts.
    withLm.wordBonus = -5.0F;
    EXPECT_EQ(ctcBeamSearch(lp, vocabulary, withLm), "hello world");
}

TEST(CtcBeamSearch, MultiArrayForms) {
    const std::map<int64_t, std::string> vocabulary{{0, "▁x"}, {1, "y"}};
    platform::ml::MLMultiArray array({1, 3, 3}, platform::ml::MLMultiArrayDataType::float32);
    // Row by row the largest value is at id 0, at the blank and at id 1.
    const float values[] = {0.0F, -9.0F, -9.0F, -9.0F, -9.0F, 0.0F, -9.0F, 0.0F, -9.0F};
    std::copy(std::begin(values), std::end(values), array.data<float>());
    EXPECT_EQ(ctcGreedyDecode(array, vocabulary, 2), "xy");
    EXPECT_EQ(ctcBeamSearch(array, vocabulary, {.beamWidth = 3, .blankId = 2, .tokenCandidates = 2}), "xy");
    platform::ml::MLMultiArray allNegative({1, 1, 2}, platform::ml::MLMultiArrayDataType::float32);
    std::fill_n(allNegative.data<float>(), 2, -kInf);
    EXPECT_EQ(ctcGreedyDecode(allNegative, vocabulary, 2), "x"); // id 0
    EXPECT_FLOAT_EQ(logAddExp(-kInf, -1.0F), -1.0F);
    EXPECT_NEAR(logAddExp(std::log(0.25F), std::log(0.5F)), std::log(0.75F), 1e-6F);

    // Arrays that cannot be read as [1, T, V] are refused, never read past.
    const platform::ml::MLMultiArray flat({3, 3}, platform::ml::MLMultiArrayDataType::float32);
    // The shape is right here, so only the element type can cause the refusal.
    const platform::ml::MLMultiArray half({1, 3, 3}, platform::ml::MLMultiArrayDataType::float16);
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"greedy, rank 2", [&] { (void)ctcGreedyDecode(flat, vocabulary, 2); },
         "CTC log-probabilities must have the shape [1, T, V]"},
        {"beam, rank 2", [&] { (void)ctcBeamSearch(flat, vocabulary, {.blankId = 2}); },
         "CTC log-probabilities must be a contiguous float32 array [1, T, V]"},
        {"beam, half precision", [&] { (void)ctcBeamSearch(half, vocabulary, {.blankId = 2}); },
         "CTC log-probabilities must be a contiguous float32 array [1, T, V]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = platform::testing::thrown<ASRError>(c.call);
        // Ends the test before the error is dereferenced if nothing was thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error->detail(), c.message);
    }
}

} // namespace
} // namespace corvandeli
