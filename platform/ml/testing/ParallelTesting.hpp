#pragma once

// Support for tests that compare results across kernel thread counts (header-only; include from
// GoogleTest programs only).

#include "platform/ml/Parallel.hpp"
#include "platform/ml/Tensor.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::ml::testing {

// Restores the process-wide thread count when a test changes it.
class ThreadCountGuard {
public:
    ThreadCountGuard() : saved_(kernelThreadCount()) {}
    ~ThreadCountGuard() { setKernelThreadCount(saved_); }
    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    int saved_;
};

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

} // namespace platform::ml::testing
