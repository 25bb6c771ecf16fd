/*
 * Refines a hard partition of feature vectors into soft cluster responsibilities by alternating
 * between cluster statistics and row scores. The first cluster overload flattens its input into
 * row-major buffers, turns the labels into a one-hot matrix and hands both to runIterations, then
 * reads the hard labels off the responsibilities. The second overload calls the first and replaces
 * its labels with K-means ones when too few or too many clusters keep weight. Inside an iteration
 * the order matters: counts, precisions and means come from the old gamma, the new gamma from
 * those, and the weights and the bound last.
 */
#include "audio/diarization/offline/VBxClustering.hpp"

#include "audio/diarization/offline/DiarizationSignposts.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/dsp/Matrix.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace corvandeli {

namespace {

using platform::dsp::multiplyMatrices;
using platform::dsp::Transpose;
using platform::system::swiftDescription;

constexpr double kLogTwoPi = 1.8378770664093453;

const AppLogger& logger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

// NaN fails the comparison with zero, so it is rejected along with zero, negative values and
// infinity.
bool isPositiveFinite(double value) {
    return value > 0 && std::isfinite(value);
}

// Normalises one row of k values in place; a row that does not sum to a positive finite value
// becomes uniform.
void normaliseRow(double* row, int64_t k) {
    double sum = 0.0;
    for (int64_t j = 0; j < k; ++j) sum += row[j];
    if (!isPositiveFinite(sum)) {
        std::fill(row, row + k, 1.0 / static_cast<double>(k));
        return;
    }
    for (int64_t j = 0; j < k; ++j) row[j] /= sum;
}

std::string histogramText(const std::map<int64_t, int64_t>& histogram) {
    std::string text = "[";
    for (const auto& [label, count] : histogram) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

} // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)), psi_(std::move(psi)) {}

VBxClustering::Iterations VBxClustering::runIterations(const std::vector<double>& x, int64_t t, int64_t d,
                                                       std::vector<double> phi, std::vector<double> gamma,
                                                       int64_t k, int64_t maxIterations, double tolerance,
                                                       double fa, double fb, double softening) {
    // The limits are tested before any product is formed: two factors below 2^31 multiply to less
    // than 2^62, so t * k and k * d below cannot overflow int64_t.
    constexpr int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    if (t > kLimit)
        throw ASRError(ASRError::Kind::processingFailed, "VBx frame count exceeds supported range");
    if (k > kLimit)
        throw ASRError(ASRError::Kind::processingFailed, "VBx speaker count exceeds supported range");
    if (d > kLimit)
        throw ASRError(ASRError::Kind::processingFailed, "VBx feature dimension exceeds supported range");

    const auto tk = static_cast<std::size_t>(t * k);
    const auto kd = static_cast<std::size_t>(k * d);
    // Turns a one-hot row into a soft one, so that a wrong starting label can still be left. With
    // softening 7 the row {1, 0} becomes {7, 0}, then {1, 0.00091} after the shift and exp, and
    // {0.99909, 0.00091} once normalised. A negative softening skips this and takes gamma as
    // given.
    if (softening >= 0) {
        for (int64_t row = 0; row < t; ++row) {
            double* g = gamma.data() + row * k;
            double maximum = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < k; ++j) {
                g[j] *= softening;
                maximum = std::max(maximum, g[j]);
            }
            for (int64_t j = 0; j < k; ++j) g[j] = std::exp(g[j] - maximum);
            normaliseRow(g, k);
        }
    }
    // Needed when the softening was skipped; softened rows already sum to 1 and change by rounding
    // at most.
    for (int64_t row = 0; row < t; ++row) normaliseRow(gamma.data() + row * k, k);

