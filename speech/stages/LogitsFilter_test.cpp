/*
 * Checks the logits filters on a tiny vocabulary by comparing the exact list of entries set to
 * negative infinity. Filters write in place, so the cases build fresh logits, run one filter and
 * read the same array back through `forbidden`. Most of them use logits that favour text, which
 * isolates the pairing and ordering rules from the probability rule; that rule then gets its own
 * cases with hand-picked distributions.
 */
#include "speech/stages/LogitsFilter.hpp"

#include "platform/ml/Float16.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// A 16-entry vocabulary: text 0-7, end 8, no-timestamps 9, timestamps 10-15.
const SpecialTokens kTokens{.endToken = 8,
                            .englishToken = 3,
                            .noSpeechToken = 4,
                            .noTimestampsToken = 9,
                            .specialTokenBegin = 8,
                            .startOfPreviousToken = 4,
                            .startOfTranscriptToken = 5,
                            .timeTokenBegin = 10,
                            .transcribeToken = 6,
                            .translateToken = 7,
                            .whitespaceToken = 2};

// Gives the values the [1, 1, V] float16 layout that the filters index into; position i of the
// list becomes token i.
MLMultiArray makeLogits(const std::vector<float>& values) {
    MLMultiArray logits({1, 1, static_cast<int64_t>(values.size())}, MLMultiArrayDataType::float16);
    for (size_t i = 0; i < values.size(); ++i) logits.setValueAt(static_cast<int64_t>(i), values[i]);
    return logits;
}

// Text token 0 dominates, so the timestamp-probability rule stays quiet.
MLMultiArray textLeaning() {
    // Token 0 weighs e^5, about 148, against 6 for the six timestamps at e^0 each. Once a filter
    // forbids token 0 this no longer holds, and the timestamps can win.
    std::vector<float> values(16, 0.0f);
    values[0] = 5.0f;
    return makeLogits(values);
}

// Reads raw 16-bit patterns, so it needs packed float16 data. The indexes come out in ascending
// order, which lets the tests compare them directly with sorted lists.
std::vector<int64_t> forbidden(const MLMultiArray& logits) {
    const auto* bits = static_cast<const uint16_t*>(logits.dataPointer());
    std::vector<int64_t> indexes;
    for (int64_t i = 0; i < logits.count(); ++i) {
        if (bits[i] == 0xFC00) indexes.push_back(i);
    }
    return indexes;
}

TEST(LogitsFilter, SuppressBlankActsOnlyAtTheFirstSampledPosition) {
    const SuppressBlankFilter filter(kTokens, 3);
    // Lengths 3, 4 and 2 stand for at, after and before sampleBegin 3. Only the first forbids
    // whitespace (2) and end (8).
    const struct {
        std::vector<int64_t> tokens;
        std::vector<int64_t> forbidden;
    } cases[] = {{{5, 3, 6}, {2, 8}}, {{5, 3, 6, 1}, {}}, {{5, 3}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens.size());
        const auto logits = textLeaning();
        const auto result = filter.filterLogits(logits, c.tokens);
        // Proves that the result is the caller's own storage and not a filtered copy; the next
        // check reads `logits` for the same reason.
        EXPECT_TRUE(result.sharesStorageWith(logits));
        EXPECT_EQ(forbidden(logits), c.forbidden);
    }
}

TEST(LogitsFilter, SuppressTokensForbidsItsListAtEveryStep) {
    const SuppressTokensFilter filter({1, 4, 7});
    // An empty sequence and a longer one containing a suppressed token (1) must give the same
    // result, since the filter does not look at the tokens.
    for (const std::vector<int64_t>& tokens : {std::vector<int64_t>{}, std::vector<int64_t>{5, 1, 2, 3}}) {
        const auto logits = textLeaning();
        (void)filter.filterLogits(logits, tokens);
        EXPECT_EQ(forbidden(logits), (std::vector<int64_t>{1, 4, 7}));
        EXPECT_EQ(logits.value({0, 0, 0}), 5.0); // untouched entries keep their exact value
    }
}

