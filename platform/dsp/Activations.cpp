/*
 * Templates over the element type do the work, widening each entry to float, and the public Half
 * and float overloads forward to them. Softmax and log-softmax first scan the whole input and
 * branch on an infinite result, so only a finite maximum leads to exponentials. Those are taken
 * relative to the maximum, which keeps the largest term at exp(0) = 1. Outputs are written only
 * after these scans, and each entry is read before its own slot is written, which is what lets one
 * buffer be both input and output.
 */
#include "platform/dsp/Activations.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

void requireSameLength(const char* operation, std::size_t input, std::size_t output) {
    if (input != output) {
        throw DspError(DspError::Kind::sizeMismatch, operation,
                       std::to_string(input) + " inputs but " + std::to_string(output) + " outputs");
    }
}

template <typename T>
float maximumOf(std::span<const T> x) noexcept {
    // Any comparison with NaN is false, so NaN entries are passed over, and an empty or all-NaN
    // input returns this starting value.
    float best = kNegativeInfinity;
    for (const T value : x) {
        const auto v = static_cast<float>(value);
        if (v > best) best = v;
    }
    return best;
}

// sum_i exp(x[i] - shift), accumulated in double so that long vocabularies lose no mass.
template <typename T>
double sumOfShiftedExponentials(std::span<const T> x, float shift) noexcept {
    double total = 0.0;
    for (const T value : x) total += std::exp(static_cast<float>(value) - shift);
    return total;
}

// Entries at positive infinity (a half-precision logit past its range) outweigh every finite one
// and share the whole mass; shifting by an infinite maximum would give NaN everywhere instead.
template <typename T>
int64_t countInfinite(std::span<const T> x) noexcept {
    int64_t count = 0;
    for (const T value : x) count += static_cast<float>(value) == kInfinity ? 1 : 0;
    return count;
}

// Factoring out the maximum keeps the exponentials from overflowing. For {0, ln 3} the shifted sum
// is 1/3 + 1 = 4/3, and ln 3 + ln(4/3) = ln 4.
template <typename T>
float logSumExpOf(std::span<const T> x) noexcept {
    const float best = maximumOf(x);
    // A maximum of negative infinity must leave here too: negative infinity minus itself is NaN.
    if (best == kNegativeInfinity || best == kInfinity) return best;
    return best + static_cast<float>(std::log(sumOfShiftedExponentials(x, best)));
}

template <typename T>
void softmaxOf(std::span<const T> x, std::span<float> y) {
    requireSameLength("softmax", x.size(), y.size());
    const float best = maximumOf(x);
    const std::size_t count = x.size();
    if (best == kNegativeInfinity) {
        for (std::size_t i = 0; i < count; ++i) y[i] = 0.0f;
        return;
    }
    if (best == kInfinity) {
        // The maximum is positive infinity, so the count is at least 1 and the division is
        // defined; two such entries get 0.5 each.
        const auto share = static_cast<float>(1.0 / static_cast<double>(countInfinite(x)));
        for (std::size_t i = 0; i < count; ++i) y[i] = static_cast<float>(x[i]) == kInfinity ? share : 0.0f;
        return;
    }
    // For {0, ln 3} the first pass stores 1/3 and 1 with a total of 4/3; multiplying by the
    // inverse, 0.75, gives 0.25 and 0.75.
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const float e = std::exp(static_cast<float>(x[i]) - best);
        y[i] = e;
        total += e;
    }
    const auto inverse = static_cast<float>(1.0 / total);
    for (std::size_t i = 0; i < count; ++i) y[i] *= inverse;
}

template <typename T>
void logSoftmaxOf(std::span<const T> x, std::span<T> y) {
    requireSameLength("logSoftmax", x.size(), y.size());
    // The shift is infinite exactly when the largest entry is, so the branches below can test it
    // in place of the maximum.
    const float shift = logSumExpOf(x);
    const std::size_t count = x.size();
    if (shift == kNegativeInfinity) {
        for (std::size_t i = 0; i < count; ++i) y[i] = static_cast<T>(kNegativeInfinity);
        return;
    }
    if (shift == kInfinity) {
        // The log of an equal share 1/n is -ln n: 0 for a single infinite entry, about -0.693 for
        // two.
        const auto share = static_cast<float>(-std::log(static_cast<double>(countInfinite(x))));
        for (std::size_t i = 0; i < count; ++i)
            y[i] = static_cast<T>(static_cast<float>(x[i]) == kInfinity ? share : kNegativeInfinity);
        return;
    }
    // The shift stays in float even for Half input, so each result is rounded to half once, after
    // the subtraction.
    for (std::size_t i = 0; i < count; ++i) y[i] = static_cast<T>(static_cast<float>(x[i]) - shift);
}

