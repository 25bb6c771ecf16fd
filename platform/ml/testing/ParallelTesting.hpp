#pragma once

// Support for tests that compare results across kernel thread counts and product kernels
// (header-only; include from GoogleTest programs only).

#include "platform/ml/Parallel.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/Tensor.hpp"
#include "platform/ml/testing/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml::testing {

// Restores the process-wide thread count when a test changes it. Meanwhile even small streaming
// loops run on every thread (see streamThreads), so the thread counts the test sets all show.
class ThreadCountGuard {
public:
    ThreadCountGuard() : saved_(kernelThreadCount()) { setStreamBytesPerThread(1); }
    ~ThreadCountGuard() {
        setKernelThreadCount(saved_);
        setStreamBytesPerThread(0);
    }
    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    int saved_;
};

// Runs f() once with each matrix-product kernel this processor runs (a trace names it), then
// gives the choice back to the runtime.
template <class F>
void forEachProductKernel(F&& f, bool withBfloat16 = true) {
    struct Restore {
        ~Restore() { useProductKernel(std::nullopt); }
    } restore;
    for (const ProductKernel kernel : supportedProductKernels()) {
        if (kernel == ProductKernel::avx512Bf16 && !withBfloat16) continue;
        SCOPED_TRACE("product kernels " + std::string(toRaw(kernel)));
        useProductKernel(kernel);
        f();
    }
}

// forEachProductKernel for tests whose products never allow bfloat16 operands, so that kernel
// would run them as the fp32 one does.
template <class F>
void forEachFloat32ProductKernel(F&& f) {
    forEachProductKernel(std::forward<F>(f), false);
}

// Irregular values in about [-4, 4], so that rounding differences would show.
inline std::vector<double> wave(std::int64_t count, double phase = 0) {
    std::vector<double> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        v[static_cast<std::size_t>(i)] = 4.0 * std::sin(0.37 * i + 0.01 * i * i + phase);
    return v;
}

// "tensor<fp32, [2, 3]>"
inline std::string typeText(DType type, const Shape& shape) {
    return "tensor<" + std::string(dtypeName(type)) + ", " + shapeText(shape) + ">";
}

// Runs the one-output program `text` with 1 and then 4 kernel threads, expects the same bytes
// from both, and returns the result.
inline Tensor resultForOneAndFourThreads(const std::string& text, const std::vector<Tensor>& inputs) {
    const ThreadCountGuard guard;
    std::vector<Tensor> results;
    for (const int threads : {1, 4}) {
        setKernelThreadCount(threads);
        auto outs = runProgram(text, inputs);
        if (outs.size() != 1) {
            ADD_FAILURE() << "the program gave " << outs.size() << " outputs";
            return {};
        }
        results.push_back(std::move(outs[0]));
    }
    const bool same = results[0].shape() == results[1].shape() &&
                      results[0].byteSize() == results[1].byteSize() &&
                      std::memcmp(results[0].bytes(), results[1].bytes(),
                                  static_cast<std::size_t>(results[0].byteSize())) == 0;
    EXPECT_TRUE(same) << "the results differ between 1 and 4 threads";
    return std::move(results[1]);
}

} // namespace platform::ml::testing