TEST(LogitsFilter, LanguageFilterLeavesOnlyLanguageTokens) {
    const LanguageLogitsFilter filter({3, 4}, 16, 1);
    // 16 entries minus the two language tokens 3 and 4.
    EXPECT_EQ(filter.nonLanguageTokenIndexes().size(), 14u);
    // No tokens against sampleBegin 1: the sequence is too short, so nothing may be written.
    const auto before = textLeaning();
    (void)filter.filterLogits(before, std::vector<int64_t>{});
    EXPECT_TRUE(forbidden(before).empty());
    // One token reaches sampleBegin, so the full complement is forbidden. A new array is needed
    // because the filter changes its argument.
    const auto after = textLeaning();
    (void)filter.filterLogits(after, std::vector<int64_t>{5});
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < 16; ++i) {
        if (i != 3 && i != 4) expected.push_back(i);
    }
    EXPECT_EQ(forbidden(after), expected);
}

TEST(LogitsFilter, TimestampRules) {
    // Includes 9 because the no-timestamps token is forbidden whenever the timestamp rules apply
    // at all.
    const std::vector<int64_t> allTimestamps{9, 10, 11, 12, 13, 14, 15};
    // The prompt is the first `sampleBegin` tokens, or for multilingual cases everything up to the
    // task token if that is longer. In "multilingual translate", token 7 at position 1 makes
    // sampling start at 2, so {1, 11} is judged as text and one timestamp. That forbids 0-7 and
    // 10; timestamps 11-15 then outweigh the end token, which adds 8.
    const struct {
        const char* name;
        bool multilingual;
        int64_t sampleBegin;
        std::vector<int64_t> tokens;
        std::vector<int64_t> forbidden;
    } cases[] = {
        {"first sampled position", false, 1, {5}, {9}},
        {"still in the prompt", false, 2, {5}, {}},
        {"two timestamps end", false, 1, {5, 10, 12}, allTimestamps},
        // With text forbidden the timestamps win, which forbids the end token too.
        {"text then one timestamp", false, 1, {5, 10, 1, 12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"text after a timestamp", false, 1, {5, 10, 1, 12, 2}, {9, 10, 11, 12}},
        {"a lone sampled timestamp", false, 1, {5, 11}, allTimestamps},
        {"multilingual without task", true, 1, {5, 3, 4}, {}},
        {"multilingual after the task", true, 1, {5, 3, 6}, {9}},
        {"multilingual never before sampleBegin", true, 4, {5, 3, 6}, {}},
        {"multilingual translate", true, 1, {5, 7, 1, 11}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The initial timestamp limit is left empty, so these cases say nothing about it.
        const TimestampRulesFilter filter(kTokens, c.sampleBegin, std::nullopt, c.multilingual);
        const auto logits = textLeaning();
        (void)filter.filterLogits(logits, c.tokens);
        EXPECT_EQ(forbidden(logits), c.forbidden);
    }
}

TEST(LogitsFilter, TimestampsWinOnlyWhenStrictlyMoreProbable) {
    // A logit of -inf gets probability zero, which leaves just the chosen entries in the
    // comparison.
    const float inf = std::numeric_limits<float>::infinity();
    // Timestamps start at index 10. "equal" compares 1/2 with 1/2 and must fail the strict test;
    // "two timestamps" compares 2/3 with 1/3. "uniform" has six timestamps at 1/16 each against a
    // best text token of 1/16, while in "text leaning" a weight of about 148 beats a sum of 6.
    const struct {
        const char* name;
        std::vector<float> values;
        bool above;
    } cases[] = {
        // One timestamp as likely as the best text token: equal, so text stays allowed.
        {"equal", {1, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, 1}, false},
        {"two timestamps", {1, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, 1, 1}, true},
        {"uniform", std::vector<float>(16, 0.0f), true},
        {"text leaning", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
                      makeLogits(c.values), 10),
                  c.above);
    }
    // The same rule through filterLogits: the one-token prompt has just ended, so 9 is forbidden
    // first, and the winning timestamps then forbid the whole range below 10.
    const TimestampRulesFilter filter(kTokens, 1, std::nullopt, false);
    const auto uniform = makeLogits(std::vector<float>(16, 0.0f));
    (void)filter.filterLogits(uniform, std::vector<int64_t>{5});
    EXPECT_EQ(forbidden(uniform), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(LogitsFilter, ProbabilityTestAnswersFalseWhenItCannotRun) {
    // Float32 data must be refused before its memory is read as half-precision values.
    MLMultiArray single({1, 1, 4}, MLMultiArrayDataType::float32);
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(single, 2));
    // With four entries, a timestamp start of 4 leaves no timestamps and a start of 0 leaves no
    // text. Either way one side of the comparison is empty, and the answer must be false.
    const auto logits = makeLogits({0, 0, 0, 0});
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, 4));
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, 0));
}

} // namespace
} // namespace velonskrit
