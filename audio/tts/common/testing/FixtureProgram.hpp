#pragma once

// Terse program text for the synthesizers' fixture models, on top of ModelBuilder:
//
//   FixtureProgram p{b};
//   p.op("fp32", {1, 4}, "y", "mul(x = x, y = " + p.fp32(0.5) + ")");

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {

struct FixtureProgram {
    platform::ml::testing::ModelBuilder& b;

    // "tensor<dtype, shape> name = call[name = "name"];"
    void op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
            const std::string& call);
    // An int32 tensor literal of `values`.
    [[nodiscard]] std::string ints(const std::vector<int64_t>& values) const;
    // An fp32 scalar literal (exact, in hexadecimal).
    [[nodiscard]] std::string fp32(double value) const;
    // `x` cast to `to` ("fp16", "fp32", "int32") as `name`.
    void cast(const std::string& to, const std::vector<int64_t>& shape, const std::string& name,
              const std::string& x);
};

} // namespace corvandeli::testing
