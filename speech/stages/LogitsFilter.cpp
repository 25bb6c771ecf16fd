/*
 * Turns the tokens decoded so far into writes on the current step's logits. Constructors
 * precompute index lists where the forbidden set is fixed, so a step only has to decide whether to
 * apply the list. TimestampRulesFilter works its ranges out from the sampled part of the sequence
 * instead, then compares the probability left on timestamps with the best remaining text token.
 * That comparison sees the earlier writes, so the order inside its filterLogits matters. The
 * log-softmax scratch buffer is the one piece of state that outlives a call, and it belongs to the
 * thread, not to a filter.
 */
#include "speech/stages/LogitsFilter.hpp"

#include "speech/core/Logging.hpp"
#include "speech/core/MLModelHelpers.hpp"

#include "platform/dsp/Activations.hpp"
#include "platform/dsp/Half.hpp"
#include "platform/ml/Float16.hpp"

#include <algorithm>
#include <exception>

namespace velonskrit {

namespace {

using platform::ml::MLMultiArray;
using quorincore::Logging;

// The tests look for this exact bit pattern in the raw entries, so another fill value would have
// to be changed there too.
const platform::ml::Float16 kNegativeInfinity = platform::ml::Float16::fromBits(0xFC00);

// Writes -inf over [lower, upper) of the last dimension, clamped to the vocabulary.
void forbidRange(const MLMultiArray& logits, int64_t lower, int64_t upper) {
    // An array without dimensions gets size 0, which collapses both bounds to an empty range.
    const int64_t size = logits.shape().empty() ? 0 : logits.shape().back();
    lower = std::clamp<int64_t>(lower, 0, size);
    // Clamping from the already clamped `lower` keeps the bounds of std::clamp in order and turns
    // an inverted range into an empty one. With 16 entries, [10, 99) becomes [10, 16) and [12, 10)
    // becomes [12, 12).
    upper = std::clamp<int64_t>(upper, lower, size);
    quorincore::fillRange(logits, lower, upper, kNegativeInfinity);
}

// Builds full three-part indexes for [1, 1, V] logits: the first two dimensions have only position
// 0, so token 7 becomes {0, 0, 7}. Order and duplicates are kept.
MultiIndexes lastDimensionIndexes(std::span<const int64_t> tokens) {
    MultiIndexes indexes;
    indexes.reserve(tokens.size());
    for (const int64_t token : tokens) indexes.push_back({0, 0, token});
    return indexes;
}

} // namespace

// The index list is built from the member, not from the parameter, which has been moved from by
// then. This relies on `suppressTokens_` being declared before `suppressTokenIndexes_`.
SuppressTokensFilter::SuppressTokensFilter(std::vector<int64_t> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)),
      suppressTokenIndexes_(lastDimensionIndexes(suppressTokens_)) {}

// The sequence is ignored, so the same list applies at the first step and at later ones.
MLMultiArray SuppressTokensFilter::filterLogits(const MLMultiArray& logits, std::span<const int64_t>) const {
    quorincore::fill(logits, suppressTokenIndexes_, kNegativeInfinity);
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, int64_t sampleBegin)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin), suppressTokenIndexes_{{0, 0, specialTokens.whitespaceToken},
                                                       {0, 0, specialTokens.endToken}} {}

MLMultiArray SuppressBlankFilter::filterLogits(const MLMultiArray& logits,
                                               std::span<const int64_t> tokens) const {
    // Equality, not >=: the rule holds for the single step that picks the first sampled token.
    // With sampleBegin 3 it acts on 3 tokens and leaves the logits alone for 2 or 4.
    if (std::ssize(tokens) == sampleBegin_)
        quorincore::fill(logits, suppressTokenIndexes_, kNegativeInfinity);
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, int64_t sampleBegin,
                                           std::optional<int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex), isModelMultilingual_(isModelMultilingual) {}

// Finds where the prompt ends. A multilingual prompt has its task token at a varying place, so the
// position after that token is used, but never one before the configured `sampleBegin_`. For {5,
// 3, 6} with transcribe token 6 and `sampleBegin_` 1, the match at p = 2 gives 3.
std::optional<int64_t> TimestampRulesFilter::sampleBegin(std::span<const int64_t> tokens) const {
    if (!isModelMultilingual_) return sampleBegin_;
    // Limits the search for short sequences too, so an empty one runs no iteration and ends in
    // nullopt.
    const int64_t look = std::min<int64_t>(3, std::ssize(tokens));
    for (int64_t p = 0; p < look; ++p) {
        const int64_t token = tokens[static_cast<size_t>(p)];
        if (token == specialTokens_.transcribeToken || token == specialTokens_.translateToken) {
            return std::max(p + 1, sampleBegin_);
        }
    }
    return std::nullopt;
}

