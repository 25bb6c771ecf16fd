#pragma once

// The kernels of one tile of a matrix product: packed panels around a micro-kernel for the
// processor's vector instructions (AVX2 with FMA, AVX-512, AVX-512 BF16), chosen at run time from
// what the processor can do, not from its model. OpenBLAS on a processor with neither AVX2 nor
// AVX-512, and on every processor for one-row products of float32 weights (its matrix-vector
// product, sgemv). Also the vector features the runtime's other kernels run with, which the same
// choice narrows. Internal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// Narrowest first. The fp32 kernels (avx2, avx512) give the same bits as each other: each sum
// runs in blocks of terms whose edges depend only on its length, every block a chain of fused
// multiply-adds in order, added to the result block by block. avx512Bf16 rounds both operands to
// bfloat16 and sums pairs of terms, so it is only used when asked for.
enum class ProductKernel : std::uint8_t { blas, avx2, avx512, avx512Bf16 };

// "blas", "avx2", "avx512", "avx512-bf16": the values SORABENI_PRODUCT_KERNELS takes.
[[nodiscard]] std::string_view toRaw(ProductKernel kernel) noexcept;
[[nodiscard]] std::optional<ProductKernel> productKernelFromRaw(std::string_view raw) noexcept;

// The kernels this processor runs, narrowest first (blas always).
[[nodiscard]] std::vector<ProductKernel> supportedProductKernels();

// Vector instructions the runtime's kernels use.
struct VectorFeatures {
    bool avx2 = false;       // with FMA and F16C
    bool avx512 = false;     // F, BW, VL and DQ, with the above
    bool avx512Bf16 = false; // with the above
    bool amx = false;        // tiles with BF16: reported, not used
};

// What this processor has, read from it once.
[[nodiscard]] const VectorFeatures& processorFeatures() noexcept;

// What the runtime's kernels run with: the processor's features up to the product kernels chosen
// (productKernel() without a test's choice), so SORABENI_PRODUCT_KERNELS=avx2 leaves AVX-512 out
// of the row kernels too and blas leaves every vector form out, as on a processor with no more.
[[nodiscard]] const VectorFeatures& vectorFeatures();

struct ProductKernelChoice {
    ProductKernel kernel = ProductKernel::blas;
    std::string why;
};

// The kernels for a processor that runs `supported` (narrowest first) when
// SORABENI_PRODUCT_KERNELS holds `setting` ("" when unset): the widest fp32 kernels it runs, or
// the ones the setting names, or where the processor cannot run those, the widest below them.
[[nodiscard]] ProductKernelChoice chooseProductKernel(std::string_view setting,
                                                      std::span<const ProductKernel> supported);

// The kernel products use: chooseProductKernel for this processor and SORABENI_PRODUCT_KERNELS
// (read once, by the first product or row kernel), unless a test chose one. The first call logs
// the choice.
[[nodiscard]] ProductKernel productKernel();

// Tests: products use `kernel` (one of supportedProductKernels()) until this is called with
// nullopt; the row kernels keep vectorFeatures(). Throws std::invalid_argument for a kernel the
// processor cannot run.
void useProductKernel(std::optional<ProductKernel> kernel);

// What the start-up log says: the kernels chosen and why, what the row kernels run, and the
// processor's vector features.
[[nodiscard]] std::string productKernelReport();

// The rows and columns that the edges of a product's tiles are multiples of, for `kernel`.
struct TileSteps {
    std::int64_t rows = 0, columns = 0;
};
[[nodiscard]] TileSteps productTileSteps(ProductKernel kernel) noexcept;

// One operand of a tile product, float32 or fp16 (exactly one pointer set), as lying in memory:
// element (r, c) of op(x) is x[r * ld + c], or x[c * ld + r] when transposed.
struct TileOperand {
    const float* data = nullptr;
    const std::uint16_t* half = nullptr;
    std::int64_t ld = 0;
    bool transposed = false;
};

// What b's values are, for keeping its packed panels on the thread: a later call whose b has the
// same nonzero number, lies at the same place in the same layout and has the same columns and
// terms finds them packed. Calls with different values must never share a number. `aside`: kept
// apart from the others, in one of two places that calls taking turns share (a joined
// attention's keys and values of one head), which should hold small ones only.
struct BVersion {
    std::uint64_t number = 0;
    bool aside = false;
};

// A number no product or operand had before.
[[nodiscard]] std::uint64_t newOperandVersion() noexcept;

// c (rows x cols, leading dimension ldc) = op(a) · op(b), op(a) rows x k and op(b) k x cols, on
// the calling thread with `kernel` (not blas), k > 0.
void multiplyTile(ProductKernel kernel, const TileOperand& a, const TileOperand& b, std::int64_t rows,
                  std::int64_t cols, std::int64_t k, float* c, std::int64_t ldc, const BVersion& bVersion);

// Tests: the block of terms each sum of a product over k terms is made in.
[[nodiscard]] std::int64_t productSumBlock(std::int64_t k) noexcept;

} // namespace platform::ml
