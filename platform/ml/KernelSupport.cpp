#include "platform/ml/KernelSupport.hpp"

#include <algorithm>
#include <cstring>

namespace platform::ml {

FloatInput::FloatInput(const Tensor& t) : count_(t.count()) {
    if (t.dtype() == DType::fp32) {
        data_ = t.as<float>();
        return;
    }
    converted_.resize(static_cast<std::size_t>(count_));
    if (t.dtype() == DType::fp16) {
        convertHalfToFloat(std::span(t.as<std::uint16_t>(), converted_.size()), converted_);
    } else {
        for (std::int64_t i = 0; i < count_; ++i)
            converted_[static_cast<std::size_t>(i)] = static_cast<float>(t.number(i));
    }
    data_ = converted_.data();
}

FloatOutput::FloatOutput(DType type, Shape shape) : tensor_(type, std::move(shape)) {
    if (type == DType::fp32) {
        data_ = tensor_.mut<float>();
    } else {
        scratch_.assign(static_cast<std::size_t>(tensor_.count()), 0.0f);
        data_ = scratch_.data();
    }
}

Tensor FloatOutput::finish() {
    if (tensor_.dtype() == DType::fp16) {
        convertFloatToHalf(scratch_, std::span(tensor_.mut<std::uint16_t>(), scratch_.size()));
    } else if (tensor_.dtype() != DType::fp32) {
        for (std::size_t i = 0; i < scratch_.size(); ++i)
            storeNumber(tensor_, static_cast<std::int64_t>(i), scratch_[i]);
    }
    return std::move(tensor_);
}

Tensor floatTensor(DType type, const Shape& shape, std::span<const float> values) {
    FloatOutput out(type, shape);
    std::copy_n(values.data(), std::min<std::int64_t>(out.count(), static_cast<std::int64_t>(values.size())),
                out.data());
    return out.finish();
}

Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b) {
    const std::size_t r = std::max(a.size(), b.size());
    Shape out(r, 1);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
        const std::int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
        if (da != db && da != 1 && db != 1)
            ctx.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::vector<std::int64_t> rowMajorStrides(const Shape& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    for (std::size_t i = shape.size(); i > 1; --i) s[i - 2] = s[i - 1] * shape[i - 1];
    return s;
}

std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
    const auto own = rowMajorStrides(shape);
    std::vector<std::int64_t> s(out.size(), 0);
    const std::size_t lead = out.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) s[lead + i] = shape[i] == 1 ? 0 : own[i];
    return s;
}

AxisSplit splitAt(const Shape& shape, std::int64_t axis) noexcept {
    AxisSplit s;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(shape.size()); ++i) {
        const auto d = shape[static_cast<std::size_t>(i)];
        if (i < axis)
            s.outer *= d;
        else if (i == axis)
            s.size = d;
        else
            s.inner *= d;
    }
    return s;
}

Shape shapeFrom(const OpContext& ctx, const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (const auto d : dims) {
        if (d < 0) ctx.fail("negative size in shape " + shapeText(dims));
        if (d != 0 && n > (std::int64_t{1} << 40) / d) ctx.fail("shape " + shapeText(dims) + " is too large");
        n *= d;
    }
    return Shape(dims.begin(), dims.end());
}

Tensor copyTensor(const Tensor& t) {
    if (t.dtype() == DType::string) return Tensor::strings(t.shape(), t.stringValues());
    Tensor out(t.dtype(), t.shape());
    if (t.byteSize() > 0) std::memcpy(out.mutableBytes(), t.bytes(), static_cast<std::size_t>(t.byteSize()));
    return out;
}

} // namespace platform::ml