    Iterations result;
    result.pi.assign(static_cast<std::size_t>(k), 1.0 / static_cast<double>(k));
    // The floor keeps the square root below real and above zero for a zero or negative variance.
    for (double& value : phi) value = std::max(value, 1e-12);
    std::vector<double> rho(x.size());
    std::vector<double> rootPhi(static_cast<std::size_t>(d));
    for (int64_t j = 0; j < d; ++j)
        rootPhi[static_cast<std::size_t>(j)] = std::sqrt(phi[static_cast<std::size_t>(j)]);
    std::vector<double> g(static_cast<std::size_t>(t));
    for (int64_t row = 0; row < t; ++row) {
        double sumOfSquares = 0.0;
        for (int64_t j = 0; j < d; ++j) {
            const auto index = static_cast<std::size_t>(row * d + j);
            rho[index] = x[index] * rootPhi[static_cast<std::size_t>(j)];
            sumOfSquares += rho[index] * rho[index];
        }
        // Log density of the row under a unit Gaussian. It is the same for all clusters of a row,
        // so it cancels out of the responsibilities and counts only in the bound.
        g[static_cast<std::size_t>(row)] = -0.5 * (static_cast<double>(d) * kLogTwoPi + sumOfSquares);
    }

    const double ratio = fa / fb;
    const std::vector<double> ones(static_cast<std::size_t>(t), 1.0);
    std::vector<double> ns(static_cast<std::size_t>(k));
    std::vector<double> invL(kd);
    std::vector<double> alpha(kd);
    std::vector<double> lk(static_cast<std::size_t>(k));
    std::vector<double> logP(tk);
    std::vector<double> lpi(static_cast<std::size_t>(k));
    double previousElbo = 0.0;
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // Multiplying by a column of ones sums the columns of gamma, which gives the soft number
        // of rows per cluster: rows {1, 0} and {0.5, 0.5} give counts {1.5, 0.5}.
        multiplyMatrices(gamma, Transpose::yes, ones, Transpose::no, ns, k, t, 1);
        for (int64_t c = 0; c < k; ++c) {
            for (int64_t j = 0; j < d; ++j) {
                // Posterior precision of a cluster mean in one dimension. With fa 0.07, fb 0.8, 9
                // rows and phi 1 it is 0.0875 * 9 + 1 = 1.7875, so the variance invL is about
                // 0.559. An empty cluster gets 1, the prior.
                const double l =
                    ratio * ns[static_cast<std::size_t>(c)] * phi[static_cast<std::size_t>(j)] + 1.0;
                invL[static_cast<std::size_t>(c * d + j)] = l <= 1e-12 ? 1e12 : 1.0 / l;
            }
        }
        // alpha first receives the gamma-weighted sums of rho and is then scaled in place to the
        // posterior means, so the product must come before the scaling loop.
        multiplyMatrices(gamma, Transpose::yes, rho, Transpose::no, alpha, k, t, d);
        for (std::size_t i = 0; i < kd; ++i) alpha[i] = ratio * invL[i] * alpha[i];
        for (int64_t c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int64_t j = 0; j < d; ++j) {
                const auto i = static_cast<std::size_t>(c * d + j);
                // alpha squared plus invL is the expected square of the mean, so an uncertain
                // cluster pays a larger penalty in the scores.
                sum += phi[static_cast<std::size_t>(j)] * (alpha[i] * alpha[i] + invL[i]);
            }
            lk[static_cast<std::size_t>(c)] = sum;
        }
        // logP holds plain dot products of rows and cluster means here; the row loop below
        // overwrites them with the full log scores.
        multiplyMatrices(rho, Transpose::no, alpha, Transpose::yes, logP, t, d, k);
        // The floor keeps the logarithm finite, at about -18.4, for a cluster whose weight has
        // fallen to zero.
        for (int64_t c = 0; c < k; ++c)
            lpi[static_cast<std::size_t>(c)] =
                std::log(std::max(result.pi[static_cast<std::size_t>(c)], 1e-8));

        double logLikelihood = 0.0;
        for (int64_t row = 0; row < t; ++row) {
            double* v = logP.data() + row * k;
            double* out = gamma.data() + row * k;
            // Subtracting the row's maximum before exp prevents underflow. Scores -1000 and -1001
            // would both give 0; shifted, they give 1 and 0.368, hence responsibilities 0.731 and
            // 0.269 and a row likelihood of -1000 + log(1.368).
            double maximum = -std::numeric_limits<double>::infinity();
            for (int64_t c = 0; c < k; ++c) {
                v[c] =
                    fa * (v[c] - 0.5 * lk[static_cast<std::size_t>(c)] + g[static_cast<std::size_t>(row)]) +
                    lpi[static_cast<std::size_t>(c)];
                maximum = std::max(maximum, v[c]);
            }
            double sum = 0.0;
            for (int64_t c = 0; c < k; ++c) sum += std::exp(v[c] - maximum);
            if (isPositiveFinite(sum)) {
                for (int64_t c = 0; c < k; ++c) out[c] = std::exp(v[c] - maximum) / sum;
                logLikelihood += maximum + std::log(sum);
            } else {
                // A row whose scores are not finite is spread evenly, so that no NaN enters gamma
                // and from there the next iteration's counts.
                std::fill(out, out + k, 1.0 / static_cast<double>(k));
                logLikelihood += maximum;
            }
        }

        // The counts are taken again because gamma has just changed. As the rows sum to 1, the
        // total is T up to rounding.
        multiplyMatrices(gamma, Transpose::yes, ones, Transpose::no, ns, k, t, 1);
        double total = 0.0;
        for (const double value : ns) total += value;
        for (int64_t c = 0; c < k; ++c) {
            result.pi[static_cast<std::size_t>(c)] = isPositiveFinite(total)
                                                         ? ns[static_cast<std::size_t>(c)] / total
                                                         : 1.0 / static_cast<double>(k);
        }

        double sumLogInvL = 0.0, sumInvL = 0.0, sumAlphaSquared = 0.0;
        for (std::size_t i = 0; i < kd; ++i) {
            sumLogInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlphaSquared += alpha[i] * alpha[i];
        }
        // The d * k term adds 1 per entry of invL, so a cluster still at its prior (invL 1, alpha
        // 0) contributes log 1 - 1 - 0 + 1 = 0.
        const double elbo =
            logLikelihood + fb / 2.0 * (sumLogInvL - sumInvL - sumAlphaSquared + static_cast<double>(d * k));
        result.elbos.push_back(elbo);
        // The first iteration has no earlier bound to compare with, since previousElbo is then
        // just its initial 0, so stopping early takes at least two iterations.
        if (iteration > 0 && std::abs(elbo - previousElbo) < tolerance) break;
        previousElbo = elbo;
    }
    result.gamma = std::move(gamma);
    return result;
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<int64_t>& initialLabels) const {
    VBxOutput output;
    const auto t = std::ssize(features);
    if (t == 0) return output;
    const auto d = std::ssize(features.front());
    if (d == 0) {
        logger().error("VBx received empty feature vectors");
        return output;
    }

    const SignpostInterval interval("VBx Clustering Algorithm");
    std::vector<double> phi = psi_;
    if (std::ssize(phi) != d) {
        logger().warning("PLDA psi dimension (" + std::to_string(psi_.size()) +
                         ") mismatches rho dimension (" + std::to_string(d) + "); falling back to identity");
        // With variances of 1 the scaling by the root of phi leaves the features as they are.
        phi.assign(static_cast<std::size_t>(d), 1.0);
    }

    std::map<int64_t, int64_t> histogram;
    for (const int64_t label : initialLabels) ++histogram[label];
    // K is the number of distinct labels, not the largest label plus one, and is 1 when there are
    // no labels.
    const int64_t k = std::max<int64_t>(1, std::ssize(histogram));
    logger().debug("VBx warm start clusters: " + std::to_string(k) +
                   " histogram: " + histogramText(histogram));

    // Zero-filled so that a feature shorter than the first one is padded; a longer one is cut to d
    // values.
    std::vector<double> x(static_cast<std::size_t>(t * d), 0.0);
    for (int64_t row = 0; row < t; ++row) {
        const auto& feature = features[static_cast<std::size_t>(row)];
        std::copy_n(feature.begin(), std::min<int64_t>(d, std::ssize(feature)), x.begin() + row * d);
    }
    std::vector<double> initial(static_cast<std::size_t>(t * k), 0.0);
    if (!initialLabels.empty()) {
        // Rows beyond the last label stay all zero, which the softening turns into a uniform row,
        // as exp(0) is the same in all columns. The clamp keeps the column inside the row for a
        // label outside 0 to K-1.
        for (int64_t row = 0; row < t && row < std::ssize(initialLabels); ++row) {
            const int64_t column =
                std::min(std::max<int64_t>(initialLabels[static_cast<std::size_t>(row)], 0), k - 1);
            initial[static_cast<std::size_t>(row * k + column)] = 1.0;
        }
    } else {
        std::fill(initial.begin(), initial.end(), 1.0 / static_cast<double>(k));
    }

    Iterations iterations;
    try {
        iterations = runIterations(x, t, d, phi, initial, k, config_.vbx.maxIterations,
                                   config_.vbx.convergenceTolerance, config_.clustering.warmStartFa,
                                   config_.clustering.warmStartFb, 7.0);
    } catch (const ASRError& error) {
        logger().error("VBx failed to prepare BLAS arguments: " + error.description());
        // runIterations received a copy of the initial assignment, so it is still intact here. The
        // result is then the unsoftened warm start with equal weights and no bounds.
        iterations.gamma = initial;
        iterations.pi.assign(static_cast<std::size_t>(k), 1.0 / static_cast<double>(k));
        iterations.elbos.clear();
    }

    std::vector<int64_t> hard(static_cast<std::size_t>(t), 0);
    output.gamma.reserve(static_cast<std::size_t>(t));
    for (int64_t row = 0; row < t; ++row) {
        const auto begin = iterations.gamma.begin() + row * k;
        output.gamma.emplace_back(begin, begin + k);
        if (k < 2) continue;
        // The strict comparison gives a tie to the lowest cluster index. With a single cluster the
        // labels keep their initial 0.
        int64_t best = 0;
        for (int64_t c = 1; c < k; ++c) {
            if (begin[c] > begin[best]) best = c;
        }
        hard[static_cast<std::size_t>(row)] = best;
    }
    if (iterations.pi.empty()) {
        logger().debug("VBx mixture weights unavailable");
    } else {
        const auto [smallest, largest] = std::minmax_element(iterations.pi.begin(), iterations.pi.end());
        logger().debug("VBx mixture weights – min: " + swiftDescription(*smallest) +
                       ", max: " + swiftDescription(*largest) + ", count: " + std::to_string(k));
    }
    output.pi = std::move(iterations.pi);
    output.hardClusters = {std::move(hard)};
    // This is the warm start's K even when the refinement has emptied some clusters; pi shows
    // which of them still carry weight.
    output.numClusters = k;
    output.elbos = std::move(iterations.elbos);
    return output;
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<std::vector<double>>& embeddings,
                                 const std::vector<int64_t>& initialLabels,
                                 const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = cluster(features, initialLabels);
    // The speakers are the clusters the refinement kept, those the centroids are made from; the
    // warm start's count would let a cluster emptied by the refinement pass for one of the
    // speakers asked for.
    int64_t c = output.numClusters;
    if (!output.pi.empty())
        c = std::count_if(output.pi.begin(), output.pi.end(),
                          [](double weight) { return weight > kKeptClusterWeight; });
    if (!constraints || (constraints->minSpeakers <= c && c <= constraints->maxSpeakers)) return output;
    // Takes the bound that was crossed: with bounds 2 to 4, a count of 1 gives 2 and a count of 6
    // gives 4.
    const int64_t target = c < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger().info("Speaker count " + std::to_string(c) + " outside bounds [" +
                  std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                  "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::cluster(embeddings, target, 100, std::nullopt);
    // Labels, centroids and count now come from K-means, while gamma, pi and elbos still describe
    // the refinement, so their cluster count may differ from numClusters.
    output.hardClusters = {std::move(kmeans.labels)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = c;
    return output;
}

} // namespace corvandeli
