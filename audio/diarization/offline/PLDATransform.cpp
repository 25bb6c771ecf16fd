/*
 * Turns speaker embeddings into rho vectors by feeding them to the PldaRho model batch by batch.
 * The public transform() checks lengths, warms the model up and splits the input into ranges;
 * predictRho() copies one range into an input array, runs the model and cuts its flat output back
 * into rows. The single-embedding overload goes through the same path as a batch of one. The model
 * and psi are set at construction and not changed here, and psi plays no part in the projection.
 */
#include "audio/diarization/offline/PLDATransform.hpp"

#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "platform/system/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace corvandeli {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArrayDataType;
using Kind = OfflineDiarizationError::Kind;

} // namespace

PLDATransform::PLDATransform(std::shared_ptr<const platform::ml::MLModel> pldaRhoModel,
                             std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()), logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    if (embeddings.empty()) return {};
    // Every length is checked before the first prediction, so one bad embedding at the end refuses
    // the whole call without any model work.
    for (const auto& embedding : embeddings) {
        if (std::ssize(embedding) != embeddingDimension)
            throw OfflineDiarizationError(Kind::invalidConfiguration,
                                          "Expected " + std::to_string(embeddingDimension) +
                                              "-dim embeddings, got " + std::to_string(embedding.size()));
    }
    std::vector<std::vector<double>> result;
    result.reserve(embeddings.size());
    // A failed warm-up is only logged, since its result isn't needed; if the model really can't
    // run, the first batch below throws to the caller.
    try {
        warmup();
    } catch (const std::exception& error) {
        logger_.debug("PLDA warmup skipped due to error: " + std::string(error.what()));
    }
    const auto count = std::ssize(embeddings);
    // The ranges are half-open: 33 embeddings give [0, 32) and then [32, 33).
    for (int64_t begin = 0; begin < count; begin += maxBatchSize) {
        platform::system::throwIfCancelled(stop);
        auto rows = predictRho(embeddings, begin, std::min(count, begin + maxBatchSize));
        for (auto& row : rows) result.push_back(std::move(row));
    }
    return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding,
                                             std::stop_token stop) const {
    if (std::ssize(embedding) != embeddingDimension)
        throw OfflineDiarizationError(Kind::invalidConfiguration,
                                      "Expected " + std::to_string(embeddingDimension) +
                                          "-dim embedding, got " + std::to_string(embedding.size()));
    auto rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
    // The model may answer with less than one full row, which leaves `rows` empty; the caller then
    // gets an empty vector, not 128 values.
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::predictRho(const std::vector<std::vector<float>>& embeddings,
                                                           int64_t begin, int64_t end) const {
    const int64_t batch = end - begin;
    if (batch <= 0) return {};
    if (batch > maxBatchSize)
        throw OfflineDiarizationError(Kind::invalidBatchSize,
                                      "PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                          ", got " + std::to_string(batch));
    // The array has exactly `batch` rows, so a smaller last batch is not padded.
    const auto input =
        memoryOptimizer_->createAlignedArray({batch, embeddingDimension}, MLMultiArrayDataType::float32);
    // Rows lie one after another: row r starts at element r * 256, so row 2 starts at 512.
    for (int64_t row = 0; row < batch; ++row)
        ANEMemoryOptimizer::optimizedCopy(embeddings[static_cast<std::size_t>(begin + row)], input,
                                          row * embeddingDimension, false);
    const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue(input)}});
    const auto output = pldaRhoModel_->prediction(provider);
    const auto value = output.featureValue("rho");
    const auto rho = value ? value->multiArrayValue() : std::nullopt;
    if (!rho)
        throw OfflineDiarizationError(Kind::processingFailed, "PldaRho model did not produce rho output");
    const std::vector<float> values = rho->floatValues();
    // Integer division drops an incomplete last row: if 3 rows are asked for and 300 values come
    // back, 300 / 128 = 2 rows are kept. The minimum also ignores rows beyond the batch.
    const int64_t rows = std::min(batch, std::ssize(values) / rhoDimension);
    std::vector<std::vector<double>> result(static_cast<std::size_t>(rows));
    for (int64_t row = 0; row < rows; ++row) {
        const auto first = values.begin() + row * rhoDimension;
        result[static_cast<std::size_t>(row)].assign(first, first + rhoDimension);
    }
    return result;
}

// Errors from the model pass through to a direct caller; only transform() catches them.
void PLDATransform::warmup() const {
    const auto buffer = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MLMultiArrayDataType::float32);
    const std::vector<float> zeros(static_cast<std::size_t>(embeddingDimension), 0.0f);
    // The buffer comes from a pool under a fixed name, so it is filled with zeros on each call
    // instead of relying on what it held.
    ANEMemoryOptimizer::optimizedCopy(zeros, buffer, 0, true);
    const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue(buffer)}});
    (void)pldaRhoModel_->prediction(provider);
}

double PLDATransform::cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) const {
    // Checking `a` against 128 and `b` against `a` covers both lengths.
    if (std::ssize(a) != rhoDimension || a.size() != b.size()) return 0.0;
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Multiplying the two roots, not taking the root of aa * bb, keeps that product from
    // overflowing or vanishing for extreme values.
    const double norms = std::sqrt(aa) * std::sqrt(bb);
    // A zero vector gives norms = 0 and would divide by zero. The comparison is also false for
    // NaN, so a NaN component yields 0.0 too.
    return norms > 0 ? dot / norms : 0.0;
}

} // namespace corvandeli
