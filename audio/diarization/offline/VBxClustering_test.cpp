/*
 * Checks the refinement against a second, loop-by-loop implementation and through small inputs
 * whose outcome can be worked out by hand. The comparison runs both versions on the same random
 * data and requires equal iteration counts and nearly equal results. The remaining tests cover the
 * softened warm start, the size limit, empty input, the fallback for a psi of the wrong length,
 * and the K-means step that follows when the number of clusters with weight lies outside the
 * bounds.
 */
#include "audio/diarization/offline/VBxClustering.hpp"

#include "audio/diarization/offline/OfflineClusterAssignment.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace corvandeli {
namespace {

// The iteration written as plain loops over nested vectors, for comparison.
VBxClustering::Iterations plainIterations(const std::vector<std::vector<double>>& x, std::vector<double> phi,
                                          std::vector<std::vector<double>> gamma, int64_t maxIterations,
                                          double tolerance, double fa, double fb) {
    // The sizes are read from the first rows, so x and gamma must not be empty.
    const std::size_t t = x.size(), d = x[0].size(), k = gamma[0].size();
    for (auto& row : gamma) {
        double m = -INFINITY;
        // The compound assignment scales the entry and yields the new value for the maximum. The
        // factor must equal the softening passed to runIterations in the comparison.
        for (auto& v : row) m = std::max(m, v *= 7.0);
        double s = 0;
        for (auto& v : row) s += (v = std::exp(v - m));
        for (auto& v : row) v /= s;
    }
    std::vector<double> pi(k, 1.0 / k);
    for (auto& p : phi) p = std::max(p, 1e-12);
    std::vector<std::vector<double>> rho(t, std::vector<double>(d));
    std::vector<double> g(t);
    for (std::size_t i = 0; i < t; ++i) {
        double s = 0;
        // The assignment inside pow stores the scaled feature in rho while its square is being
        // summed.
        for (std::size_t j = 0; j < d; ++j) s += std::pow(rho[i][j] = x[i][j] * std::sqrt(phi[j]), 2);
        g[i] = -0.5 * (d * std::log(2 * M_PI) + s);
    }
    VBxClustering::Iterations out;
    double previous = 0;
    for (int64_t it = 0; it < maxIterations; ++it) {
        std::vector<std::vector<double>> invL(k, std::vector<double>(d)), alpha(k, std::vector<double>(d, 0));
        std::vector<double> lk(k, 0);
        for (std::size_t c = 0; c < k; ++c) {
            double ns = 0;
            for (std::size_t i = 0; i < t; ++i) ns += gamma[i][c];
            for (std::size_t j = 0; j < d; ++j) {
                // There is no guard here or on the sums below, so this version suits only input
                // whose scores stay finite.
                invL[c][j] = 1.0 / (fa / fb * ns * phi[j] + 1.0);
                double sum = 0;
                for (std::size_t i = 0; i < t; ++i) sum += gamma[i][c] * rho[i][j];
                alpha[c][j] = fa / fb * invL[c][j] * sum;
                lk[c] += phi[j] * (alpha[c][j] * alpha[c][j] + invL[c][j]);
            }
        }
        double ll = 0;
        for (std::size_t i = 0; i < t; ++i) {
            std::vector<double> v(k);
            double m = -INFINITY;
            for (std::size_t c = 0; c < k; ++c) {
                double dot = 0;
                for (std::size_t j = 0; j < d; ++j) dot += rho[i][j] * alpha[c][j];
                v[c] = fa * (dot - 0.5 * lk[c] + g[i]) + std::log(std::max(pi[c], 1e-8));
                m = std::max(m, v[c]);
            }
            double s = 0;
            for (double value : v) s += std::exp(value - m);
            // Overwriting gamma row by row is fine at this point, because ns, alpha and lk were
            // all computed from the old values above.
            for (std::size_t c = 0; c < k; ++c) gamma[i][c] = std::exp(v[c] - m) / s;
            ll += m + std::log(s);
        }
        double total = 0;
        for (std::size_t c = 0; c < k; ++c) {
            pi[c] = 0;
            for (std::size_t i = 0; i < t; ++i) pi[c] += gamma[i][c];
            total += pi[c];
        }
        for (auto& p : pi) p /= total;
        // Adding 1 per entry here equals the single d * k term in runIterations.
        double bound = 0;
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t j = 0; j < d; ++j)
                bound += std::log(invL[c][j]) - invL[c][j] - alpha[c][j] * alpha[c][j] + 1;
        const double elbo = ll + fb / 2 * bound;
        out.elbos.push_back(elbo);
        if (it > 0 && std::abs(elbo - previous) < tolerance) break;
        previous = elbo;
    }
    for (const auto& row : gamma) out.gamma.insert(out.gamma.end(), row.begin(), row.end());
    out.pi = pi;
    return out;
}

