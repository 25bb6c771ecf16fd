#include "platform/ml/KernelSupport.hpp"

#include "platform/ml/Parallel.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>

namespace platform::ml {
namespace {

// Elements per chunk of a parallel conversion: big enough to amortise a hand-off.
constexpr std::int64_t kConvertGrain = std::int64_t{1} << 16;

// Tile edges for products. Wide enough to keep the BLAS kernel near its peak, small enough to
// give every thread several tiles on encoder-sized products.
constexpr std::int64_t kTileRows = 256;
constexpr std::int64_t kTileColumns = 512;
// Products below this many multiply-adds run in one call: a hand-off would cost more.
constexpr std::int64_t kSmallProduct = std::int64_t{1} << 18;

// Buffers below this go straight to the allocator, which reuses small blocks well by itself.
constexpr std::size_t kRecycleFrom = std::size_t{1} << 16;
// Freed buffers kept for reuse at most; beyond that they go back to the system.
constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 30;
constexpr std::size_t kAlignment = 64;

class BufferCache {
public:
    static BufferCache& instance() {
        // Never destroyed: tensors freed during exit still return their buffers here.
        static auto* cache = new BufferCache;
        return *cache;
    }

    std::shared_ptr<void> take(std::size_t bytes) {
        void* block = nullptr;
        {
            const std::scoped_lock lock(mutex_);
            if (const auto it = free_.find(bytes); it != free_.end()) {
                block = it->second;
                free_.erase(it);
                order_.erase(std::find(order_.begin(), order_.end(), std::make_pair(bytes, block)));
                cachedBytes_ -= bytes;
            }
        }
        if (!block) block = ::operator new (bytes, std::align_val_t{kAlignment});
        return std::shared_ptr<void>(block, [this, bytes](void* p) { give(p, bytes); });
    }

private:
    // Keeps the block, dropping older ones of other sizes when over budget: a model's sizes
    // change with its inputs, and the current ones are the ones that come back.
    void give(void* block, std::size_t bytes) noexcept {
        std::vector<void*> dropped;
        bool kept = false;
        if (bytes <= kMaxCachedBytes) {
            const std::scoped_lock lock(mutex_);
            try {
                while (cachedBytes_ + bytes > kMaxCachedBytes && !order_.empty()) {
                    const auto [size, old] = order_.front();
                    order_.pop_front();
                    const auto range = free_.equal_range(size);
                    for (auto it = range.first; it != range.second; ++it)
                        if (it->second == old) {
                            free_.erase(it);
                            break;
                        }
                    cachedBytes_ -= size;
                    dropped.push_back(old);
                }
                free_.emplace(bytes, block);
                order_.emplace_back(bytes, block);
                cachedBytes_ += bytes;
                kept = true;
            } catch (const std::bad_alloc&) {
                // hand the block back to the system below
            }
        }
        if (!kept) dropped.push_back(block);
        for (void* p : dropped) ::operator delete (p, std::align_val_t{kAlignment});
    }

    std::mutex mutex_; // guards free_, order_ and cachedBytes_
    std::multimap<std::size_t, void*> free_;
    std::deque<std::pair<std::size_t, void*>> order_; // the same blocks, oldest first
    std::size_t cachedBytes_ = 0;
};

struct Tile {
    std::size_t call = 0;
    std::int64_t row = 0, rows = 0, column = 0, columns = 0;
};

void runTile(const GemmCall& g, std::int64_t r0, std::int64_t rows, std::int64_t c0, std::int64_t cols) {
    float* c = g.c + r0 * g.ldc + c0;
    if (g.k == 0) {
        for (std::int64_t i = 0; i < rows; ++i) std::fill_n(c + i * g.ldc, cols, 0.0f);
    } else {
        const float* a = g.transA ? g.a + r0 : g.a + r0 * g.lda;
        const float* b = g.transB ? g.b + c0 * g.ldb : g.b + c0;
        cblas_sgemm(CblasRowMajor, g.transA ? CblasTrans : CblasNoTrans, g.transB ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(rows), static_cast<blasint>(cols), static_cast<blasint>(g.k), 1.0f,
                    a, static_cast<blasint>(g.lda), b, static_cast<blasint>(g.ldb), 0.0f, c,
                    static_cast<blasint>(g.ldc));
    }
    // Added while the tile is still in cache.
    if (g.rowBias)
        for (std::int64_t i = 0; i < rows; ++i) {
            const float v = g.rowBias[r0 + i];
            float* row = c + i * g.ldc;
            for (std::int64_t j = 0; j < cols; ++j) row[j] += v;
        }
    if (g.columnBias) {
        const float* bias = g.columnBias + c0;
        for (std::int64_t i = 0; i < rows; ++i) {
            float* row = c + i * g.ldc;
            for (std::int64_t j = 0; j < cols; ++j) row[j] += bias[j];
        }
    }
}

} // namespace

std::shared_ptr<void> recycledBuffer(std::size_t bytes, bool zeroed) {
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kAlignment - 1) / kAlignment * kAlignment;
    std::shared_ptr<void> block;
    if (rounded < kRecycleFrom) {
        void* p = ::operator new (rounded, std::align_val_t{kAlignment});
        block =
            std::shared_ptr<void>(p, [](void* q) { ::operator delete (q, std::align_val_t{kAlignment}); });
    } else {
        block = BufferCache::instance().take(rounded);
    }
    if (zeroed) {
        auto* bytesOut = static_cast<std::byte*>(block.get());
        parallelFor(static_cast<std::int64_t>(rounded), std::int64_t{1} << 20,
                    [&](std::int64_t b, std::int64_t e) {
                        std::memset(bytesOut + b, 0, static_cast<std::size_t>(e - b));
                    });
    }
    return block;
}