MLMultiArray TimestampRulesFilter::filterLogits(const MLMultiArray& logits,
                                                std::span<const int64_t> tokens) const {
    const auto begin = sampleBegin(tokens);
    const int64_t n = std::ssize(tokens);
    // Without a known start, or while the prompt is still incomplete, no timestamp rule applies
    // and the logits stay unchanged.
    if (!begin || n < *begin) return logits;
    const int64_t timeBegin = specialTokens_.timeTokenBegin;
    // Done before looking at sampled tokens, so it already holds for the first sampled position.
    quorincore::fill(logits, MultiIndexes{{0, 0, specialTokens_.noTimestampsToken}}, kNegativeInfinity);

    if (n > *begin) {
        const auto sampled = tokens.subspan(static_cast<size_t>(*begin));
        const bool lastWasTimestamp = sampled.back() >= timeBegin;
        // A lone sampled token counts as following a timestamp. A single opening timestamp is
        // therefore treated like a finished pair, and text or the end must come next.
        const bool penultimateWasTimestamp = sampled.size() == 1 || sampled[sampled.size() - 2] >= timeBegin;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) {
                forbidRange(logits, timeBegin, logits.count());
            } else {
                // Text followed by one timestamp: ordinary text is forbidden so that the pair can
                // be completed. The upper bound is exclusive, so this write leaves the end token
                // itself available.
                forbidRange(logits, 0, specialTokens_.endToken);
            }
        }
        // Searches backwards for the most recent timestamp, which may lie several text tokens
        // back; it sets the lower limit for new ones.
        const auto lastTimestamp =
            std::find_if(sampled.rbegin(), sampled.rend(), [&](int64_t token) { return token >= timeBegin; });
        if (lastTimestamp != sampled.rend()) {
            // A timestamp right after text may be repeated, so its own value stays allowed;
            // otherwise the next one must be larger. With timestamps from 10, sampled {10, 1, 12}
            // gives limit 12 and forbids 10 and 11, while {10, 1, 12, 2} gives 13 and forbids 12
            // as well.
            const int64_t limit =
                lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
            forbidRange(logits, timeBegin, limit);
        }
    }
    // Must come after the range writes: entries already at -inf carry no probability, so only
    // timestamps that are still allowed count towards the sum.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeBegin))
        forbidRange(logits, 0, timeBegin);
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray& logits,
                                                                              int64_t timeTokenBegin) {
    using platform::dsp::Half;
    // The raw pointer is read below as one packed run of Half values, which holds only for
    // contiguous float16 data. The empty case is turned away here as well.
    if (logits.dataType() != platform::ml::MLMultiArrayDataType::float16 || !logits.isContiguous() ||
        logits.count() == 0) {
        Logging::error("Cannot create `logprobsInputDescriptor`");
        return false;
    }
    const std::vector<int64_t> index{0, 0, timeTokenBegin};
    const int64_t offset = quorincore::linearOffset(logits, index);
    const int64_t count = logits.count();
    const std::span<const Half> values(static_cast<const Half*>(logits.dataPointer()),
                                       static_cast<size_t>(count));
    // One buffer per thread, reused across steps: filters are shared and must stay stateless.
    thread_local std::vector<Half> logProbs;
    // Resizing keeps the capacity from earlier steps, so a steady vocabulary size needs no new
    // allocation.
    logProbs.resize(static_cast<size_t>(count));
    // A failed softmax is logged and answered with false, so the caller goes on with text still
    // allowed.
    try {
        platform::dsp::logSoftmax(values, logProbs);
    } catch (const std::exception& error) {
        Logging::error({"TimestampRulesFilter error: ", error.what()}, "");
        return false;
    }
    // `offset` splits the vocabulary into text before it and timestamps from it on. Both parts
    // must be non-empty: this check covers the timestamp side, the next one the text side.
    if (offset < 0 || offset >= count) {
        Logging::error("Cannot create `logSumExpInputDescriptor`");
        return false;
    }
    if (offset == 0) {
        Logging::error("Cannot create `maxTextTokenLogProbInputDescriptor`");
        return false;
    }
    const std::span<const Half> all(logProbs);
    // Log-sum-exp adds the probabilities without leaving log space. For 16 equal logits split at
    // 10, timestamps hold 6/16 against 1/16 for the best text token, so the answer is true.
    const Half timestampLogProb = platform::dsp::logSumExp(all.subspan(static_cast<size_t>(offset)));
    const Half maxTextLogProb = platform::dsp::maximum(all.first(static_cast<size_t>(offset)));
    return timestampLogProb > maxTextLogProb;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<int64_t> allLanguageTokens, int64_t logitsDim,
                                           int64_t sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin) {
    // The max keeps a negative `logitsDim_` from turning into a huge unsigned size; the loop then
    // adds nothing.
    nonLanguageTokenIndexes_.reserve(static_cast<size_t>(std::max<int64_t>(logitsDim_, 0)));
    for (int64_t i = 0; i < logitsDim_; ++i) {
        // Stores the complement of the language set within [0, logitsDim_). Language tokens
        // outside that range have no effect.
        if (!allLanguageTokens_.contains(i)) nonLanguageTokenIndexes_.push_back({0, 0, i});
    }
}

MLMultiArray LanguageLogitsFilter::filterLogits(const MLMultiArray& logits,
                                                std::span<const int64_t> tokens) const {
    // Unlike the blank rule, this stays in force for longer sequences too.
    if (std::ssize(tokens) >= sampleBegin_)
        quorincore::fill(logits, nonLanguageTokenIndexes_, kNegativeInfinity);
    return logits;
}

} // namespace velonskrit
