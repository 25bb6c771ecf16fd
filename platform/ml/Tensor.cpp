#include "platform/ml/Tensor.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned until it is handed out again, so a read through a dropped tensor
// is still caught.
#define SORABENI_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SORABENI_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SORABENI_POISON(p, n) ((void)(p), (void)(n))
#define SORABENI_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform::ml {
namespace {

struct DTypeInfo {
    DType type;
    std::string_view name;
    std::int64_t size;
    int bits;
};

constexpr std::array<DTypeInfo, 20> kTypes{{
    {DType::boolean, "bool", 1, 0},  {DType::string, "string", 0, 0}, {DType::fp16, "fp16", 2, 0},
    {DType::fp32, "fp32", 4, 0},     {DType::fp64, "fp64", 8, 0},     {DType::bf16, "bf16", 2, 0},
    {DType::int4, "int4", 1, 4},     {DType::int8, "int8", 1, 0},     {DType::int16, "int16", 2, 0},
    {DType::int32, "int32", 4, 0},   {DType::int64, "int64", 8, 0},   {DType::uint1, "uint1", 1, 1},
    {DType::uint2, "uint2", 1, 2},   {DType::uint3, "uint3", 1, 3},   {DType::uint4, "uint4", 1, 4},
    {DType::uint6, "uint6", 1, 6},   {DType::uint8, "uint8", 1, 0},   {DType::uint16, "uint16", 2, 0},
    {DType::uint32, "uint32", 4, 0}, {DType::uint64, "uint64", 8, 0},
}};

const DTypeInfo& info(DType t) noexcept {
    return kTypes[static_cast<std::size_t>(t)];
}

template <class I>
I saturateTo(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::lowest())) return std::numeric_limits<I>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// Storage of small tensors, kept in free lists by power-of-two size once freed. A decoder step
// makes hundreds of tensors of a few kilobytes, and the allocator's aligned path (which leaves
// fragments that every later large request stops to merge) costs more than the work on them.
// Larger storage comes from recycledBuffer.
class SmallBlocks {
public:
    static constexpr std::size_t kLimit = std::size_t{1} << 16; // smaller requests are served here

    static SmallBlocks& instance() {
        // Never destroyed: tensors freed during exit still return their storage here.
        static auto* blocks = new SmallBlocks;
        return *blocks;
    }

    std::shared_ptr<void> take(std::size_t bytes) {
        const std::size_t c = classOf(bytes);
        void* block = nullptr;
        {
            const std::scoped_lock lock(mutex_);
            auto& list = free_[c];
            if (!list.empty()) {
                block = list.back();
                list.pop_back();
            }
        }
        if (block)
            SORABENI_UNPOISON(block, classBytes(c));
        else
            block = ::operator new (classBytes(c), std::align_val_t{kAlignment});
        // When the control block cannot be made, the deleter takes the block back.
        return std::shared_ptr<void>(block, Give{c});
    }

private:
    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kMinBits = 6;                 // 64 bytes
    static constexpr std::size_t kClasses = 16 - kMinBits + 1; // 64 B .. 64 KiB
    static constexpr std::size_t kKeptBytesPerClass = std::size_t{1} << 19;

    SmallBlocks() {
        for (std::size_t c = 0; c < kClasses; ++c) free_[c].reserve(kept(c));
    }

    // At least a few of the largest blocks, else up to a fixed amount of memory per size.
    static std::size_t kept(std::size_t c) noexcept {
        return std::max<std::size_t>(8, kKeptBytesPerClass / classBytes(c));
    }

    static std::size_t classOf(std::size_t bytes) noexcept {
        const auto bits = static_cast<std::size_t>(std::bit_width(std::max<std::size_t>(bytes, 1) - 1));
        return bits <= kMinBits ? 0 : bits - kMinBits;
    }
    static std::size_t classBytes(std::size_t c) noexcept { return std::size_t{1} << (c + kMinBits); }

    struct Give {
        std::size_t c;
        void operator()(void* block) const noexcept { instance().give(block, c); }
    };

    void give(void* block, std::size_t c) noexcept {
        {
            const std::scoped_lock lock(mutex_);
            auto& list = free_[c];
            if (list.size() < kept(c)) { // reserved: never allocates
                SORABENI_POISON(block, classBytes(c));
                list.push_back(block);
                return;
            }
        }
        ::operator delete (block, std::align_val_t{kAlignment});
    }

    std::mutex mutex_; // guards free_
    std::array<std::vector<void*>, kClasses> free_;
};

} // namespace

std::optional<DType> dtypeFromName(std::string_view name) noexcept {
    for (const auto& t : kTypes)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view dtypeName(DType type) noexcept {
    return info(type).name;
}
std::int64_t storageSize(DType type) noexcept {
    return info(type).size;
}
int subByteBits(DType type) noexcept {
    return info(type).bits;
}

bool isInteger(DType t) noexcept {
    return t != DType::boolean && t != DType::string && !isFloat(t) && t != DType::bf16;
}

std::int64_t elementCount(std::span<const std::int64_t> shape) noexcept {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
    }
    return s + "]";
}

