/*
 * Checks keyword scoring on hand-built and random log-probability tables, then the whole path from
 * samples to detections on small fixture models. The scoring tests call static methods and need no
 * model; an exhaustive search supplies the expected values for random input, and numbers worked
 * out by hand cover thresholds, window bounds and normalisation. The fixture tests synthesise
 * tones whose order stands for tokens, run them through the model pair and compare frames, times
 * and counts. They share one folder of model files, which is filled on first use.
 */
#include "audio/asr/ctc/CtcKeywordSpotter.hpp"

#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
// A score of minus infinity means that the tokens do not fit. Infinities compare equal, so the
// tests can check it exactly.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The best sum over every strictly increasing assignment of frames to tokens (wildcards free),
// and the frames of the first and last token of that assignment (first found on ties).
struct Brute {
    // Starting at minus infinity lets the first complete assignment win whatever its sum, and
    // remains the answer when there are more tokens than frames.
    float sum = -kInf;
    int64_t first = 0, last = 0;
};
// Tries the assignments by recursion, one level per token, so the cost grows quickly: 3 tokens in
// 7 frames already give 35 of them. The token list must not be empty, because the first and last
// frame are read at the bottom of the recursion, and each id must be negative or a valid index
// into a frame.
Brute bruteForce(const CtcLogProbs& lp, const std::vector<int64_t>& tokens) {
    Brute best;
    std::vector<int64_t> frames(tokens.size());
    std::function<void(std::size_t, int64_t, float)> walk = [&](std::size_t j, int64_t from, float sum) {
        if (j == tokens.size()) {
            if (sum > best.sum) best = {sum, frames.front(), frames.back()};
            return;
        }
        for (int64_t t = from; t < std::ssize(lp); ++t) {
            frames[j] = t;
            const float e =
                tokens[j] < 0 ? 0.0F : lp[static_cast<std::size_t>(t)][static_cast<std::size_t>(tokens[j])];
            // Passing t + 1 keeps the frames strictly increasing. When too few frames are left,
            // the loop below ends without reaching a complete assignment and the best sum stays
            // unchanged.
            walk(j + 1, t + 1, sum + e);
        }
    };
    walk(0, 0, 0.0F);
    return best;
}

// Normalising the raw values makes each row a real log-probability distribution, with the last
// entry as the blank.
CtcLogProbs randomLogProbs(std::mt19937& random, int64_t frames, int64_t width) {
    std::uniform_real_distribution<float> value(-6.0F, 2.0F);
    CtcLogProbs raw(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(width)));
    for (auto& frame : raw)
        for (auto& v : frame) v = value(random);
    return CtcKeywordSpotter::applyLogSoftmax(raw, width - 1, 1.0F, 0.0F);
}

TEST(CtcKeywordSpotter, AlignmentAgreesWithBruteForceOverAllAlignments) {
    std::mt19937 random(7);
    // Draws -1, the wildcard, as well as 0 to 3; the blank, 4 in these five-value frames, is not
    // drawn.
    std::uniform_int_distribution<int64_t> token(-1, 3);
    for (int round = 0; round < 300; ++round) {
        // Frame counts cycle through 1 to 7 and token counts through 1 to 3. As 7 and 3 share no
        // factor, each pairing turns up within 21 rounds, including those where the tokens do not
        // fit, such as round 7 with one frame and two tokens.
        const int64_t frames = 1 + round % 7;
        std::vector<int64_t> tokens(static_cast<std::size_t>(1 + round % 3));
        for (auto& t : tokens) t = token(random);
        const auto lp = randomLogProbs(random, frames, 5);
        const auto expected = bruteForce(lp, tokens);
        const auto scored = CtcKeywordSpotter::scoredTokenCount(tokens);
        const auto got = CtcKeywordSpotter::bestKeywordMatch(lp, tokens, 0, frames);
        SCOPED_TRACE(round);
        if (frames < std::ssize(tokens)) {
            EXPECT_EQ(got.score, -kInf);
            continue;
        }
        // With nothing but wildcards the scored count is 0, so the sum, also 0, is used undivided;
        // dividing would give NaN.
        const float want = scored ? expected.sum / static_cast<float>(scored) : expected.sum;
        const auto tables = CtcKeywordSpotter::keywordAlignment(lp, tokens);
        // The last cell covers all frames and all tokens and holds the plain sum, before the
        // division by the scored token count.
        EXPECT_NEAR(tables.scores[tables.at(frames, std::ssize(tokens))], expected.sum, 1e-4F);
        EXPECT_NEAR(got.score, want, 1e-4F);
        // The threshold is far below any score these tables can give, so a term that fits must
        // yield its one match.
        const auto matches = CtcKeywordSpotter::findKeywordMatches(lp, tokens, true, -1e9F);
        ASSERT_EQ(matches.size(), 1U);
        EXPECT_NEAR(matches[0].score, want, 1e-4F);
        // The reported frames hold the tokens: first token to one after the last (wildcards
        // make ties, which any of the equal alignments may win).
        if (scored < std::ssize(tokens)) continue;
        EXPECT_EQ(matches[0].startFrame, expected.first);
        EXPECT_EQ(matches[0].endFrame, expected.last + 1);
    }
}

