#include "platform/ml/KernelSupport.hpp"

#include "platform/ml/Parallel.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/RecycledBuffers.hpp"
#include "platform/ml/VectorMath.hpp"

#include <cblas.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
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

// What computes rows of a product.
enum class ProductPath : std::uint8_t {
    noTerms,  // k = 0: zeros
    halfRows, // one row against fp16 weights read as they lie: halfRowDotsStream, halfColumnDots
    panels,   // the runtime's own panel kernels (multiplyTile)
    blas,     // OpenBLAS: its matrix-vector product for one row, its matrix product for more
};

// The path of `rows` rows of g's product (all of it, or a tile) under `kernel`, the one place
// that decides it. One row stays off the panel kernels, which would pack the weights before
// reading them once: fp16 weights go to the row code where its vector forms run, float32 ones
// to OpenBLAS's matrix-vector product, whatever the kernel.
ProductPath productPath(const GemmCall& g, std::int64_t rows, ProductKernel kernel) noexcept {
    if (g.k <= 0) return ProductPath::noTerms;
    if (rows == 1) return g.bHalf && hasHalfInstructions() ? ProductPath::halfRows : ProductPath::blas;
    return kernel == ProductKernel::blas ? ProductPath::blas : ProductPath::panels;
}

// Whether a product is one row against fp16 weights read as they lie: it streams the weights
// once, in narrow blocks of columns shared by the threads.
bool streamsHalfWeights(const GemmCall& g, ProductKernel kernel) noexcept {
    return g.m == 1 && productPath(g, 1, kernel) == ProductPath::halfRows;
}

// Elements per chunk of a parallel conversion: big enough to amortise a hand-off.
constexpr std::int64_t kConvertGrain = std::int64_t{1} << 16;

