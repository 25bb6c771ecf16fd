/*
 * Groups embeddings by centroid-linkage agglomerative clustering. cluster scales the rows to unit
 * length, computeCentroidLinkage turns them into n - 1 merge rows, cutDendrogram splits that tree
 * at a distance limit, and the labels are renumbered by first appearance. Leaves have ids 0 to n -
 * 1 and the merge at step s creates id n + s, a numbering shared by the linkage, its output rows
 * and the cut. The linkage compares squared distances and takes roots only when it writes its
 * rows. Failures come back as status codes, on which cluster gives each embedding its own label.
 */
#include "audio/diarization/offline/AHCClustering.hpp"

#include "audio/diarization/offline/DiarizationSignposts.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/NumberText.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

namespace corvandeli {

namespace {

// Status values of computeCentroidLinkage. cluster treats anything but this one as a failure and
// logs the number.
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kNullArgument = 1;
constexpr std::uint32_t kTooLarge = 2;
constexpr std::uint32_t kCapacity = 3;
constexpr std::uint32_t kOutOfMemory = 4;
constexpr std::uint32_t kStandardFailure = 5;
constexpr std::uint32_t kOtherFailure = 255;

// Thrown as soon as a distance is NaN. NaN compares false with everything, so it would silently
// break the nearest-neighbour search and the heap order.
struct NaNDistance {};

// Squared Euclidean distances sum into 16 lanes (element k into lane k % 16), each lane with its
// own fused multiply-adds in order, and the lanes fold in one fixed tree. A single running sum
// would be one long dependency chain that the compiler may not reorder; the lanes let the vector
// path run four chains of four at once, and the scalar path computes the same bits without it.
constexpr std::int64_t kDistanceLanes = 16;

double foldLanes(const double* lane) {
    double quarter[4];
    // Lanes four apart are added first, as adding whole registers would do. Floating-point
    // addition is not associative, so both kernels must end in this same function to agree to the
    // last bit.
    for (int i = 0; i < 4; ++i) quarter[i] = (lane[i] + lane[4 + i]) + (lane[8 + i] + lane[12 + i]);
    return (quarter[0] + quarter[1]) + (quarter[2] + quarter[3]);
}

double squaredDistanceScalar(const double* x, const double* y, std::int64_t d) {
    double lane[kDistanceLanes] = {};
    for (std::int64_t k = 0; k < d; ++k) {
        const double difference = x[k] - y[k];
        // std::fma rounds once, as the vector instruction does; a separate product and sum would
        // round twice and could differ.
        lane[k % kDistanceLanes] = std::fma(difference, difference, lane[k % kDistanceLanes]);
    }
    return foldLanes(lane);
}

// Compiled for AVX2 and FMA whatever the build flags are, so it may run only after
// squaredDistanceKernel has found both on the processor.
__attribute__((target("avx2,fma"))) double squaredDistanceVector(const double* x, const double* y,
                                                                 std::int64_t d) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::int64_t k = 0;
    // a0 holds lanes 0 to 3, a1 lanes 4 to 7, a2 lanes 8 to 11 and a3 lanes 12 to 15. The loads
    // are unaligned because a row can start at any multiple of d.
    for (; k + kDistanceLanes <= d; k += kDistanceLanes) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k));
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + k + 4), _mm256_loadu_pd(y + k + 4));
        const __m256d d2 = _mm256_sub_pd(_mm256_loadu_pd(x + k + 8), _mm256_loadu_pd(y + k + 8));
        const __m256d d3 = _mm256_sub_pd(_mm256_loadu_pd(x + k + 12), _mm256_loadu_pd(y + k + 12));
        a0 = _mm256_fmadd_pd(d0, d0, a0);
        a1 = _mm256_fmadd_pd(d1, d1, a1);
        a2 = _mm256_fmadd_pd(d2, d2, a2);
        a3 = _mm256_fmadd_pd(d3, d3, a3);
    }
    double lane[kDistanceLanes];
    _mm256_storeu_pd(lane, a0);
    _mm256_storeu_pd(lane + 4, a1);
    _mm256_storeu_pd(lane + 8, a2);
    _mm256_storeu_pd(lane + 12, a3);
    // k is a multiple of 16 here, so the leftover elements start again at lane 0, as in the scalar
    // path. With d = 20, elements 16 to 19 go into lanes 0 to 3.
    for (std::int64_t l = 0; k < d; ++k, ++l) {
        const double difference = x[k] - y[k];
        lane[l] = std::fma(difference, difference, lane[l]);
    }
    return foldLanes(lane);
}