TEST(CtcKeywordSpotter, MatchFramesRunFromFirstToAfterLastToken) {
    // Tokens 1 then 2, sure at frames 2 and 5; every other frame is blank.
    CtcLogProbs lp(8, std::vector<float>{-9.0F, -9.0F, -9.0F, 0.0F});
    lp[2] = {-9.0F, 0.0F, -9.0F, -9.0F};
    lp[5] = {-9.0F, -9.0F, 0.0F, -9.0F};
    const std::vector<int64_t> tokens{1, 2};
    const auto matches = CtcKeywordSpotter::findKeywordMatches(lp, tokens, true, -15.0F);
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0], (CtcKeywordSpotter::KeywordMatch{0.0F, 2, 6}));
    // Frames are counted from the start of the whole table, not of the window: the result is still
    // 2 and 6, where counting from the window's start would give 1 and 5.
    const auto window = CtcKeywordSpotter::bestKeywordMatch(lp, tokens, 1, 7);
    EXPECT_EQ(window, (CtcKeywordSpotter::KeywordMatch{0.0F, 2, 6}));
}

// Bounds and ids at the edge of what is accepted. A negative window start is raised to 0, and an
// empty window reports its own start as both frames. An id beyond the frame's width scores the
// lowest finite float, which differs from the minus infinity of tokens that do not fit; both fall
// below the threshold of -100 in the last two checks.
TEST(CtcKeywordSpotter, DegenerateInputs) {
    const CtcLogProbs one{{-0.5F, -1.5F, -2.0F}};
    const struct {
        const char* name;
        CtcLogProbs lp;
        std::vector<int64_t> tokens;
        int64_t lo, hi;
        CtcKeywordSpotter::KeywordMatch best;
    } cases[] = {
        {"one frame, one token", one, {1}, 0, 1, {-1.5F, 0, 1}},
        {"longer than the window", one, {1, 1}, 0, 1, {-kInf, 0, 0}},
        {"empty window", one, {1}, 1, 1, {-kInf, 1, 1}},
        {"negative window start", one, {0}, -3, 1, {-0.5F, 0, 1}},
        {"only wildcards", one, {-1}, 0, 1, {0.0F, 0, 1}},
        {"token outside the vocabulary", one, {7}, 0, 1, {-std::numeric_limits<float>::max(), 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CtcKeywordSpotter::bestKeywordMatch(c.lp, c.tokens, c.lo, c.hi), c.best);
    }
    EXPECT_TRUE(
        CtcKeywordSpotter::findKeywordMatches(one, std::vector<int64_t>{1, 1}, true, -100.0F).empty());
    EXPECT_TRUE(CtcKeywordSpotter::findKeywordMatches(one, std::vector<int64_t>{7}, true, -100.0F).empty());
}

TEST(CtcKeywordSpotter, DetectionThresholdsAndSkippedTerms) {
    // Token 1 has log-probability -14.9 in the only frame that fits; tokens 2 and 3 are certain.
    CtcLogProbs lp(6, std::vector<float>{-30.0F, -30.0F, -30.0F, -30.0F, 0.0F});
    // The five-token case fits these six frames in just one useful way: tokens 1, 2 and 3 at
    // frames 1, 2 and 3, the wildcard at 4 and token 4 at frame 5.
    lp[1][1] = -14.9F;
    lp[2][2] = 0.0F;
    lp[3][3] = 0.0F;
    const auto term = [](std::string text, std::vector<int64_t> ids) {
        return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::nullopt,
                                    std::move(ids));
    };
    // The short text is refused although its token is certain, so the score is not what stops it.
    // An empty CTC list likewise skips the term, whereas leaving that list out falls back to the
    // other ids.
    const struct {
        const char* name;
        CustomVocabularyTerm term;
        std::optional<float> minScore;
        bool detected;
    } cases[] = {
        {"-14.9 passes the default bar", term("Aaron", {1}), std::nullopt, true},
        {"a stricter minimum score", term("Aaron", {1}), -10.0F, false},
        // (-14.9 + 0 x 4) / 5 = -2.98 against -10 - 2 = -12.
        {"five tokens lower the bar by two", term("Aaron", {1, 2, 3, -1, 4}), -10.0F, true},
        {"too short a text", term("Ab", {2}), std::nullopt, false},
        {"present but empty CTC ids", CustomVocabularyTerm("Bravo", std::nullopt, std::nullopt, {{2}}, {{}}),
         std::nullopt, false},
        {"caller's ids when no CTC ids", CustomVocabularyTerm("Bravo", std::nullopt, std::nullopt, {{2}}),
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = CtcKeywordSpotter::spotKeywordsFromLogProbs(
            lp, 0.08, CustomVocabularyContext({c.term}), c.minScore);
        EXPECT_EQ(result.detections.size(), c.detected ? 1U : 0U);
        EXPECT_EQ(result.totalFrames, 6);
    }
    const auto empty = CtcKeywordSpotter::spotKeywordsFromLogProbs({}, 0.08, CustomVocabularyContext({}), {});
    // Without frames the duration passed in is not handed back; the result reports 0.
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
}

TEST(CtcKeywordSpotter, LogSoftmaxWithTemperatureAndBlankBias) {
    const CtcLogProbs raw{{1.0F, 2.0F, 3.0F}, {}};
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0F, 0.0F);
    // numpy: x - logsumexp(x)
    EXPECT_NEAR(plain[0][0], -2.4076059F, 1e-6F);
    EXPECT_NEAR(plain[0][2], -0.4076059F, 1e-6F);
    EXPECT_TRUE(plain[1].empty());
    // The temperature divides the values before normalising and the bias is subtracted afterwards,
    // so it moves the blank alone: -0.68 becomes -1.18 while entry 0 keeps its -1.68.
    const auto tuned = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 2.0F, 0.5F);
    // [0.5, 1, 1.5] - logsumexp, then the bias off the blank.
    EXPECT_NEAR(tuned[0][0], -1.6802696F, 1e-6F);
    EXPECT_NEAR(tuned[0][2], -0.6802696F - 0.5F, 1e-6F);
}