Tensor recycledTensor(DType type, Shape shape, bool zeroed) {
    if (type == DType::string) return Tensor(type, std::move(shape));
    std::int64_t n = 1;
    for (const auto d : shape) {
        if (d < 0 || (d != 0 && n > (std::int64_t{1} << 40) / d))
            return Tensor(type, std::move(shape)); // it throws
        n *= d;
    }
    const auto bytes = static_cast<std::size_t>(n * storageSize(type));
    if (bytes < kRecycleFrom) return Tensor(type, std::move(shape));
    auto block = recycledBuffer(bytes, zeroed);
    const auto* data = static_cast<const std::byte*>(block.get());
    return Tensor(type, std::move(shape), std::move(block), data);
}

void gemmBatch(std::span<const GemmCall> calls) {
    (void)kernelThreadCount(); // sets up the pool, which keeps OpenBLAS single-threaded
    std::vector<Tile> tiles;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const GemmCall& g = calls[i];
        if (g.m <= 0 || g.n <= 0) continue;
        const bool small = g.m * g.n * std::max<std::int64_t>(g.k, 1) < kSmallProduct;
        const std::int64_t tr = small ? g.m : kTileRows, tc = small ? g.n : kTileColumns;
        for (std::int64_t r = 0; r < g.m; r += tr)
            for (std::int64_t c = 0; c < g.n; c += tc)
                tiles.push_back({i, r, std::min(tr, g.m - r), c, std::min(tc, g.n - c)});
    }
    parallelFor(static_cast<std::int64_t>(tiles.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const Tile& tile = tiles[static_cast<std::size_t>(t)];
            runTile(calls[tile.call], tile.row, tile.rows, tile.column, tile.columns);
        }
    });
}

FloatInput::FloatInput(const Tensor& t) : count_(t.count()) {
    if (t.dtype() == DType::fp32) {
        data_ = t.as<float>();
        return;
    }
    converted_ = recycledBuffer(static_cast<std::size_t>(count_) * sizeof(float), false);
    float* to = static_cast<float*>(converted_.get());
    if (t.dtype() == DType::fp16) {
        const std::uint16_t* from = t.as<std::uint16_t>();
        parallelFor(count_, kConvertGrain, [&](std::int64_t begin, std::int64_t end) {
            const auto n = static_cast<std::size_t>(end - begin);
            convertHalfToFloat(std::span(from + begin, n), std::span(to + begin, n));
        });
    } else {
        for (std::int64_t i = 0; i < count_; ++i) to[i] = static_cast<float>(t.number(i));
    }
    data_ = to;
}

// Only the float32 elements a kernel writes need zeroing: finish() overwrites the stored tensor
// of any other type.
FloatOutput::FloatOutput(DType type, Shape shape, bool zeroed)
    : tensor_(recycledTensor(type, std::move(shape), zeroed && type == DType::fp32)) {
    if (type == DType::fp32) {
        data_ = tensor_.mut<float>();
    } else {
        scratch_ = recycledBuffer(static_cast<std::size_t>(tensor_.count()) * sizeof(float), zeroed);
        data_ = static_cast<float*>(scratch_.get());
    }
}

Tensor FloatOutput::finish() {
    if (tensor_.dtype() == DType::fp16) {
        const float* from = data_;
        std::uint16_t* to = tensor_.mut<std::uint16_t>();
        parallelFor(tensor_.count(), kConvertGrain, [&](std::int64_t begin, std::int64_t end) {
            const auto n = static_cast<std::size_t>(end - begin);
            convertFloatToHalf(std::span(from + begin, n), std::span(to + begin, n));
        });
    } else if (tensor_.dtype() != DType::fp32) {
        for (std::int64_t i = 0; i < tensor_.count(); ++i) storeNumber(tensor_, i, data_[i]);
    }
    scratch_.reset();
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
