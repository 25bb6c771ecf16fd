/*
 * Compares the projection with values computed independently from the fixture model's known
 * matrix, then checks which errors bad input and a bad model raise. The first test sends more
 * embeddings than one batch holds and reuses the resulting rho vectors to check the single
 * overload and the cosine similarity. The second needs an input of wrong length and a hand-built
 * model without the expected output.
 */
#include "audio/diarization/offline/PLDATransform.hpp"

#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace corvandeli {
namespace {

using platform::ml::MLModel;

class PLDATransformTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeOfflineDiarizerFixtureModels(folder.path());
        model = MLModel::load(folder.path() / "PldaRho.mlmodelc");
    }
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<MLModel> model;
};

// The fixture projects onto the first 128 Hadamard rows, scaled by 2 / 16.
double expectedRho(const std::vector<float>& embedding, int64_t row) {
    // The sign is negative when row & j has an odd number of set bits: row 5 and j = 4 share one
    // bit, giving -1. For the embedding with i = 32, row 0 is (1 + 16) * 2 / 16 = 2.125.
    double sum = 0.0;
    for (int64_t j = 0; j < 256; ++j)
        sum += (std::popcount(static_cast<std::uint64_t>(row & j)) % 2 ? -1.0 : 1.0) *
               embedding[static_cast<std::size_t>(j)];
    return sum * 2.0 / 16.0;
}

TEST_F(PLDATransformTest, ProjectsEveryEmbeddingInBatchesOf32) {
    const PLDATransform transform(model, std::vector<double>(128, 1.0));
    // The argument's type is spelled out because a bare {} would fit both overloads of
    // transform().
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 33; ++i) {
        std::vector<float> e(256, 0.0f);
        e[static_cast<std::size_t>(i)] = 1.0f;
        e[255] = 0.5f * static_cast<float>(i);
        embeddings.push_back(e);
    }
    const auto rhos = transform.transform(embeddings);
    ASSERT_EQ(rhos.size(), 33u);
    // These are the first and last rows of the full batch and the only row of the second, where a
    // wrong offset would show.
    for (const int i : {0, 31, 32}) {
        ASSERT_EQ(rhos[static_cast<std::size_t>(i)].size(), 128u);
        for (const int64_t row : {0, 5, 127})
            EXPECT_NEAR(rhos[static_cast<std::size_t>(i)][static_cast<std::size_t>(row)],
                        expectedRho(embeddings[static_cast<std::size_t>(i)], row), 1e-5);
    }
    // A batch of one must give exactly the same values as the same row within a batch of 32.
    EXPECT_EQ(transform.transform(embeddings[3]), rhos[3]);
    EXPECT_NEAR(transform.cosineSimilarity(rhos[3], rhos[3]), 1.0, 1e-12);
    EXPECT_EQ(transform.cosineSimilarity(rhos[3], std::vector<double>(128, 0.0)), 0.0);
    EXPECT_EQ(transform.cosineSimilarity(rhos[3], std::vector<double>(127, 1.0)), 0.0);
}

TEST_F(PLDATransformTest, RefusesWrongLengthsAndMissingOutputs) {
    const PLDATransform transform(model, {});
    std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 0.0f));
    // Only the last embedding is too short, yet the whole call must be refused.
    embeddings[2].resize(255);
    try {
        (void)transform.transform(embeddings);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
        EXPECT_EQ(error.errorDescription(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }

    // This model accepts the same input but names its output "other", so the warm-up, which
    // ignores the output, succeeds and the error comes from the real batch.
    platform::ml::testing::ModelBuilder b;
    b.input({.name = "embeddings", .shape = {1, 256}, .ranges = {{1, 32}, {256, 256}}})
        .output({.name = "other", .shape = {1, 256}})
        .statement("tensor<fp32, [?, 256]> other = identity(x = embeddings)[name = " + b.str("other") + "];");
    const PLDATransform noRho(MLModel::load(b.write(folder.path() / "NoRho.mlmodelc")), {});
    try {
        (void)noRho.transform(std::vector<std::vector<float>>(2, std::vector<float>(256, 1.0f)));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorDescription(), "Processing failed: PldaRho model did not produce rho output");
    }
}

} // namespace
} // namespace corvandeli
