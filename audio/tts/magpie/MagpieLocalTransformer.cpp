/*
 * Computes one transformer layer in two forms that share the same weights. forward() takes a whole
 * sequence and masks attention to later rows; step() takes a single row and finds the earlier ones
 * in key and value vectors that the caller owns and passes back on the next call. projectInput()
 * brings a vector to the layer's width beforehand, and codebookLogits() scores an output row
 * afterwards. These calls leave the object unchanged. The layer's math is written out twice, so a
 * change in forward() has to be made in step() too, or their rows stop agreeing.
 */
#include "audio/tts/magpie/MagpieLocalTransformer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/dsp/Matrix.hpp"
#include "platform/dsp/Vector.hpp"

namespace corvandeli {

namespace dsp = platform::dsp;
using dsp::Transpose;

namespace {

// Causal softmax of a rows x rows score matrix, row by row; a row whose sum is not positive is
// left as it is.
void causalSoftmax(std::span<float> scores, int64_t rows) {
    for (int64_t i = 0; i < rows; ++i) {
        const auto row = scores.subspan(static_cast<std::size_t>(i * rows), static_cast<std::size_t>(rows));
        // The maximum covers columns 0..i only, so a masked score cannot influence the row.
        // Subtracting it makes the largest exponent 0, which keeps exp() from overflowing. Row 1
        // with scores [1, 3, 9] has m = 3 and becomes [0.135, 1, 0], then [0.119, 0.881, 0] after
        // the division.
        float m = row[0];
        for (int64_t j = 1; j <= i; ++j) m = std::max(m, row[static_cast<std::size_t>(j)]);
        float sum = 0;
        for (int64_t j = 0; j < rows; ++j) {
            auto& value = row[static_cast<std::size_t>(j)];
            value = j > i ? 0.0f : std::exp(value - m);
            sum += value;
        }
        // Finite scores give a sum of at least 1, from the maximum itself; a NaN sum fails this
        // test.
        if (sum > 0) {
            const float inverse = 1.0f / sum;
            for (int64_t j = 0; j <= i; ++j) row[static_cast<std::size_t>(j)] *= inverse;
        }
    }
}

} // namespace

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> x) const {
    const auto& w = weights_;
    std::vector<float> out(static_cast<std::size_t>(w.localDim));
    dsp::multiplyMatrices(w.inProjWeight, x, out, w.localDim, w.dModel, 1);
    dsp::add(out, w.inProjBias, out);
    return out;
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> h, int64_t codebook) const {
    const auto& w = weights_;
    const auto c = static_cast<std::size_t>(codebook);
    std::vector<float> logits(static_cast<std::size_t>(w.numCodesPerCodebook));
    // at() throws std::out_of_range for a codebook without weights, and for a negative one too,
    // since the cast turns it into a huge index.
    dsp::multiplyMatrices(w.outProjWeights.at(c), h, logits, w.numCodesPerCodebook, w.localDim, 1);
    dsp::add(logits, w.outProjBiases.at(c), logits);
    return logits;
}

void MagpieLocalTransformer::layerNorm(std::span<float> h, std::span<const float> gain, int64_t width) {
    const auto rows = std::ssize(h) / width;
    const auto n = static_cast<std::size_t>(width);
    for (int64_t r = 0; r < rows; ++r) {
        // A remainder shorter than width is left untouched, because rows is a truncating division.
        const auto row = h.subspan(static_cast<std::size_t>(r) * n, n);
        const float mu = dsp::mean(row);
        // Centring comes first so that the sum of squares below is the sum of squared deviations.
        // It is divided by width, not width - 1.
        for (auto& value : row) value -= mu;
        const float variance = dsp::sumOfSquares(row) / static_cast<float>(width);
        // The small constant keeps the root above zero: a row of equal values comes out as zeros
        // instead of dividing by zero.
        const float inverse = 1.0f / std::sqrt(variance + 1e-5f);
        dsp::scale(row, inverse, row);
        dsp::multiply(row, gain, row);
    }
}