Tensor::Tensor(DType type, Shape shape) : dtype_(type), shape_(std::move(shape)) {
    std::int64_t n = 1;
    for (const auto d : shape_) {
        if (d < 0 || (d != 0 && n > (std::int64_t{1} << 40) / d))
            throw MLModelError(MLModelError::Kind::parameters,
                               "Tensor shape " + shapeText(shape_) + " is invalid or too large");
        n *= d;
    }
    count_ = n;
    if (type == DType::string) {
        strings_.resize(static_cast<std::size_t>(n));
        return;
    }
    // From the runtime's buffer pools: operations make tensors of the same sizes on every run, and
    // fresh memory from the system costs a page fault per page each time.
    const auto bytes = static_cast<std::size_t>(n * storageSize(type));
    std::shared_ptr<void> block;
    if (bytes < SmallBlocks::kLimit) {
        block = SmallBlocks::instance().take(bytes);
        std::memset(block.get(), 0, bytes);
    } else {
        block = recycledBuffer(bytes);
    }
    data_ = static_cast<const std::byte*>(block.get());
    owner_ = std::move(block);
}

Tensor::Tensor(DType type, Shape shape, std::shared_ptr<const void> owner, const std::byte* data)
    : dtype_(type), shape_(std::move(shape)), count_(elementCount(shape_)), owner_(std::move(owner)),
      data_(data) {}

Tensor Tensor::strings(Shape shape, std::vector<std::string> values) {
    Tensor t;
    t.dtype_ = DType::string;
    t.shape_ = std::move(shape);
    t.count_ = static_cast<std::int64_t>(values.size());
    t.strings_ = std::move(values);
    return t;
}

Tensor Tensor::reshaped(Shape shape) const {
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

Tensor Tensor::view(Shape shape, std::int64_t first) const {
    Tensor t = reshaped(std::move(shape));
    t.count_ = elementCount(t.shape_);
    t.data_ = data_ + first * storageSize(dtype_);
    return t;
}

Tensor Tensor::intoView(std::span<const std::int64_t> shape, std::int64_t first) && {
    Tensor t = std::move(*this);
    t.shape_.assign(shape.begin(), shape.end());
    t.count_ = elementCount(t.shape_);
    t.data_ += first * storageSize(t.dtype_);
    return t;
}

double Tensor::number(std::int64_t i) const noexcept {
    const std::byte* p = data_ + i * storageSize(dtype_);
    auto load = [p](auto v) {
        std::memcpy(&v, p, sizeof(v));
        return v;
    };
    switch (dtype_) {
    case DType::boolean:
        return load(std::uint8_t{}) != 0 ? 1.0 : 0.0;
    case DType::fp16:
        return halfBitsToFloat(load(std::uint16_t{}));
    case DType::bf16:
        return std::bit_cast<float>(static_cast<std::uint32_t>(load(std::uint16_t{})) << 16);
    case DType::fp32:
        return load(float{});
    case DType::fp64:
        return load(double{});
    case DType::int4:
    case DType::int8:
        return load(std::int8_t{});
    case DType::int16:
        return load(std::int16_t{});
    case DType::int32:
        return load(std::int32_t{});
    case DType::int64:
        return static_cast<double>(load(std::int64_t{}));
    case DType::uint1:
    case DType::uint2:
    case DType::uint3:
    case DType::uint4:
    case DType::uint6:
    case DType::uint8:
        return load(std::uint8_t{});
    case DType::uint16:
        return load(std::uint16_t{});
    case DType::uint32:
        return load(std::uint32_t{});
    case DType::uint64:
        return static_cast<double>(load(std::uint64_t{}));
    case DType::string:
        return 0.0;
    }
    return 0.0;
}

std::int64_t Tensor::integer(std::int64_t i) const noexcept {
    const std::byte* p = data_ + i * storageSize(dtype_);
    switch (dtype_) {
    case DType::int32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case DType::int64: {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    case DType::uint64: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return saturateTo<std::int64_t>(static_cast<double>(v));
    }
    default:
        return saturateTo<std::int64_t>(number(i));
    }
}

void storeNumber(const Tensor& t, std::int64_t i, double v) noexcept {
    std::byte* p = t.mutableBytes() + i * storageSize(t.dtype());
    auto put = [p](auto x) { std::memcpy(p, &x, sizeof(x)); };
    switch (t.dtype()) {
    case DType::boolean:
        put(static_cast<std::uint8_t>(v != 0.0 ? 1 : 0));
        break;
    case DType::fp16:
        put(floatToHalfBits(static_cast<float>(v)));
        break;
    case DType::bf16:
        put(static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v)) >> 16));
        break;
    case DType::fp32:
        put(static_cast<float>(v));
        break;
    case DType::fp64:
        put(v);
        break;
    case DType::int4:
    case DType::int8:
        put(saturateTo<std::int8_t>(v));
        break;
    case DType::int16:
        put(saturateTo<std::int16_t>(v));
        break;
    case DType::int32:
        put(saturateTo<std::int32_t>(v));
        break;
    case DType::int64:
        put(saturateTo<std::int64_t>(v));
        break;
    case DType::uint1:
    case DType::uint2:
    case DType::uint3:
    case DType::uint4:
    case DType::uint6:
    case DType::uint8:
        put(saturateTo<std::uint8_t>(v));
        break;
    case DType::uint16:
        put(saturateTo<std::uint16_t>(v));
        break;
    case DType::uint32:
        put(saturateTo<std::uint32_t>(v));
        break;
    case DType::uint64:
        put(saturateTo<std::uint64_t>(v));
        break;
    case DType::string:
        break;
    }
}

} // namespace platform::ml