TEST(VBxClustering, MatchesAPlainLoopVersion) {
    // The seed is fixed, but normal_distribution may yield other numbers with another standard
    // library. That does no harm, as both versions get the same data.
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    const int64_t t = 12, d = 6, k = 3;
    std::vector<std::vector<double>> x(t, std::vector<double>(d));
    std::vector<double> flat;
    for (int64_t i = 0; i < t; ++i) {
        // Row i is shifted by 3 in dimension i % 3, which makes three groups of four rows. The
        // same value goes into the nested and the flat copy.
        for (int64_t j = 0; j < d; ++j) flat.push_back(x[i][j] = normal(random) + (i % k == j ? 3.0 : 0.0));
    }
    std::vector<double> phi{0.5, 1.0, 2.0, 0.1, 3.0, 1.5};
    std::vector<std::vector<double>> gamma(t, std::vector<double>(k, 0));
    std::vector<double> gammaFlat(t * k, 0);
    // Labels follow the groups except for row 4, which belongs to group 1 but starts in (4 + 1) %
    // 3 = 2, so the iterations have a wrong label to deal with.
    for (int64_t i = 0; i < t; ++i) gamma[i][(i + (i == 4)) % k] = gammaFlat[i * k + (i + (i == 4)) % k] = 1;

    const auto expected = plainIterations(x, phi, gamma, 20, 1e-4, 0.07, 0.8);
    const auto actual = VBxClustering::runIterations(flat, t, d, phi, gammaFlat, k, 20, 1e-4, 0.07, 0.8, 7.0);
    // Equal lengths mean that both versions stopped at the same iteration; this is an ASSERT
    // because the loop below indexes both lists.
    ASSERT_EQ(actual.elbos.size(), expected.elbos.size());
    for (std::size_t i = 0; i < actual.elbos.size(); ++i)
        EXPECT_NEAR(actual.elbos[i], expected.elbos[i], 1e-8);
    for (std::size_t i = 0; i < actual.gamma.size(); ++i)
        EXPECT_NEAR(actual.gamma[i], expected.gamma[i], 1e-10);
    for (std::size_t i = 0; i < actual.pi.size(); ++i) EXPECT_NEAR(actual.pi[i], expected.pi[i], 1e-10);
}

TEST(VBxClustering, OneFeatureConvergesAtTheSecondIteration) {
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(3, 1.0));
    // With one cluster gamma is exactly 1 from the start, so the second iteration repeats the
    // first, the bound does not move and the loop stops with two entries.
    const auto output = vbx.cluster({{0.5, -1.0, 2.0}}, {0});
    EXPECT_EQ(output.gamma, (std::vector<std::vector<double>>{{1.0}}));
    EXPECT_EQ(output.pi, (std::vector<double>{1.0}));
    EXPECT_EQ(output.hardClusters, (std::vector<std::vector<int64_t>>{{0}}));
    EXPECT_EQ(output.elbos.size(), 2u);
    EXPECT_EQ(output.numClusters, 1);
}

TEST(VBxClustering, SoftensTheWarmStart) {
    // No iteration: gamma is the softened initial assignment.
    auto result =
        VBxClustering::runIterations({0, 0, 0}, 3, 1, {1.0}, {1, 0, 1, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    // A labelled entry becomes 7 and the other stays 0, so the share is 1 / (1 + exp(-7)). Entries
    // 4 and 5 are the third row, which starts in the second cluster.
    const double high = 1.0 / (1.0 + std::exp(-7.0));
    EXPECT_NEAR(result.gamma[0], high, 1e-12);
    EXPECT_NEAR(result.gamma[0], 0.99909, 1e-5);
    EXPECT_NEAR(result.gamma[5], high, 1e-12);
    EXPECT_NEAR(result.gamma[4], 1.0 - high, 1e-12);
    EXPECT_TRUE(result.elbos.empty());
    EXPECT_EQ(result.pi, (std::vector<double>{0.5, 0.5}));
    // 2^31 is one above the largest allowed count. The empty vectors are never read, because the
    // check throws before any buffer is sized or touched.
    const auto tooMany = platform::testing::thrown<ASRError>(
        [&] { (void)VBxClustering::runIterations({}, int64_t{1} << 31, 1, {1.0}, {}, 1, 0, 1, 1, 1, 7); });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->kind(), ASRError::Kind::processingFailed);
    EXPECT_STREQ(tooMany->what(), "ASR processing failed: VBx frame count exceeds supported range");
}

TEST(VBxClustering, DegenerateInputsAndPsiFallback) {
    // Created before the calls so that it sees their log lines, which are checked at the end.
    const platform::system::LogCapture capture;
    // One value short of the 128 used below, to force the fallback to ones.
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(127, 1.0));
    EXPECT_EQ(vbx.cluster({}, {}).numClusters, 0);
    // Two features of length zero pass the check for no rows and stop at the check on the
    // dimension, which logs the error.
    EXPECT_TRUE(vbx.cluster({{}, {}}, {0, 0}).gamma.empty());
    // Two separated groups of 128-value features keep their two warm-start clusters.
    std::vector<std::vector<double>> features;
    for (int i = 0; i < 6; ++i) {
        std::vector<double> f(128, 0.0);
        f[i % 2] = 10.0;
        features.push_back(f);
    }
    const auto output = vbx.cluster(features, {0, 1, 0, 1, 0, 1});
    EXPECT_EQ(output.numClusters, 2);
    EXPECT_EQ(output.hardClusters[0], (std::vector<int64_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_LE(output.elbos.size(), 20u);
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "VBx received empty feature vectors"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "PLDA psi dimension (127) mismatches rho dimension (128); falling back to identity"),
              messages.end());
}