// Tile edges for products. Every tile packs its A again (and its B, unless the thread's last
// tile had the same columns): tall and wide tiles keep that packing small against the
// arithmetic (it weighs most with the wider vector kernels), while an encoder-sized product
// still gives eight threads a tile each.
constexpr std::int64_t kTileRows = 384;
constexpr std::int64_t kTileColumns = 512;
// Products below this many multiply-adds run in one call: a hand-off would cost more.
constexpr std::int64_t kSmallProduct = std::int64_t{1} << 18;
// Bytes of fp16 weights in a tile of a one-row product.
constexpr std::int64_t kRowTileBytes = std::int64_t{1} << 16;
// A set of one-row products alone goes out in pieces of about an eighth of a thread's share of
// its weights, each handed out by itself: threads streaming at different rates then finish
// within a piece of each other. The bounds keep a piece's hand-out small against its stream.
constexpr std::int64_t kStreamPiecesPerThread = 8;
constexpr std::int64_t kStreamPieceMin = std::int64_t{32} << 10;
constexpr std::int64_t kStreamPieceMax = std::int64_t{256} << 10;
// Elements of a widened fp16 B block (one per thread, 8 MB): a 5120-long sum still gets tiles 320
// columns wide, where narrower ones run the kernel below its rate.
constexpr std::int64_t kWidenedBlock = std::int64_t{1} << 21;
// Threads take a product's tiles as they come free, so a tile count that 2, 4 and 8 threads
// divide keeps them all busy to the end: 12 tiles on 8 threads leave half of them idle for the
// last round. Narrower columns give such a count, down to this width; sixteen would serve 16
// threads too, but its narrower tiles cost 2 or 3 % on two.
constexpr std::int64_t kTileCountStep = 8;
constexpr std::int64_t kMinTileColumns = 64;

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

    std::size_t heldBytes() {
        const std::scoped_lock lock(mutex_);
        return cachedBytes_;
    }

    void releaseAll() noexcept {
        std::multimap<std::size_t, void*> held;
        {
            const std::scoped_lock lock(mutex_);
            held.swap(free_);
            order_.clear();
            cachedBytes_ = 0;
        }
        for (const auto& [bytes, block] : held) ::operator delete (block, std::align_val_t{kAlignment});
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

__attribute__((target("avx2,f16c"))) void halfToFloatVector(const std::uint16_t* from, float* to,
                                                            std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(to + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
    for (; i < n; ++i) to[i] = halfBitsToFloat(from[i]);
}

__attribute__((target("avx2,f16c"))) void floatToHalfVector(const float* from, std::uint16_t* to,
                                                            std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(from + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        // The instruction keeps a NaN's payload; the scalar rule makes every NaN the same quiet one.
        const int nan = _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        if (nan != 0)
            for (int j = 0; j < 8; ++j)
                if (nan & (1 << j)) to[i + j] = floatToHalfBits(from[i + j]);
    }
    for (; i < n; ++i) to[i] = floatToHalfBits(from[i]);
}

struct Tile {
    std::size_t call = 0;
    std::int64_t row = 0, rows = 0, column = 0, columns = 0;
};

// Per-thread widened operand blocks and result tiles, kept between products. The B block is
// reused while consecutive tiles of one product share it; `generation` tells products apart,
// since a later product may read other values at the same address.
struct TileScratch {
    std::vector<float> a, b, c, x, addend, bias, made;
    // The row made last: for which product, from which fp16 row of which length, by which maker
    // (none: widened as it is). Calls of one product may read one row made in different ways.
    std::uint64_t madeGeneration = 0;
    const std::uint16_t* madeSource = nullptr;
    std::int64_t madeLength = 0;
    decltype(GemmCall::rowMaker) madeBy = nullptr;
    const void* madeWith = nullptr;
    std::uint64_t bGeneration = 0;
    const std::uint16_t* bSource = nullptr;
    std::int64_t bColumn = -1, bColumns = 0;
};
thread_local TileScratch tileScratch;

// A product call's own lists: the calls with widened rows, the rows, the tiles.
struct BatchScratch {
    std::vector<GemmCall> calls;
    std::vector<float> rows;
    std::vector<Tile> tiles;
    std::vector<std::int64_t> blockStarts, blockWidths;
    bool inUse = false;
};

// The weights of a streaming product, in the order its chunks are dealt.
struct StreamSpans {
    std::array<StreamSpan, kMaxStreamSpans> spans{};
    std::size_t count = 0;
};

// Which streaming product followed which on this thread, by first weights: a decoder runs the
// same products in the same order every step, so the one after this one is known.
struct StreamOrder {
    const void* last = nullptr;
    std::unordered_map<const void*, StreamSpans> next;
};
thread_local StreamOrder streamOrder;
constexpr std::size_t kMaxStreamOrder = 4096;

// Records a streaming product as the one after the thread's last, and returns its key (its
// first weights), or null when its weights are not rows read end to end (columns are read in
// stripes) or are in more spans than a hint takes.
const void* noteStreamOrder(std::span<const GemmCall> calls) {
    if (calls.empty() || calls.size() > kMaxStreamSpans) return nullptr;
    StreamSpans spans;
    for (const GemmCall& g : calls) {
        if (!g.transB) return nullptr;
        spans.spans[spans.count++] = {g.bHalf, static_cast<std::size_t>(2 * g.n * g.ldb)};
    }
    // Models loaded one after another leave their weights' entries behind.
    if (streamOrder.next.size() > kMaxStreamOrder) streamOrder.next.clear();
    if (streamOrder.last) streamOrder.next[streamOrder.last] = spans;
    return streamOrder.last = calls[0].bHalf;
}

float* scratchOf(std::vector<float>& v, std::int64_t count) {
    if (static_cast<std::int64_t>(v.size()) < count) v.resize(static_cast<std::size_t>(count));
    return v.data();
}

// rows x cols of fp16 at `from` (leading dimension ld) into a dense block.
void widenBlock(const std::uint16_t* from, std::int64_t ld, std::int64_t rows, std::int64_t cols, float* to) {
    for (std::int64_t r = 0; r < rows; ++r)
        halfToFloat(std::span(from + r * ld, static_cast<std::size_t>(cols)),
                    std::span(to + r * cols, static_cast<std::size_t>(cols)));
}

// A one-row product over fp16 weights whose fp16 row lies contiguous: each thread widens the row
// itself as it starts its tiles. Widened once by the caller, the row would first travel from the
// threads that wrote it to the caller, then as floats to every thread, while the threads wait.
bool widensOwnRow(const GemmCall& g, ProductKernel kernel) noexcept {
    return g.aHalf && !g.rowMaker && !g.transA && streamsHalfWeights(g, kernel);
}

// The rest of the plain fp16 rows of one-row products over fp16 weights: a strided row, which the
// caller gathers and widens once, not every tile.
bool callerWidensRow(const GemmCall& g, ProductKernel kernel) noexcept {
    return g.aHalf && !g.rowMaker && g.transA && streamsHalfWeights(g, kernel);
}

// A tile of g's product with the runtime's own kernels: the operands are packed as they lie,
// fp16 or float32, with no widened copy.
void runOwnTile(const GemmCall& g, std::uint64_t generation, ProductKernel kernel, std::int64_t r0,
                std::int64_t rows, std::int64_t c0, std::int64_t cols, float* c, std::int64_t ldc) {
    const std::int64_t aAt = g.transA ? r0 : r0 * g.lda, bAt = g.transB ? c0 * g.ldb : c0;
    const TileOperand a{g.aHalf ? nullptr : g.a + aAt, g.aHalf ? g.aHalf + aAt : nullptr, g.lda, g.transA};
    const TileOperand b{g.bHalf ? nullptr : g.b + bAt, g.bHalf ? g.bHalf + bAt : nullptr, g.ldb, g.transB};
    multiplyTile(kernel, a, b, rows, cols, g.k, c, ldc,
                 {g.bVersion ? g.bVersion : generation, g.bVersion != 0});
}

void runTile(const GemmCall& g, std::uint64_t generation, ProductKernel kernel, std::int64_t r0,
             std::int64_t rows, std::int64_t c0, std::int64_t cols) {
    TileScratch& s = tileScratch;
    float* c = g.cHalf ? scratchOf(s.c, rows * cols) : g.c + r0 * g.ldc + c0;
    const std::int64_t ldc = g.cHalf ? cols : g.ldc;
    const ProductPath path = productPath(g, rows, kernel);
    const float* a = nullptr;
    std::int64_t lda = g.lda;
    if (path == ProductPath::halfRows || path == ProductPath::blas) {
        if (g.rowMaker || widensOwnRow(g, kernel)) { // one row, made once per product on each thread
            if (s.madeGeneration != generation || s.madeSource != g.aHalf || s.madeLength != g.k ||
                s.madeBy != g.rowMaker || s.madeWith != g.rowContext) {
                float* made = scratchOf(s.made, g.k);
                if (g.rowMaker)
                    g.rowMaker(g.rowContext, g.aHalf, g.k, made);
                else
                    halfToFloat(std::span(g.aHalf, static_cast<std::size_t>(g.k)),
                                std::span(made, static_cast<std::size_t>(g.k)));
                s.madeGeneration = generation;
                s.madeSource = g.aHalf;
                s.madeLength = g.k;
                s.madeBy = g.rowMaker;
                s.madeWith = g.rowContext;
            }
            a = s.made.data();
            lda = g.k;
        } else if (!g.aHalf) {
            a = g.transA ? g.a + r0 : g.a + r0 * g.lda;
        } else if (g.transA) {
            widenBlock(g.aHalf + r0, g.lda, g.k, rows, scratchOf(s.a, g.k * rows));
            a = s.a.data();
            lda = rows;
        } else {
            widenBlock(g.aHalf + r0 * g.lda, g.lda, rows, g.k, scratchOf(s.a, rows * g.k));
            a = s.a.data();
            lda = g.k;
        }
    }
    if (path == ProductPath::noTerms) {
        for (std::int64_t i = 0; i < rows; ++i) std::fill_n(c + i * ldc, cols, 0.0f);
    } else if (path == ProductPath::panels) {
        runOwnTile(g, generation, kernel, r0, rows, c0, cols, c, ldc);
    } else if (path == ProductPath::halfRows) {
        const float* x = a;
        if (g.transA && lda != 1) { // a strided column: gathered once
            float* packed = scratchOf(s.x, g.k);
            for (std::int64_t i = 0; i < g.k; ++i) packed[i] = a[i * lda];
            x = packed;
        }
        if (g.transB)
            halfRowDotsStream(x, g.bHalf + c0 * g.ldb, g.ldb, cols, g.k, c);
        else
            halfColumnDots(x, g.bHalf + c0, g.ldb, cols, g.k, c);
    } else {
        // With a half-precision operand g.b is null: offsetting it would be undefined.
        const float* b = g.bHalf ? nullptr : g.transB ? g.b + c0 * g.ldb : g.b + c0;
        std::int64_t ldb = g.ldb;
        if (g.bHalf) {
            const bool reuse =
                s.bGeneration == generation && s.bSource == g.bHalf && s.bColumn == c0 && s.bColumns == cols;
            float* block = scratchOf(s.b, g.k * cols);
            if (!reuse) {
                s.bGeneration = generation;
                s.bSource = g.bHalf;
                s.bColumn = c0;
                s.bColumns = cols;
                if (g.transB)
                    widenBlock(g.bHalf + c0 * g.ldb, g.ldb, cols, g.k, block);
                else
                    widenBlock(g.bHalf + c0, g.ldb, g.k, cols, block);
            }
            b = block;
            ldb = g.transB ? g.k : cols;
        }
        const CBLAS_TRANSPOSE ta = g.transA ? CblasTrans : CblasNoTrans;
        const CBLAS_TRANSPOSE tb = g.transB ? CblasTrans : CblasNoTrans;
        if (rows == 1) {
            // One row: a matrix-vector product reads the matrix once, where a matrix product
            // would first pack all of it.
            const auto incx = static_cast<blasint>(g.transA ? lda : 1);
            if (g.transB)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(cols),
                            static_cast<blasint>(g.k), 1.0f, b, static_cast<blasint>(ldb), a, incx, 0.0f, c,
                            1);
            else
                cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(g.k), static_cast<blasint>(cols),
                            1.0f, b, static_cast<blasint>(ldb), a, incx, 0.0f, c, 1);
        } else {
            cblas_sgemm(CblasRowMajor, ta, tb, static_cast<blasint>(rows), static_cast<blasint>(cols),
                        static_cast<blasint>(g.k), 1.0f, a, static_cast<blasint>(lda), b,
                        static_cast<blasint>(ldb), 0.0f, c, static_cast<blasint>(ldc));
        }
    }
    // Added while the tile is still in cache.
    if (g.rowBias)
        for (std::int64_t i = 0; i < rows; ++i) {
            const float v = g.rowBias[r0 + i];
            float* row = c + i * ldc;
            for (std::int64_t j = 0; j < cols; ++j) row[j] += v;
        }
    if (g.columnBias || g.columnBiasHalf) {
        const float* bias = nullptr;
        if (g.columnBiasHalf) {
            const auto n = static_cast<std::size_t>(cols);
            float* widened = scratchOf(tileScratch.bias, cols);
            halfToFloat(std::span(g.columnBiasHalf + c0, n), std::span(widened, n));
            bias = widened;
        } else {
            bias = g.columnBias + c0;
        }
        for (std::int64_t i = 0; i < rows; ++i) {
            float* row = c + i * ldc;
            for (std::int64_t j = 0; j < cols; ++j) row[j] += bias[j];
        }
    }
    for (std::int64_t i = 0; i < rows; ++i) {
        float* row = c + i * ldc;
        std::uint16_t* half = g.cHalf ? g.cHalf + (r0 + i) * g.ldc + c0 : nullptr;
        const auto n = static_cast<std::size_t>(cols);
        if (half) floatToHalf(std::span(row, n), std::span(half, n));
        if (g.then == GemmCall::Then::none) continue;
        // The stored result, read back as the next operation would read it.
        if (half) halfToFloat(std::span(half, n), std::span(row, n));
        if (g.then == GemmCall::Then::gelu) {
            geluExactRow(row, cols);
        } else {
            const float* addend = g.addend ? g.addend + (r0 + i) * g.ldc + c0 : nullptr;
            if (g.addendHalf) {
                float* widened = scratchOf(tileScratch.addend, cols);
                halfToFloat(std::span(g.addendHalf + (r0 + i) * g.ldc + c0, n), std::span(widened, n));
                addend = widened;
            }
            if (g.then == GemmCall::Then::add)
                for (std::int64_t j = 0; j < cols; ++j) row[j] = row[j] + addend[j];
            else
                for (std::int64_t j = 0; j < cols; ++j) row[j] = addend[j] + row[j];
        }
        if (half) floatToHalf(std::span(row, n), std::span(half, n));
    }
}