class CtcFixture : public ::testing::Test {
protected:
    static CtcModels models(bool rank4 = false) {
        static TemporaryFolder folder;
        const auto path = folder.path() / (rank4 ? "rank4" : "rank3") / "parakeet-ctc-110m-coreml";
        // The folder is static, so later tests find the files written by the first one. An
        // existing path counts as complete and is not written again.
        if (!std::filesystem::exists(path)) testing::writeCtcFixtureModels(path, rank4);
        return CtcModels::loadDirect(path, CtcModelVariant::ctc110m);
    }
    // The second term is a decoy. Its tokens 4 and 3 both sound in the tone test, but 3 comes
    // first there, and frames must increase from token to token, so it must not be detected.
    static CustomVocabularyContext zorvak() {
        return CustomVocabularyContext({CustomVocabularyTerm("Zorvak", std::nullopt, std::nullopt,
                                                             std::nullopt, std::vector<int64_t>{1, 2}),
                                        CustomVocabularyTerm("Onkel", std::nullopt, std::nullopt,
                                                             std::nullopt, std::vector<int64_t>{4, 3})});
    }
};

TEST_F(CtcFixture, SpotsAToneKeywordAtItsTime) {
    for (const bool rank4 : {false, true}) {
        SCOPED_TRACE(rank4);
        const CtcKeywordSpotter spotter(models(rank4), testing::kCtcFixtureBlankId);
        std::vector<int64_t> starts;
        const auto audio = testing::tdtFixtureToneAudio({2, 0, 1, 3}, &starts); // kel zor vak on
        const auto result = spotter.spotKeywordsWithLogProbs(audio, zorvak(), std::nullopt);
        ASSERT_EQ(result.detections.size(), 1U);
        const auto& found = result.detections.front();
        EXPECT_EQ(found.term.text, "Zorvak");
        EXPECT_GT(found.score, -0.5F);
        EXPECT_EQ(found.startFrame, starts[1]);
        // A token takes a single frame, so the match ends one frame after the last tone begins,
        // not where that tone stops.
        EXPECT_EQ(found.endFrame, starts[2] + 1);
        EXPECT_NEAR(found.startTime, 0.08 * static_cast<double>(starts[1]), 0.08);
        EXPECT_EQ(result.totalFrames, std::ssize(result.logProbs));
    }
}

