/*
 * Turns optional speaker settings into consistent bounds and splits embeddings into k groups.
 * After the short paths for trivial input, the clustering works on unit-length copies, takes k
 * shuffled points as first centroids, then alternates between labelling points and averaging them
 * until the labels repeat or the limit is reached. One generator serves both the shuffle and the
 * re-seeding of empty clusters, so the number and order of its draws decide what a given seed
 * returns.
 */
#include "audio/diarization/offline/KMeansClustering.hpp"

#include "audio/diarization/offline/DiarizationSignposts.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/SecureRandom.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace corvandeli {

namespace {

// The state advances by unsigned arithmetic that wraps modulo 2^64, so a seed fixes the whole
// sequence on every platform.
class LinearCongruentialGenerator {
public:
    explicit LinearCongruentialGenerator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_;
    }

    // Uniform in [0, bound) without modulo bias.
    std::uint64_t below(std::uint64_t bound) {
        // The high half of the 128-bit product scales the draw to the bound: a draw of 2^63 with
        // bound 4 gives 2 * 2^64, hence 2.
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        auto low = static_cast<std::uint64_t>(product);
        if (low < bound) {
            // This is 2^64 mod bound, the number of surplus low halves that would favour some
            // results; for bound 10 it is 6, so low halves 0 ... 5 are drawn again. It is smaller
            // than bound, so the division is needed only when low is below bound.
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }

private:
    std::uint64_t state_;
};

std::uint64_t freshSeed() {
    std::uint64_t seed = 0;
    try {
        platform::system::fillSecureRandom(std::as_writable_bytes(std::span(&seed, 1)));
    } catch (const platform::system::SecureRandomError&) {
        // Clustering must not fail for want of entropy; any seed gives a valid clustering.
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

// Reads b up to the length of a, so the caller must compare the sizes first.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double difference = a[k] - b[k];
        sum += difference * difference;
    }
    return sum;
}

} // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t embeddingCount,
                                                         std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
    const int64_t n = embeddingCount;
    // An exact count fills both bounds and hides the other two settings. With 5 embeddings and an
    // exact count of 8, both become 8 and are then capped at 5.
    const int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    const int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    SpeakerCountConstraints resolved;
    // The outer maximum comes last so that zero embeddings still give bounds of 1.
    resolved.minSpeakers = std::max<int64_t>(1, std::min(lower, n));
    resolved.maxSpeakers = std::max<int64_t>(1, std::min(upper, n));
    static const AppLogger logger("SpeakerCountConstraints");
    if (resolved.minSpeakers > resolved.maxSpeakers) {
        logger.warning("minSpeakers (" + std::to_string(resolved.minSpeakers) + ") > maxSpeakers (" +
                       std::to_string(resolved.maxSpeakers) + "); clamping minSpeakers to " +
                       std::to_string(resolved.maxSpeakers));
        resolved.minSpeakers = resolved.maxSpeakers;
    }
    // Must follow the clamping above: a minimum of 3 with a maximum of 2 becomes 2 and 2, which
    // counts as an exact number.
    if (resolved.minSpeakers == resolved.maxSpeakers) resolved.numSpeakers = resolved.minSpeakers;
    logger.debug("Resolved constraints: numSpeakers=" +
                 (resolved.numSpeakers ? std::to_string(*resolved.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(resolved.minSpeakers) +
                 ", max=" + std::to_string(resolved.maxSpeakers));
    return resolved;
}

KMeansResult KMeansClustering::cluster(const std::vector<std::vector<double>>& embeddings, int64_t k,
                                       int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const SignpostInterval interval("KMeans Clustering");
    static const AppLogger logger("KMeansClustering");
    KMeansResult result;
    const auto n = std::ssize(embeddings);
    if (n == 0) return result;
    const auto d = std::ssize(embeddings.front());
    // Without dimensions or a usable k all points share label 0 and no centroids are returned.
    if (d == 0 || k < 1) {
        result.labels.assign(static_cast<std::size_t>(n), 0);
        return result;
    }
    // Each embedding is its own cluster here, and the centroids are the inputs as passed, not
    // scaled to unit length.
    if (k >= n) {
        for (int64_t i = 0; i < n; ++i) result.labels.push_back(i);
        result.centroids = embeddings;
        return result;
    }

    LinearCongruentialGenerator generator(seed ? *seed : freshSeed());
    std::vector<std::vector<double>> points = embeddings;
    for (auto& point : points) {
        double sumOfSquares = 0.0;
        for (const double v : point) sumOfSquares += v * v;
        const double norm = std::sqrt(sumOfSquares);
        // Vectors of almost no length stay as they are, because dividing by such a norm would blow
        // up rounding noise. For the others only direction counts: {3, 0} and {1, 0} become the
        // same point.
        if (norm > 1e-10) {
            for (double& v : point) v /= norm;
        }
    }

    std::vector<int64_t> order(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
    // Swapping position i with a random one at or after it yields a permutation, so the first k
    // entries are distinct indices, though their points may be equal. The shuffle runs to the end
    // although only k entries are read; stopping earlier would shift later draws and change seeded
    // results.
    for (int64_t i = 0; i + 1 < n; ++i) {
        const auto r = static_cast<int64_t>(generator.below(static_cast<std::uint64_t>(n - i)));
        std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(i + r)]);
    }
    std::vector<std::vector<double>> centroids;
    for (int64_t c = 0; c < k; ++c)
        centroids.push_back(points[static_cast<std::size_t>(order[static_cast<std::size_t>(c)])]);

    // With an iteration limit of 0 the zero labels and the starting centroids are returned as they
    // are.
    std::vector<int64_t> previous(static_cast<std::size_t>(n), 0);
    std::vector<int64_t> assignment(static_cast<std::size_t>(n), 0);
    std::vector<std::vector<double>> sums(static_cast<std::size_t>(k),
                                          std::vector<double>(static_cast<std::size_t>(d)));
    std::vector<int64_t> counts(static_cast<std::size_t>(k));
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        for (int64_t i = 0; i < n; ++i) {
            const auto& point = points[static_cast<std::size_t>(i)];
            double best = std::numeric_limits<double>::infinity();
            int64_t bestIndex = 0;
            for (int64_t c = 0; c < k; ++c) {
                const auto& centroid = centroids[static_cast<std::size_t>(c)];
                // Embeddings of uneven length are not compared; a point that matches no centroid's
                // length keeps index 0.
                if (centroid.size() != point.size()) continue;
                const double distance = squaredDistance(point, centroid);
                // The strict comparison gives ties to the lower index and lets a NaN distance
                // never win.
                if (distance < best) {
                    best = distance;
                    bestIndex = c;
                }
            }
            assignment[static_cast<std::size_t>(i)] = bestIndex;
        }
        // Leaving before the update keeps the centroids that this assignment was measured against.
        if (assignment == previous) break;

        for (auto& sum : sums) std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int64_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(assignment[static_cast<std::size_t>(i)]);
            const auto& point = points[static_cast<std::size_t>(i)];
            // Bounded by both lengths, since a sum row has d entries and a point may have more or
            // fewer.
            for (int64_t j = 0; j < d && j < std::ssize(point); ++j)
                sums[c][static_cast<std::size_t>(j)] += point[static_cast<std::size_t>(j)];
            ++counts[c];
        }
        for (int64_t c = 0; c < k; ++c) {
            auto& centroid = centroids[static_cast<std::size_t>(c)];
            const int64_t count = counts[static_cast<std::size_t>(c)];
            if (count > 0) {
                centroid = sums[static_cast<std::size_t>(c)];
                for (double& v : centroid) v /= static_cast<double>(count);
            } else {
                // An average over no points would divide by zero, so the cluster restarts at a
                // random point and may coincide with another centroid.
                centroid = points[static_cast<std::size_t>(generator.below(static_cast<std::uint64_t>(n)))];
            }
        }
        if (iteration > 80)
            logger.warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        previous = assignment;
    }
    // When the limit ended the loop, the centroids were averaged from these labels, but the labels
    // were not measured against them again.
    result.labels = std::move(assignment);
    result.centroids = std::move(centroids);
    return result;
}

} // namespace corvandeli