// Buffers below kRecycleFrom, kept in free lists by power-of-two size once freed. A decoder step
// makes hundreds of tensors of a few kilobytes, and the allocator's aligned path (which leaves
// fragments that every later large request stops to merge) costs more than the work on them.
class SmallBlocks {
public:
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

    std::size_t heldBytes() {
        const std::scoped_lock lock(mutex_);
        std::size_t bytes = 0;
        for (std::size_t c = 0; c < kClasses; ++c) bytes += free_[c].size() * classBytes(c);
        return bytes;
    }

    // Keeps the lists' reserved room, so that give still never allocates.
    void releaseAll() noexcept {
        const std::scoped_lock lock(mutex_);
        for (std::size_t c = 0; c < kClasses; ++c) {
            for (void* block : free_[c]) {
                SORABENI_UNPOISON(block, classBytes(c));
                ::operator delete (block, std::align_val_t{kAlignment});
            }
            free_[c].clear();
        }
    }

private:
    static constexpr std::size_t kMinBits = 6;                                               // 64 bytes
    static constexpr std::size_t kClasses = std::bit_width(kRecycleFrom - 1) - kMinBits + 1; // 64 B and up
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

std::shared_ptr<void> recycledBuffer(std::size_t bytes, bool zeroed) {
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kAlignment - 1) / kAlignment * kAlignment;
    std::shared_ptr<void> block;
    if (rounded < kRecycleFrom) {
        block = SmallBlocks::instance().take(rounded);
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

std::size_t recycledBytesHeld() {
    return BufferCache::instance().heldBytes() + SmallBlocks::instance().heldBytes();
}

void releaseRecycledBuffers() noexcept {
    BufferCache::instance().releaseAll();
    SmallBlocks::instance().releaseAll();
}

Tensor recycledTensor(DType type, Shape shape, bool zeroed) {
    if (type == DType::string) return Tensor(type, std::move(shape));
    if (!shapeWithin(shape, kMaxTensorElements)) return Tensor(type, std::move(shape)); // it throws
    const std::int64_t n = elementCount(shape);
    const auto bytes = static_cast<std::size_t>(n * storageSize(type));
    if (bytes < kRecycleFrom) return Tensor(type, std::move(shape));
    auto block = recycledBuffer(bytes, zeroed);
    const auto* data = static_cast<const std::byte*>(block.get());
    return Tensor(type, std::move(shape), std::move(block), data);
}

float* rowScratch(std::int64_t n) {
    thread_local std::vector<float> row;
    if (static_cast<std::int64_t>(row.size()) < n) row.resize(static_cast<std::size_t>(n));
    return row.data();
}

// Without the instructions, or with spans of different lengths, the portable conversion runs:
// it is the one that refuses a mismatch, with the same error on every processor.
void halfToFloat(std::span<const std::uint16_t> from, std::span<float> to) {
    if (hasHalfInstructions() && from.size() == to.size())
        halfToFloatVector(from.data(), to.data(), std::ssize(from));
    else
        convertHalfToFloat(from, to);
}

void floatToHalf(std::span<const float> from, std::span<std::uint16_t> to) {
    if (hasHalfInstructions() && from.size() == to.size())
        floatToHalfVector(from.data(), to.data(), std::ssize(from));
    else
        convertFloatToHalf(from, to);
}

namespace {

// The edge of equal tiles, at most `edge` and a multiple of `step` (the kernel's own blocking),
// that cover `size`.
std::int64_t evenTileEdge(std::int64_t size, std::int64_t edge, std::int64_t step) noexcept {
    const std::int64_t parts = (size + edge - 1) / edge;
    return std::min(edge, ((size + parts - 1) / parts + step - 1) / step * step);
}

// A column edge of at most `edge` that makes the tile count of an m x n product a multiple of
// kTileCountStep where one exists close by; otherwise `edge`. A function of the shapes and the
// kernel's blocking only.
std::int64_t balancedTileColumns(std::int64_t m, std::int64_t rowEdge, std::int64_t n, std::int64_t edge,
                                 std::int64_t step) noexcept {
    const std::int64_t rowTiles = (m + rowEdge - 1) / rowEdge, parts = (n + edge - 1) / edge;
    for (std::int64_t p = parts; p < parts + kTileCountStep; ++p) {
        const std::int64_t e = ((n + p - 1) / p + step - 1) / step * step;
        if (e < kMinTileColumns) break;
        if (rowTiles * ((n + e - 1) / e) % kTileCountStep == 0) return e;
    }
    return edge;
}

// One-row products over fp16 weights, which stream the weights once: narrow blocks of columns let
// every thread share the stream (each column's sum is the same whatever the block). A block is
// found from its index, not from a list: a list would be rewritten by the caller for every product
// while the kernel threads still hold its lines, and read again by each of them.
void streamProducts(std::span<const GemmCall> calls, ProductKernel kernel, std::uint64_t generation,
                    BatchScratch& scratch) {
    std::int64_t bytes = 0;
    for (const GemmCall& g : calls) bytes += 2 * g.n * g.k;
    const int threads = streamThreads(bytes);
    const std::int64_t pieceBytes =
        std::clamp(bytes / (kStreamPiecesPerThread * threads), kStreamPieceMin, kStreamPieceMax);
    // Each call's first block, then the end of the last, and each call's block width.
    std::vector<std::int64_t>& starts = scratch.blockStarts;
    std::vector<std::int64_t>& widths = scratch.blockWidths;
    starts.assign(1, 0);
    widths.clear();
    for (const GemmCall& g : calls) {
        std::int64_t width = 0, blocks = 0;
        if (g.n > 0) {
            width = g.n * g.k < kSmallProduct
                        ? g.n
                        : std::clamp<std::int64_t>(pieceBytes / (2 * g.k) / 8 * 8, 8, kTileColumns);
            blocks = (g.n + width - 1) / width;
        }
        widths.push_back(width);
        starts.push_back(starts.back() + blocks);
    }
    const void* key = noteStreamOrder(calls);
    const auto body = [&](std::int64_t begin, std::int64_t end) {
        auto i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) -
                                          starts.begin() - 1);
        // A range is one block, or several where the blocks outnumber the chunks a loop deals;
        // then each call's part of it runs as one stream, which keeps the prefetch going.
        for (std::int64_t t = begin; t < end; ++i) {
            const std::int64_t last = std::min(end, starts[i + 1]);
            if (last <= t) continue;
            const GemmCall& g = calls[i];
            const std::int64_t c0 = (t - starts[i]) * widths[i];
            runTile(g, generation, kernel, 0, 1, c0, std::min(g.n, (last - starts[i]) * widths[i]) - c0);
            t = last;
        }
    };
    // The workers that finish their part first start on the next product's weights.
    std::span<const StreamSpan> next;
    if (key)
        if (const auto it = streamOrder.next.find(key); it != streamOrder.next.end())
            next = std::span(it->second.spans.data(), it->second.count);
    parallelForChunks(starts.back(), 1, body, next, threads);
}

// The kernel for one product: bfloat16 operands only for the products that allow them.
ProductKernel kernelFor(const GemmCall& g, ProductKernel kernel) noexcept {
    return kernel == ProductKernel::avx512Bf16 && !g.bfloat16Allowed ? ProductKernel::avx512 : kernel;
}

} // namespace