using SquaredDistance = double (*)(const double*, const double*, std::int64_t);

SquaredDistance squaredDistanceKernel() {
    // Chosen on the first call and kept; concurrent first calls wait for the initialisation.
    static const SquaredDistance kernel = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                              ? squaredDistanceVector
                                              : squaredDistanceScalar;
    return kernel;
}

// A binary min-heap of ids keyed by their recorded nearest-neighbour distance.
class DistanceHeap {
public:
    // Refers to the caller's key vector without copying it: the linkage first writes a key, then
    // tells the heap which id it concerns. idCapacity must cover ids of later merges too, as they
    // enter through replace.
    DistanceHeap(const std::vector<double>& keys, std::int64_t idCapacity, std::int64_t initialSize)
        : keys_(keys), ids_(static_cast<std::size_t>(initialSize)),
          positions_(static_cast<std::size_t>(idCapacity)) {
        for (std::int64_t p = 0; p < initialSize; ++p) place(p, p + 1); // ids 1 ... n - 1
        // Sifting from the last parent back to the root builds the heap in linear time.
        for (std::int64_t p = initialSize / 2 - 1; p >= 0; --p) siftDown(p);
    }

    [[nodiscard]] std::int64_t top() const { return ids_[0]; }

    // The key of `id` grew.
    void increased(std::int64_t id) { siftDown(positions_[static_cast<std::size_t>(id)]); }