void MagpieLocalTransformer::gelu(std::span<float> f) {
    // The tanh argument needs its own buffer because the last loop still multiplies by the
    // original f. For f = 1, u is 0.8336, its tanh 0.6824 and the result 0.8412.
    std::vector<float> u(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        const float v = f[i];
        u[i] = 0.7978846f * (v + 0.044715f * v * v * v);
    }
    dsp::hyperbolicTangent(u, u);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = 0.5f * f[i] * (1.0f + u[i]);
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> x, int64_t rows) const {
    const auto& w = weights_;
    const int64_t d = w.localDim;
    if (rows < 1 || rows > w.maxPositions || std::ssize(x) < rows * d) {
        throw MagpieError::inferenceFailed("local transformer", "cannot run " + std::to_string(rows) +
                                                                    " rows over " + std::to_string(x.size()) +
                                                                    " values");
    }
    const auto size = [](int64_t n) { return static_cast<std::size_t>(n); };
    const auto rd = size(rows * d);

    std::vector<float> h(rd);
    // x may hold more than `rows` rows; the surplus is ignored.
    dsp::add(x.first(rd), std::span<const float>(w.posEmbedding).first(rd), h);

    // layerNorm() works in place, so it gets a copy; h itself is needed unnormalized for the
    // residual sum.
    std::vector<float> s = h;
    layerNorm(s, w.norm1Weight, d);

    std::vector<float> qkv(size(rows * 3 * d));
    // Inputs are rows here while the weights are stored [out, in], hence the transposed weight in
    // this and the later products.
    dsp::multiplyMatrices(s, Transpose::no, w.saQkvWeight, Transpose::yes, qkv, rows, d, 3 * d);
    std::vector<float> q(rd), k(rd), v(rd);
    // Each qkv row holds query, key and value side by side, so the three copies start at 0, d and
    // 2d and advance 3d per row. With d = 256 the value part of row 1 starts at 768 + 512 = 1280.
    dsp::copyMatrix(qkv, q, rows, d, 3 * d, d);
    dsp::copyMatrix(std::span<const float>(qkv).subspan(size(d)), k, rows, d, 3 * d, d);
    dsp::copyMatrix(std::span<const float>(qkv).subspan(size(2 * d)), v, rows, d, 3 * d, d);

    std::vector<float> scores(size(rows * rows));
    dsp::multiplyMatrices(q, Transpose::no, k, Transpose::yes, scores, rows, d, rows);
    // For d = 256 this is 1 / 16 = 0.0625.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    dsp::scale(scores, scale, scores);
    causalSoftmax(scores, rows);

    std::vector<float> context(rd);
    // The zeros above the diagonal of scores make context row i a weighted sum of value rows 0..i
    // only.
    dsp::multiplyMatrices(scores, Transpose::no, v, Transpose::no, context, rows, rows, d);
    std::vector<float> attention(rd);
    dsp::multiplyMatrices(context, Transpose::no, w.saOWeight, Transpose::yes, attention, rows, d, d);

    std::vector<float> h2(rd);
    dsp::add(h, attention, h2);
    std::vector<float> s2 = h2;
    layerNorm(s2, w.norm2Weight, d);

    std::vector<float> f(size(rows * w.ffnDim));
    dsp::multiplyMatrices(s2, Transpose::no, w.ffnConv1Weight, Transpose::yes, f, rows, d, w.ffnDim);
    gelu(f);
    std::vector<float> out(rd);
    dsp::multiplyMatrices(f, Transpose::no, w.ffnConv2Weight, Transpose::yes, out, rows, w.ffnDim, d);
    dsp::add(h2, out, out);
    return out;
}

std::vector<float> MagpieLocalTransformer::step(std::span<const float> row, int64_t position,
                                                std::vector<float>& keys, std::vector<float>& values) const {
    const auto& w = weights_;
    const int64_t d = w.localDim;
    const auto n = static_cast<std::size_t>(d);
    // Both vectors must hold exactly `position` rows, so a sequence starts with them empty at
    // position 0 and visits positions in order. The check runs before either is touched.
    if (position < 0 || position >= w.maxPositions || std::ssize(row) < d ||
        std::ssize(keys) != position * d || std::ssize(values) != position * d) {
        throw MagpieError::inferenceFailed("local transformer", "cannot run row " + std::to_string(position));
    }
    std::vector<float> h(n);
    dsp::add(row.first(n),
             std::span<const float>(w.posEmbedding).subspan(static_cast<std::size_t>(position) * n, n), h);
    std::vector<float> s = h;
    layerNorm(s, w.norm1Weight, d);
    std::vector<float> qkv(3 * n);
    // With a single row the weight can stay untransposed and multiply the row as a column vector.
    dsp::multiplyMatrices(w.saQkvWeight, s, qkv, 3 * d, d, 1);
    // The row's own key and value go in before scoring, because a row attends to itself as well.
    keys.insert(keys.end(), qkv.begin() + static_cast<std::ptrdiff_t>(n),
                qkv.begin() + static_cast<std::ptrdiff_t>(2 * n));
    values.insert(values.end(), qkv.begin() + static_cast<std::ptrdiff_t>(2 * n), qkv.end());

    const int64_t rows = position + 1;
    std::vector<float> scores(static_cast<std::size_t>(rows));
    // No mask is needed: the keys stop at this row. The result is one score per position, the same
    // as row `position` of forward()'s score matrix.
    dsp::multiplyMatrices(keys, std::span<const float>(qkv).first(n), scores, rows, d, 1);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    dsp::scale(scores, scale, scores);
    // There is at least one score here, since rows >= 1. At position 0 the single weight becomes
    // exp(0) = 1.
    float m = scores[0];
    for (const float value : scores) m = std::max(m, value);
    float sum = 0;
    for (auto& value : scores) {
        value = std::exp(value - m);
        sum += value;
    }
    if (sum > 0) dsp::scale(scores, 1.0f / sum, scores);

    std::vector<float> context(n);
    dsp::multiplyMatrices(scores, Transpose::no, values, Transpose::no, context, 1, rows, d);
    std::vector<float> attention(n);
    dsp::multiplyMatrices(w.saOWeight, context, attention, d, d, 1);
    std::vector<float> h2(n);
    dsp::add(h, attention, h2);
    std::vector<float> s2 = h2;
    layerNorm(s2, w.norm2Weight, d);
    std::vector<float> f(static_cast<std::size_t>(w.ffnDim));
    dsp::multiplyMatrices(w.ffnConv1Weight, s2, f, w.ffnDim, d, 1);
    gelu(f);
    std::vector<float> out(n);
    dsp::multiplyMatrices(w.ffnConv2Weight, f, out, d, w.ffnDim, 1);
    dsp::add(h2, out, out);
    return out;
}

} // namespace corvandeli