void gemmBatch(std::span<const GemmCall> calls) {
    (void)kernelThreadCount(); // sets up the pool, which keeps OpenBLAS single-threaded
    const ProductKernel kernel = productKernel();
    const auto streams = [kernel](const GemmCall& g) { return streamsHalfWeights(g, kernel); };
    const std::uint64_t generation = newOperandVersion();
    // A decoder step makes hundreds of these calls: their lists live on in the calling thread.
    // A call made while the thread's lists are in use (from inside a tile) gets its own.
    thread_local BatchScratch threadScratch;
    BatchScratch ownScratch;
    BatchScratch& scratch = threadScratch.inUse ? ownScratch : threadScratch;
    scratch.inUse = true;
    struct Release {
        BatchScratch& s;
        ~Release() { s.inUse = false; }
    } release{scratch};
    std::int64_t rowFloats = 0;
    for (const GemmCall& g : calls)
        if (callerWidensRow(g, kernel)) rowFloats += g.k;
    if (rowFloats > 0) {
        scratch.calls.assign(calls.begin(), calls.end());
        scratch.rows.resize(static_cast<std::size_t>(rowFloats));
        float* x = scratch.rows.data();
        // Linears of one x (a group) widen it once.
        const std::uint16_t* lastHalf = nullptr;
        std::int64_t lastStep = 0, lastK = 0;
        const float* lastRow = nullptr;
        for (GemmCall& g : scratch.calls) {
            if (!callerWidensRow(g, kernel)) continue;
            const std::int64_t step = g.lda; // a column of a: its elements lda apart
            const bool same = g.aHalf == lastHalf && g.k == lastK && step == lastStep;
            lastHalf = g.aHalf;
            lastStep = step;
            lastK = g.k;
            g.aHalf = nullptr;
            g.transA = false;
            g.lda = g.k;
            if (same) {
                g.a = lastRow;
                continue;
            }
            lastRow = x;
            if (step == 1)
                halfToFloat(std::span(lastHalf, static_cast<std::size_t>(g.k)),
                            std::span(x, static_cast<std::size_t>(g.k)));
            else
                for (std::int64_t j = 0; j < g.k; ++j) x[j] = halfBitsToFloat(lastHalf[j * step]);
            g.a = x;
            x += g.k;
        }
        calls = scratch.calls;
    }
    if (std::all_of(calls.begin(), calls.end(), streams)) {
        streamProducts(calls, kernel, generation, scratch);
        return;
    }
    std::vector<Tile>& tiles = scratch.tiles;
    tiles.clear();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const GemmCall& g = calls[i];
        if (g.m <= 0 || g.n <= 0) continue;
        const ProductKernel callKernel = kernelFor(g, kernel);
        const ProductPath path = productPath(g, g.m, callKernel);
        const bool small = g.m * g.n * std::max<std::int64_t>(g.k, 1) < kSmallProduct;
        std::int64_t tr = small ? g.m : kTileRows, tc = small ? g.n : kTileColumns;
        // A one-row product over fp16 weights beside other products: narrow tiles still let every
        // thread share its stream.
        if (!small && path == ProductPath::halfRows)
            tc = std::clamp<std::int64_t>(kRowTileBytes / (2 * g.k) / 8 * 8, 8, kTileColumns);
        // A widened fp16 B block or packed B per thread stays within a few megabytes on long sums.
        if ((g.bHalf || path == ProductPath::panels) && !small && g.m > 1)
            tc = std::clamp<std::int64_t>(kWidenedBlock / std::max<std::int64_t>(g.k, 1) / 64 * 64, 64,
                                          kTileColumns);
        // Tiles of even sizes, on the kernel's panels: a narrow last row or column of tiles would
        // run the kernel below its rate and leave threads waiting for it.
        if (!small && g.m > 1) {
            const TileSteps steps = productTileSteps(callKernel);
            tr = evenTileEdge(g.m, tr, steps.rows);
            tc = balancedTileColumns(g.m, tr, g.n, evenTileEdge(g.n, tc, steps.columns), steps.columns);
        }
        // Column blocks outermost: a thread's consecutive tiles share their B block.
        for (std::int64_t c = 0; c < g.n; c += tc)
            for (std::int64_t r = 0; r < g.m; r += tr)
                tiles.push_back({i, r, std::min(tr, g.m - r), c, std::min(tc, g.n - c)});
    }
    const auto body = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const Tile& tile = tiles[static_cast<std::size_t>(t)];
            const GemmCall& g = calls[tile.call];
            std::int64_t columns = tile.columns;
            // A streaming product's tiles that this thread runs back to back are one stream.
            if (streams(g))
                while (t + 1 < end && tiles[static_cast<std::size_t>(t + 1)].call == tile.call) {
                    ++t;
                    columns += tiles[static_cast<std::size_t>(t)].columns;
                }
            runTile(g, generation, kernelFor(g, kernel), tile.row, tile.rows, tile.column, columns);
        }
    };
    parallelFor(static_cast<std::int64_t>(tiles.size()), 1, body);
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
            halfToFloat(std::span(from + begin, n), std::span(to + begin, n));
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
            floatToHalf(std::span(from + begin, n), std::span(to + begin, n));
        });
    } else if (tensor_.dtype() != DType::fp32) {
        for (std::int64_t i = 0; i < tensor_.count(); ++i) storeNumber(tensor_, i, data_[i]);
    }
    scratch_.reset();
    return std::move(tensor_);
}

