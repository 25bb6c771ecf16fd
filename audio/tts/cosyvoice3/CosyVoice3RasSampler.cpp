/*
 * Picks one token id per call from a row of logits. sample() serves queued ids first; otherwise it
 * turns the logits into probabilities, takes a candidate from nucleus() and counts that candidate
 * in the tail of the history, redrawing if it is too frequent. A call uses zero, one or two random
 * numbers, so a result depends on the calls made before it.
 */
#include "audio/tts/cosyvoice3/CosyVoice3RasSampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

namespace corvandeli {

CosyVoice3RasSampler::CosyVoice3RasSampler(float topP, int64_t topK, int64_t winSize, float tauR,
                                           int64_t vocabSize, std::uint64_t seed)
    : topP_(topP), topK_(topK), winSize_(winSize), tauR_(tauR), vocabSize_(vocabSize),
      rng_(seed == 0 ? 0xdeadbeefULL : seed) {}

void CosyVoice3RasSampler::setReplayQueue(std::vector<int32_t> ids) {
    seedQueue_ = std::move(ids);
    seedIdx_ = 0;
}

int32_t CosyVoice3RasSampler::nucleus(std::span<const float> p) {
    const int64_t n = std::ssize(p);
    const int64_t candidates = std::clamp<int64_t>(topK_, 0, n);
    order_.resize(static_cast<std::size_t>(n));
    std::iota(order_.begin(), order_.end(), 0);
    // Only the top-k can be selected, so only they need sorting.
    std::partial_sort(order_.begin(), order_.begin() + candidates, order_.end(),
                      [&](int32_t a, int32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
    // The entry that crosses topP_ is still taken: with topP_ at 0.8, probabilities of 0.5, 0.2
    // and 0.2 are all selected and the mass ends at 0.9.
    int64_t selected = 0;
    float mass = 0;
    while (selected < candidates && mass < topP_) mass += p[order_[selected++]];
    // Reached when p is empty or when topK_ or topP_ is not positive.
    if (selected == 0) return 0;
    float total = 0;
    for (int64_t i = 0; i < selected; ++i) total += p[order_[i]];
    // Written as a negation so that a NaN total also returns here, without using a random number.
    if (!(total > 0)) return order_[0];
    const float u = rng_.nextUniform();
    float running = 0;
    for (int64_t i = 0; i < selected; ++i) {
        running += p[order_[i]] / total;
        if (running > u) return order_[i];
    }
    // Rounding can leave the running sum just below u; the last selected entry then takes the
    // draw.
    return order_[selected - 1];
}

int32_t CosyVoice3RasSampler::sample(std::span<const float> logits, std::span<const int32_t> decodedTokens) {
    if (seedIdx_ < seedQueue_.size()) return seedQueue_[seedIdx_++];
    if (std::ssize(logits) != vocabSize_)
        throw CosyVoice3Error::invalidShape("sampler expects " + std::to_string(vocabSize_) +
                                            " logits, got " + std::to_string(logits.size()));

    probabilities_.assign(logits.begin(), logits.end());
    auto& p = probabilities_;
    // With the maximum subtracted, the largest exponent is 0 and exp() cannot overflow: logits of
    // 1000 and 999 become 1 and about 0.37.
    const float maximum = *std::max_element(p.begin(), p.end());
    float sum = 0;
    for (float& v : p) {
        v = std::exp(v - maximum);
        sum += v;
    }
    if (sum > 0)
        for (float& v : p) v /= sum;

    const int32_t k = nucleus(p);

    // last() must not be asked for more tokens than exist, as happens early in a run.
    const auto window = std::min<int64_t>(winSize_, std::ssize(decodedTokens));
    const auto recent = decodedTokens.last(static_cast<std::size_t>(window));
    const auto repeats = std::count(recent.begin(), recent.end(), k);
    // The limit uses the full winSize_ even while the history is shorter. With winSize_ 10 and
    // tauR_ 0.1 it is 1, so a single earlier occurrence forces the redraw.
    if (static_cast<float>(repeats) < tauR_ * static_cast<float>(winSize_)) return k;

    // nucleus() only read p, so the redraw covers the ids outside the nucleus too.
    p[static_cast<std::size_t>(k)] = 0;
    float remaining = 0;
    for (const float v : p) remaining += v;
    if (remaining > 0)
        for (float& v : p) v /= remaining;
    const float u = rng_.nextUniform();
    float running = 0;
    for (int64_t id = 0; id < vocabSize_; ++id) {
        running += p[static_cast<std::size_t>(id)];
        if (running > u) return static_cast<int32_t>(id);
    }
    return static_cast<int32_t>(vocabSize_ - 1);
}

} // namespace corvandeli
