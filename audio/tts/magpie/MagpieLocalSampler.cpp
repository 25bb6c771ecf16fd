/*
 * Draws one code per codebook for a single audio frame. sampleCodes projects the decoder vector
 * into the first row, then for each codebook runs one transformer step, mixes in guidance, masks
 * special codes and lets sampleTopK choose. The embedding of the chosen code becomes the next row,
 * so codebooks must run in order. The generator is the caller's and advances with each draw.
 */
#include "audio/tts/magpie/MagpieLocalSampler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

#include "audio/tts/magpie/MagpieConstants.hpp"
#include "platform/dsp/Activations.hpp"

namespace corvandeli {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

} // namespace

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer lt,
                                       std::vector<std::vector<float>> audioEmbeddings)
    : lt_(std::move(lt)), audioEmbeddings_(std::move(audioEmbeddings)) {}

// Needs 1 <= k <= count, since the heap is seeded with the first k values and its root is read.
// Equal values count separately: for {1, 4, 4, 2} and k = 2 the heap goes from {1, 4} to {4, 4},
// giving 4.
float MagpieLocalSampler::topKThreshold(std::span<const float> logits, int64_t k) {
    // A min-heap of the k largest values seen so far; its root is the k-th largest.
    std::priority_queue<float, std::vector<float>, std::greater<>> heap(
        std::greater<>{}, std::vector<float>(logits.begin(), logits.begin() + k));
    for (std::size_t i = static_cast<std::size_t>(k); i < logits.size(); ++i) {
        if (logits[i] > heap.top()) {
            heap.pop();
            heap.push(logits[i]);
        }
    }
    return heap.top();
}

int64_t MagpieLocalSampler::sampleTopK(std::vector<float> logits, int64_t k, MagpieSamplerRng& rng,
                                       float temperature) {
    const auto n = std::ssize(logits);
    // Masking and scaling overwrite `logits`, and the fallback at the end needs the values as they
    // came in.
    const std::vector<float> original = logits;
    if (k > 0 && k < n) {
        const float threshold = topKThreshold(logits, k);
        // Values above the threshold number at most k - 1, which leaves room for at least one tie.
        // For {1, 4, 4, 2} and k = 1, none is greater, so index 1 is kept and index 2 masked.
        const auto greater =
            std::count_if(logits.begin(), logits.end(), [&](float v) { return v > threshold; });
        int64_t tiesKept = 0;
        for (auto& value : logits) {
            if (value > threshold) continue;
            if (value == threshold && tiesKept < k - greater) {
                ++tiesKept;
                continue;
            }
            value = kNegativeInfinity;
        }
    }
    // The floor prevents division by zero, and a negative temperature cannot reverse the order.
    const float tau = std::max(temperature, 1e-8f);
    for (auto& value : logits) value /= tau;
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow even when a
    // tiny temperature blows the logits up.
    float m = kNegativeInfinity;
    for (const float value : logits) m = std::max(m, value);
    float sum = 0;
    for (auto& value : logits) {
        value = std::exp(value - m);
        sum += value;
    }
    // A NaN logit, or all logits at minus infinity (where value - m is NaN), makes the sum NaN and
    // fails this test.
    if (sum > 0 && std::isfinite(sum)) {
        const float inverse = 1.0f / sum;
        for (auto& value : logits) value *= inverse;
        return rng.sample(logits);
    }
    return n <= 1 ? 0 : platform::dsp::argMax(original);
}

std::vector<int32_t> MagpieLocalSampler::sampleCodes(std::span<const float> conditional,
                                                     std::optional<std::span<const float>> unconditional,
                                                     bool forbidEnd, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    // At a scale of 1 the mix reduces to the conditional logits, so the second sequence is not run
    // at all.
    const bool guided = unconditional.has_value() && options.cfgScale != 1.0f;
    const float g = options.cfgScale;

    // Each sequence's rows are run once: a codebook adds one row and attends to the keys and values
    // of the rows before it.
    struct Sequence {
        std::vector<float> next;
        std::vector<float> keys;
        std::vector<float> values;
    };
    Sequence conditionalSequence{lt_.projectInput(conditional), {}, {}};
    Sequence unconditionalSequence;
    if (guided) unconditionalSequence.next = lt_.projectInput(*unconditional);

    std::vector<int32_t> masked;
    if (forbidEnd) masked.push_back(MagpieConstants::audioEosId);
    masked.insert(masked.end(), MagpieConstants::forbiddenAudioTokenIds.begin(),
                  MagpieConstants::forbiddenAudioTokenIds.end());

    std::vector<int32_t> codes;
    codes.reserve(static_cast<std::size_t>(w.numCodebooks));
    for (int64_t c = 0; c < w.numCodebooks; ++c) {
        const auto lastRow = [&](Sequence& sequence) {
            const auto out = lt_.step(sequence.next, c, sequence.keys, sequence.values);
            return lt_.codebookLogits(out, c);
        };
        auto logits = lastRow(conditionalSequence);
        if (guided) {
            const auto u = lastRow(unconditionalSequence);
            // With g = 2.5, a conditional logit of 2 and an unconditional one of 1 give 5 - 1.5 =
            // 3.5.
            for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = g * logits[i] + (1.0f - g) * u[i];
        }
        // Masking follows the mix because minus infinity entering it with a negative factor would
        // turn into plus infinity or NaN.
        for (const int32_t id : masked) {
            if (id < std::ssize(logits)) logits[static_cast<std::size_t>(id)] = kNegativeInfinity;
        }
        const auto code =
            static_cast<int32_t>(sampleTopK(std::move(logits), options.topK, rng, options.temperature));
        codes.push_back(code);

        // Row `code` of the table: with dModel 16, code 3 covers elements 48 to 63.
        const auto& table = audioEmbeddings_.at(static_cast<std::size_t>(c));
        const auto embedding = std::span<const float>(table).subspan(static_cast<std::size_t>(code) *
                                                                         static_cast<std::size_t>(w.dModel),
                                                                     static_cast<std::size_t>(w.dModel));
        conditionalSequence.next = lt_.projectInput(embedding);
        // Both sequences continue with the same drawn code; they differ only in their first row
        // and the keys and values that follow from it.
        if (guided) unconditionalSequence.next = conditionalSequence.next;
    }
    return codes;
}

} // namespace corvandeli