ProductOperand::ProductOperand(const Tensor& t, const float*& data, const std::uint16_t*& half) {
    if (t.dtype() == DType::fp16) {
        half = t.as<std::uint16_t>();
    } else {
        converted_.emplace(t);
        data = converted_->data();
    }
}

ProductOutput::ProductOutput(DType type, Shape shape, GemmCall& g) {
    if (type == DType::fp16) {
        half_ = recycledTensor(type, std::move(shape), false);
        g.cHalf = half_.mut<std::uint16_t>();
    } else {
        other_.emplace(type, std::move(shape), false);
        g.c = other_->data();
    }
}

Tensor ProductOutput::finish() {
    return other_ ? other_->finish() : std::move(half_);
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
    for (const auto d : dims)
        if (d < 0) ctx.fail("negative size in shape " + shapeText(dims));
    if (!shapeWithin(dims, kMaxTensorElements)) ctx.fail("shape " + shapeText(dims) + " is too large");
    return Shape(dims.begin(), dims.end());
}

Tensor copyTensor(const Tensor& t) {
    if (t.dtype() == DType::string) return Tensor::strings(t.shape(), t.stringValues());
    Tensor out = recycledTensor(t.dtype(), t.shape(), false);
    if (t.byteSize() > 0) std::memcpy(out.mutableBytes(), t.bytes(), static_cast<std::size_t>(t.byteSize()));
    return out;
}

} // namespace platform::ml
