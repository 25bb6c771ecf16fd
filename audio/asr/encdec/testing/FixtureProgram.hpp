#pragma once

// Terse program text for the recognizers' fixture models, on top of ModelBuilder.

#include "platform/ml/testing/ModelBuilder.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvandeli::testing::detail {

class FixtureProgram {
public:
    explicit FixtureProgram(platform::ml::testing::ModelBuilder& builder) : b_(builder) {}

    // "tensor<dtype, [shape]> name = call[name = "name"];"; a negative size is written "?".
    void op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
            const std::string& call);
    [[nodiscard]] std::string ints(const std::vector<int64_t>& values) const;
    [[nodiscard]] std::string int32(int64_t value) const;
    [[nodiscard]] std::string fp32(double value) const;
    [[nodiscard]] std::string fp16(double value) const;
    [[nodiscard]] std::string boolean(bool value) const;

private:
    platform::ml::testing::ModelBuilder& b_;
};

// The mel bands in which a tone of `hz` has weight in `filterbank` (row-major rows of `bins`
// weights, bins `binHz` apart): the bands of the bin nearest the tone.
[[nodiscard]] std::vector<int64_t> bandsOfTone(std::span<const float> filterbank, int64_t bins, double binHz,
                                               double hz);

} // namespace corvandeli::testing::detail