TEST(VBxClustering, ReclustersOutsideTheSpeakerCountBounds) {
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(2, 1.0));
    const std::vector<std::vector<double>> features{{1, 0}, {1, 0.1}, {0, 1}, {0.1, 1}};
    const std::vector<std::vector<double>> embeddings{{1, 0, 0}, {1, 0.1, 0}, {0, 1, 0}, {0, 1, 0.1}};
    // The second and third values are the minimum and maximum, 2 and 4.
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    // One distinct label gives a single cluster of weight 1, below the minimum, so K-means is
    // asked for 2.
    const auto adjusted = vbx.cluster(features, embeddings, {0, 0, 0, 0}, bounds);
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 1);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    // gamma still comes from the refinement, with one row per feature, although the labels were
    // replaced.
    EXPECT_EQ(adjusted.gamma.size(), 4u);

    // Three distinct labels give three clusters. The count lies within 2 to 4, so the early return
    // leaves originalClusterCount unset.
    const auto kept = vbx.cluster(features, embeddings, {0, 1, 2, 2}, bounds);
    EXPECT_FALSE(kept.wasAdjusted);
    EXPECT_EQ(kept.numClusters, 3);
    EXPECT_FALSE(kept.originalClusterCount);

    // One voice split 9 to 3 by the warm start: the refinement empties the smaller cluster, so
    // one speaker is left and two asked for are made by K-means.
    const VBxClustering sharp(OfflineDiarizerConfig{}, std::vector<double>(16, 10.0));
    std::vector<std::vector<double>> oneVoice;
    std::vector<std::vector<double>> voiceEmbeddings;
    std::vector<int64_t> split;
    for (int i = 0; i < 12; ++i) {
        std::vector<double> f(16, 0.0);
        f[0] = 3.0;
        // Rows share the 3.0 in dimension 0 and differ only by 0.3 in one of dimensions 1 to 5,
        // too little to hold two clusters apart.
        f[static_cast<std::size_t>(1 + i % 5)] = 0.3;
        oneVoice.push_back(f);
        // The second coordinate runs from 0 to 1.1, so K-means has distinct points to divide.
        voiceEmbeddings.push_back({1.0, 0.1 * static_cast<double>(i), 0.0});
        split.push_back(i < 9 ? 0 : 1);
    }
    const auto alone = sharp.cluster(oneVoice, split);
    // pi keeps two entries though the second has almost no weight. Counting entries would give 2
    // and satisfy the bounds below; counting weights gives 1 and triggers K-means.
    ASSERT_EQ(alone.pi.size(), 2u);
    ASSERT_LT(alone.pi[1], 1e-7);
    const SpeakerCountConstraints two{2, 2, 2};
    const auto made = sharp.cluster(oneVoice, voiceEmbeddings, split, two);
    EXPECT_TRUE(made.wasAdjusted);
    EXPECT_EQ(made.originalClusterCount, 1);
    EXPECT_EQ(made.numClusters, 2);
    EXPECT_EQ(made.centroids.size(), 2u);
    // Selecting centroids from the adjusted output must give the two that K-means made, not the
    // single cluster left in pi.
    EXPECT_EQ(selectCentroids(voiceEmbeddings, made, split).size(), 2u);
}

} // namespace
} // namespace corvandeli
