#pragma once

// Table rows for operation tests (header-only; include from GoogleTest programs only). A row is a
// few statements of program text, its inputs, and the expected outputs computed by the test.

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace platform::ml::testing {

struct Expected {
    DType type = DType::fp32;
    Shape shape{};
    std::vector<double> values{};
};

struct OpCase {
    std::string name;
    std::vector<std::string> params;     // function parameters, e.g. "tensor<fp32, [2]> x"
    std::vector<std::string> statements; // program statements
    std::vector<Tensor> inputs;
    std::vector<std::string> outputs; // returned names
    std::vector<Expected> expected;
    double tolerance = 0.0; // absolute; 0 = exact
    std::string opset = "ios17";
};

inline void expectOpCase(const OpCase& c) {
    SCOPED_TRACE(c.name);
    std::vector<Tensor> outs;
    try {
        outs = runProgram(programText(c.opset, c.params, c.statements, c.outputs), c.inputs);
    } catch (const MLModelError& e) {
        ADD_FAILURE() << e.description();
        return;
    }
    ASSERT_EQ(outs.size(), c.expected.size());
    for (std::size_t i = 0; i < outs.size(); ++i) {
        const auto& e = c.expected[i];
        EXPECT_EQ(outs[i].dtype(), e.type) << "output " << i;
        EXPECT_EQ(outs[i].shape(), e.shape) << "output " << i;
        const auto got = valuesOf(outs[i]);
        ASSERT_EQ(got.size(), e.values.size()) << "output " << i;
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (std::isnan(e.values[k])) {
                EXPECT_TRUE(std::isnan(got[k])) << "output " << i << " element " << k;
            } else if (c.tolerance == 0.0 || std::isinf(e.values[k])) {
                EXPECT_EQ(got[k], e.values[k]) << "output " << i << " element " << k;
            } else {
                EXPECT_NEAR(got[k], e.values[k], c.tolerance) << "output " << i << " element " << k;
            }
        }
    }
}

// The description of the error a program raises at load or run time ("" when none).
inline std::string programError(const std::string& text, std::vector<Tensor> inputs = {}) {
    try {
        (void)runProgram(text, std::move(inputs));
    } catch (const MLModelError& e) {
        return e.description();
    }
    return {};
}

// A program that must fail: its statements, the value it returns and the error's description.
struct ErrorCase {
    const char* name;
    std::vector<std::string> statements;
    std::string output;
    std::string text;
};

} // namespace platform::ml::testing