    // The last id fills the gap. It may come from another branch, so it can belong above or below
    // that slot, and comparing it with the removed key picks the direction.
    void remove(std::int64_t id) {
        const std::int64_t position = positions_[static_cast<std::size_t>(id)];
        const double removedKey = key(id);
        const std::int64_t last = ids_.back();
        ids_.pop_back();
        // The removed id was itself in the last slot, so there is no gap.
        if (position == std::ssize(ids_)) return;
        place(position, last);
        if (key(last) <= removedKey) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    // `replacement` takes the slot of `id`, whose key was `oldKey`.
    void replace(std::int64_t id, std::int64_t replacement, double oldKey) {
        // The entry for id in positions_ stays behind, out of date, so the heap must not be asked
        // about that id again.
        const std::int64_t position = positions_[static_cast<std::size_t>(id)];
        place(position, replacement);
        if (key(replacement) <= oldKey) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

private:
    [[nodiscard]] double key(std::int64_t id) const { return keys_[static_cast<std::size_t>(id)]; }
    [[nodiscard]] double keyAt(std::int64_t position) const {
        return key(ids_[static_cast<std::size_t>(position)]);
    }

    // The only writer of both arrays after construction, which keeps positions_[ids_[p]] == p for
    // the occupied slots. That is how an id is found without a search.
    void place(std::int64_t position, std::int64_t id) {
        ids_[static_cast<std::size_t>(position)] = id;
        positions_[static_cast<std::size_t>(id)] = position;
    }

    void swapPositions(std::int64_t a, std::int64_t b) {
        const std::int64_t idA = ids_[static_cast<std::size_t>(a)];
        place(a, ids_[static_cast<std::size_t>(b)]);
        place(b, idA);
    }

    void siftDown(std::int64_t position) {
        const std::int64_t size = std::ssize(ids_);
        for (;;) {
            const std::int64_t left = 2 * position + 1;
            if (left >= size) return;
            std::int64_t child = left;
            // On equal keys the left child is taken, which helps make the order of tied merges
            // repeatable.
            if (left + 1 < size && keyAt(left + 1) < keyAt(left)) child = left + 1;
            if (!(keyAt(child) < keyAt(position))) return;
            swapPositions(position, child);
            position = child;
        }
    }

    void siftUp(std::int64_t position) {
        while (position > 0) {
            const std::int64_t parent = (position - 1) / 2;
            if (!(keyAt(position) < keyAt(parent))) return;
            swapPositions(position, parent);
            position = parent;
        }
    }

    const std::vector<double>& keys_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> positions_;
};

// Keeps, for the active ids, the nearest lower id and its squared distance, and repeatedly merges
// the pair at the top of the heap. Entries whose neighbour has been merged away are refreshed only
// when they reach the top. Needs n of at least 2 and room for 4 * (n - 1) values in output. Memory
// grows with n * d, as no distance matrix is stored.
void linkage(const double* observations, std::int64_t n, std::int64_t d, double* output) {
    const std::int64_t idCount = 2 * n - 1;
    std::vector<double> centroids(static_cast<std::size_t>((n - 1) * d), 0.0);
    std::vector<std::int32_t> members(static_cast<std::size_t>(idCount), 0);
    std::fill(members.begin(), members.begin() + n, 1);
    std::vector<std::int32_t> mergeFirst(static_cast<std::size_t>(n - 1));
    std::vector<std::int32_t> mergeSecond(static_cast<std::size_t>(n - 1));
    std::vector<double> mergeDistance(static_cast<std::size_t>(n - 1));
    std::vector<std::int64_t> neighbour(static_cast<std::size_t>(2 * n - 2), 0);
    std::vector<double> minimum(static_cast<std::size_t>(2 * n - 2), 0.0);
    // Active ids as a doubly linked list in increasing order; every id starts active.
    std::vector<std::int64_t> next(static_cast<std::size_t>(idCount + 1));
    // One slot more than there are ids, so the highest id also has a successor inside the arrays.
    std::vector<std::int64_t> previous(static_cast<std::size_t>(idCount + 1));
    std::vector<char> active(static_cast<std::size_t>(idCount), 1);
    for (std::int64_t id = 0; id <= idCount; ++id) {
        next[static_cast<std::size_t>(id)] = id + 1;
        previous[static_cast<std::size_t>(id)] = id - 1;
    }
    // The lowest active id, head of the list.
    std::int64_t start = 0;
    const auto deactivate = [&](std::int64_t id) {
        active[static_cast<std::size_t>(id)] = 0;
        const std::int64_t before = previous[static_cast<std::size_t>(id)];
        const std::int64_t after = next[static_cast<std::size_t>(id)];
        // The head has no predecessor to relink, so the start moves on instead.
        if (id == start) {
            start = after;
        } else {
            next[static_cast<std::size_t>(before)] = after;
        }
        previous[static_cast<std::size_t>(after)] = before;
    };

    const auto coordinates = [&](std::int64_t id) {
        // Leaves are read in place from the input; only merged clusters have stored centroids.
        return id < n ? observations + id * d : centroids.data() + (id - n) * d;
    };
    const SquaredDistance kernel = squaredDistanceKernel();
    const auto squaredDistance = [&](std::int64_t a, std::int64_t b) {
        const double sum = kernel(coordinates(a), coordinates(b), d);
        if (std::isnan(sum)) throw NaNDistance{};
        return sum;
    };
    // Nearest active id below `limit`, ties to the lower id.
    const auto nearestBelow = [&](std::int64_t id, std::int64_t limit, std::int64_t& best) {
        // The first active id is taken without checking it against the limit, so the caller must
        // make sure that an active id below the limit exists.
        std::int64_t j = start;
        best = j;
        double smallest = squaredDistance(id, j);
        for (j = next[static_cast<std::size_t>(j)]; j < limit; j = next[static_cast<std::size_t>(j)]) {
            const double candidate = squaredDistance(id, j);
            if (candidate < smallest) {
                smallest = candidate;
                best = j;
            }
        }
        return smallest;
    };

    // Compares all pairs once, n * (n - 1) / 2 distances; the strict comparison gives ties to the
    // lower id.
    for (std::int64_t i = 1; i < n; ++i) {
        double smallest = std::numeric_limits<double>::infinity();
        std::int64_t best = 0;
        for (std::int64_t j = 0; j < i; ++j) {
            const double candidate = squaredDistance(i, j);
            if (candidate < smallest) {
                smallest = candidate;
                best = j;
            }
        }
        minimum[static_cast<std::size_t>(i)] = smallest;
        neighbour[static_cast<std::size_t>(i)] = best;
    }
    // The heap holds the active ids except the lowest, which has nothing below it to pair with. At
    // the start these are 1 to n - 1.
    DistanceHeap heap(minimum, 2 * n - 2, n - 1);

    for (std::int64_t step = 0; step < n - 1; ++step) {
        const std::int64_t c = n + step;
        std::int64_t x = heap.top();
        // The recorded neighbour is gone. The old key was a minimum over a larger set of the same
        // ids, so a new search cannot lower it. Sifting down is therefore enough, and stale
        // entries deeper in the heap can wait, since their keys are never too large.
        while (!active[static_cast<std::size_t>(neighbour[static_cast<std::size_t>(x)])]) {
            std::int64_t best = 0;
            minimum[static_cast<std::size_t>(x)] = nearestBelow(x, x, best);
            neighbour[static_cast<std::size_t>(x)] = best;
            heap.increased(x);
            x = heap.top();
        }
        // Neighbours are searched among lower ids only, so y is less than x.
        const std::int64_t y = neighbour[static_cast<std::size_t>(x)];
        mergeFirst[static_cast<std::size_t>(step)] = static_cast<std::int32_t>(x);
        mergeSecond[static_cast<std::size_t>(step)] = static_cast<std::int32_t>(y);
        mergeDistance[static_cast<std::size_t>(step)] = minimum[static_cast<std::size_t>(x)];
        // Both must leave the list before the search for c below, or c could pick one of its own
        // parts.
        deactivate(x);
        deactivate(y);
        // The last merge leaves no other cluster for c to be compared with, and nothing would read
        // its centroid.
        if (c == 2 * n - 2) break;

        const double mx = members[static_cast<std::size_t>(x)];
        const double my = members[static_cast<std::size_t>(y)];
        const double* px = coordinates(x);
        const double* py = coordinates(y);
        double* pc = centroids.data() + step * d;
        // The mean weighted by member counts, which is the centroid of all leaves under c: two
        // members at 1 and one at 4 give (1 * 2 + 4 * 1) / 3 = 2.
        for (std::int64_t k = 0; k < d; ++k) pc[k] = std::fma(px[k], mx, py[k] * my) / (mx + my);
        members[static_cast<std::size_t>(c)] =
            members[static_cast<std::size_t>(x)] + members[static_cast<std::size_t>(y)];

        std::int64_t best = 0;
        const double oldKey = minimum[static_cast<std::size_t>(x)];
        // Ids of later merges are already linked into the list, so the limit c keeps their
        // unwritten centroids out of the search.
        minimum[static_cast<std::size_t>(c)] = nearestBelow(c, c, best);
        neighbour[static_cast<std::size_t>(c)] = best;
        // Takes y out of the heap, or, if y was the lowest id and so not in it, the new lowest id;
        // then c takes the slot of x. With n = 4 and a merge of 2 and 0, id 1 becomes the lowest
        // and leaves, 4 replaces 2, and the heap holds 3 and 4.
        heap.remove(y < start ? start : y);
        heap.replace(x, c, oldKey);
    }

    std::vector<double> sizes(static_cast<std::size_t>(n - 1));
    // A merge refers only to leaves and earlier merges, so the sizes it needs are already filled
    // in.
    const auto sizeOf = [&](std::int64_t id) {
        return id < n ? 1.0 : sizes[static_cast<std::size_t>(id - n)];
    };
    for (std::int64_t s = 0; s < n - 1; ++s) {
        const std::int64_t a = mergeFirst[static_cast<std::size_t>(s)];
        const std::int64_t b = mergeSecond[static_cast<std::size_t>(s)];
        sizes[static_cast<std::size_t>(s)] = sizeOf(a) + sizeOf(b);
        double* row = output + 4 * s;
        // A row holds the smaller id, the larger id, the distance and the number of leaves. Rows
        // stay in merge order and need not rise in distance, because a new centroid can lie closer
        // to a third cluster than its two parts were to each other.
        row[0] = static_cast<double>(std::min(a, b));
        row[1] = static_cast<double>(std::max(a, b));
        row[2] = std::sqrt(mergeDistance[static_cast<std::size_t>(s)]);
        row[3] = sizes[static_cast<std::size_t>(s)];
    }
}

// Top-down cut: a node at or below `limit` labels all its leaves at once.
std::vector<int64_t> cutDendrogram(const std::vector<double>& rows, std::int64_t n, double limit) {
    std::vector<int64_t> labels(static_cast<std::size_t>(n), -1);
    int64_t nextLabel = 0;
    // Id of the last merge, the root of the tree.
    std::vector<std::int64_t> stack{2 * n - 2};
    std::vector<std::int64_t> below;
    // An explicit stack, because a chain-shaped tree can be n - 1 levels deep.
    while (!stack.empty()) {
        const std::int64_t id = stack.back();
        stack.pop_back();
        if (id < n) {
            if (labels[static_cast<std::size_t>(id)] < 0) labels[static_cast<std::size_t>(id)] = nextLabel++;
            continue;
        }
        const double* row = rows.data() + 4 * (id - n);
        const auto left = static_cast<std::int64_t>(row[0]);
        const auto right = static_cast<std::int64_t>(row[1]);
        if (row[2] <= limit) {
            // Merges further down may lie above the limit, as centroid distances can shrink from
            // one step to the next. They are not split again.
            const int64_t label = nextLabel++;
            below.assign({left, right});
            while (!below.empty()) {
                const std::int64_t node = below.back();
                below.pop_back();
                if (node < n) {
                    labels[static_cast<std::size_t>(node)] = label;
                } else {
                    const double* inner = rows.data() + 4 * (node - n);
                    below.push_back(static_cast<std::int64_t>(inner[0]));
                    below.push_back(static_cast<std::int64_t>(inner[1]));
                }
            }
        } else {
            // The right child is popped first, so label numbers follow this walk and not the input
            // order; cluster renumbers them.
            stack.push_back(left);
            stack.push_back(right);
        }
    }
    for (auto& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

} // namespace

std::uint32_t computeCentroidLinkage(const double* observations, std::uint64_t n, std::uint64_t d,
                                     double* output, std::uint64_t outputCapacity) noexcept {
    // The pointers are checked before the count, so even n = 0 needs both, while n = 0 with d = 0
    // succeeds.
    if (observations == nullptr || output == nullptr) return kNullArgument;
    if (n == 0) return kSuccess;
    if (d == 0) return kNullArgument;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    if (n >= kLimit || d >= kLimit) return kTooLarge;
    // n is at least 1 here, so n - 1 cannot wrap, and the size limit above keeps the product in
    // range. Three observations need 8 values.
    if (outputCapacity < 4 * (n - 1)) return kCapacity;
    if (n == 1) return kSuccess;
    try {
        linkage(observations, static_cast<std::int64_t>(n), static_cast<std::int64_t>(d), output);
        return kSuccess;
    } catch (const NaNDistance&) {
        return kStandardFailure;
    } catch (const std::bad_alloc&) {
        // Has to come before the std::exception handler: bad_alloc derives from it and would be
        // reported as kStandardFailure.
        return kOutOfMemory;
    } catch (const std::exception&) {
        return kStandardFailure;
    } catch (...) {
        return kOtherFailure;
    }
}

AHCClustering::AHCClustering() = default;

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                            double threshold) const {
    const auto n = std::ssize(embeddings);
    if (n == 0) return {};
    // The first row sets the length for all rows, so none may be shorter.
    const auto d = std::ssize(embeddings.front());
    // Without coordinates nothing separates the rows, so they share cluster 0.
    if (d == 0) return std::vector<int64_t>(static_cast<std::size_t>(n), 0);
    if (n == 1) return {0};

    const SignpostInterval interval("Agglomerative Hierarchical Clustering");
    const AppLogger logger("OfflineAHC");
    std::vector<double> matrix(static_cast<std::size_t>(n * d), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto& row = embeddings[static_cast<std::size_t>(i)];
        double sumOfSquares = 0.0;
        for (std::int64_t k = 0; k < d; ++k)
            sumOfSquares += row[static_cast<std::size_t>(k)] * row[static_cast<std::size_t>(k)];
        // A zero row has no direction and keeps the zeros of the matrix, which puts it at distance
        // 1 from the unit rows.
        if (sumOfSquares <= 0) continue; // NaN rows go on and fail the linkage
        const double factor = 1.0 / std::sqrt(sumOfSquares);
        for (std::int64_t k = 0; k < d; ++k)
            matrix[static_cast<std::size_t>(i * d + k)] = row[static_cast<std::size_t>(k)] * factor;
    }

    std::vector<double> rows(static_cast<std::size_t>(4 * (n - 1)), 0.0);
    const std::uint32_t status =
        computeCentroidLinkage(matrix.data(), static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(d),
                               rows.data(), rows.size());
    if (status != kSuccess) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        // The caller still gets one label per embedding, 0 to n - 1, so a single NaN row leaves
        // the whole input unclustered.
        std::vector<int64_t> own(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) own[static_cast<std::size_t>(i)] = i;
        return own;
    }

    // Stays infinite for a NaN threshold, which puts everything into one cluster.
    double limit = std::numeric_limits<double>::infinity();
    if (!std::isnan(threshold)) {
        if (std::abs(threshold) > 1)
            logger.debug("Clustering threshold " + platform::system::swiftDescription(threshold) +
                         " outside cosine range; clamping to [-1, 1]");
        // Unit vectors have squared distance 2 - 2 * cosine, so a similarity threshold becomes a
        // distance limit: 0.5 gives 1, 0 gives about 1.414 and -1 gives 2. At 1 or more the limit
        // is 0, which only merges at distance zero can meet.
        limit = threshold >= 1 ? 0.0 : std::sqrt(std::max(0.0, 2.0 - 2.0 * std::max(threshold, -1.0)));
    }
    const auto labels = cutDendrogram(rows, n, limit);

    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> result(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The size is read before the insertion, so the first new label gets 0: labels 5, 5, 2
        // become 0, 0, 1.
        const auto [entry, inserted] = renumbered.try_emplace(labels[i], std::ssize(renumbered));
        result[i] = entry->second;
    }
    return result;
}

} // namespace corvandeli