template <typename T>
int64_t argMaxOf(std::span<const T> x) {
    if (x.empty()) throw DspError(DspError::Kind::invalidArgument, "argMax", "empty input");
    int64_t bestIndex = 0;
    float best = kNegativeInfinity;
    const auto count = static_cast<int64_t>(x.size());
    for (int64_t i = 0; i < count; ++i) {
        const auto v = static_cast<float>(x[static_cast<std::size_t>(i)]);
        // The strict comparison keeps the first of equal values and rejects NaN; if nothing
        // exceeds negative infinity, index 0 stands.
        if (v > best) {
            best = v;
            bestIndex = i;
        }
    }
    return bestIndex;
}

} // namespace

void linear(std::span<const Half> x, float alpha, std::span<Half> y) {
    requireSameLength("linear", x.size(), y.size());
    const std::size_t count = x.size();
    for (std::size_t i = 0; i < count; ++i) y[i] = static_cast<Half>(alpha * static_cast<float>(x[i]));
}

void softmax(std::span<const Half> x, std::span<float> y) {
    softmaxOf(x, y);
}
void softmax(std::span<const float> x, std::span<float> y) {
    softmaxOf(x, y);
}

void logSoftmax(std::span<const Half> x, std::span<Half> y) {
    logSoftmaxOf(x, y);
}
void logSoftmax(std::span<const float> x, std::span<float> y) {
    logSoftmaxOf(x, y);
}

Half logSumExp(std::span<const Half> x) {
    return static_cast<Half>(logSumExpOf(x));
}
float logSumExp(std::span<const float> x) {
    return logSumExpOf(x);
}

Half maximum(std::span<const Half> x) {
    return static_cast<Half>(maximumOf(x));
}
float maximum(std::span<const float> x) {
    return maximumOf(x);
}

int64_t argMax(std::span<const Half> x) {
    return argMaxOf(x);
}
int64_t argMax(std::span<const float> x) {
    return argMaxOf(x);
}

// Keeps the first `kept` slots sorted in descending order and inserts each candidate into them,
// which costs at most one pass over the kept entries per input value.
int64_t topK(std::span<const float> x, std::span<float> values, std::span<int64_t> indexes) {
    if (values.size() != indexes.size()) {
        throw DspError(DspError::Kind::sizeMismatch, "topK",
                       std::to_string(values.size()) + " values but " + std::to_string(indexes.size()) +
                           " indexes");
    }
    const auto capacity = static_cast<int64_t>(values.size());
    int64_t kept = 0;
    // Without this return the full-buffer test below would hold at once and read values[-1].
    if (capacity == 0) return 0;
    const auto count = static_cast<int64_t>(x.size());
    for (int64_t i = 0; i < count; ++i) {
        const float v = x[static_cast<std::size_t>(i)];
        // NaN has to be skipped explicitly: while there is room, the full-buffer test does not
        // apply and NaN would be appended.
        if (std::isnan(v)) continue;
        // Only a strictly larger value displaces a kept one, so equal values stay in index order.
        if (kept == capacity && !(v > values[static_cast<std::size_t>(kept - 1)])) continue;
        // Starts at the next free slot, or at the last one when full, whose value is then
        // overwritten. With capacity 3 and 0.4, 0.1, 0.05 kept, another 0.4 moves 0.1 down over
        // 0.05, stops at the equal 0.4 and lands in slot 1.
        int64_t position = kept < capacity ? kept : capacity - 1;
        while (position > 0 && v > values[static_cast<std::size_t>(position - 1)]) {
            values[static_cast<std::size_t>(position)] = values[static_cast<std::size_t>(position - 1)];
            indexes[static_cast<std::size_t>(position)] = indexes[static_cast<std::size_t>(position - 1)];
            --position;
        }
        values[static_cast<std::size_t>(position)] = v;
        indexes[static_cast<std::size_t>(position)] = i;
        if (kept < capacity) ++kept;
    }
    return kept;
}

} // namespace platform::dsp