TEST_F(CtcFixture, WindowCutsFramesBeyondTheAudio) {
    const CtcKeywordSpotter spotter(models(), testing::kCtcFixtureBlankId);
    // The counts equal samples x 188 / 240000 rounded up: 120000 gives exactly 94, while 1280
    // gives about 1.003 and hence 2. The frame duration follows from the cut count, so those 1280
    // samples report 0.04 s per frame.
    const struct {
        int64_t samples;
        int64_t frames;
    } cases[] = {{240000, 188}, {239999, 188}, {120000, 94}, {1, 1}, {1280, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> silence(static_cast<std::size_t>(c.samples), 0.0F);
        const auto result = spotter.computeWindowLogProbs(silence);
        EXPECT_EQ(result.totalFrames, c.frames);
        EXPECT_EQ(result.audioSamplesUsed, c.samples);
        EXPECT_DOUBLE_EQ(result.frameDuration,
                         static_cast<double>(c.samples) / static_cast<double>(c.frames) / 16000.0);
        // Silence is blank.
        EXPECT_GT(result.logProbs.front()[5], -1e-3F);
    }
    EXPECT_TRUE(spotter.spotKeywordsWithLogProbs({}, zorvak(), {}).logProbs.empty());
}

TEST_F(CtcFixture, LongAudioGoesInOverlappingWindowsAndKeepsTheKeyword) {
    const CtcKeywordSpotter spotter(models(), testing::kCtcFixtureBlankId);
    // 14 s of silence, then the keyword: it lies across the first window's end.
    std::vector<float> audio(224000, 0.0F);
    const auto keyword = testing::tdtFixtureToneAudio({0, 1});
    audio.insert(audio.end(), keyword.begin(), keyword.end());
    const auto windowed = spotter.computeLogProbs(audio);
    EXPECT_EQ(windowed.audioSamplesUsed, std::ssize(audio));
    // Two windows: 188 frames, then the second window's frames past the 25 overlapping ones.
    const auto second = spotter.computeWindowLogProbs(std::span(audio).subspan(208000));
    // The 32000 shared samples make 25 frames of 1280, which are averaged and so counted once.
    EXPECT_EQ(windowed.totalFrames, 188 + second.totalFrames - 25);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, zorvak(), std::nullopt);
    ASSERT_EQ(result.detections.size(), 1U);
    // The tolerance is two frames of 0.08 s.
    EXPECT_NEAR(result.detections[0].startTime, 14.4, 0.16);
}

} // namespace
} // namespace corvandeli
