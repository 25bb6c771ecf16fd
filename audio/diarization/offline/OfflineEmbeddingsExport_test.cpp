/*
 * Checks the export by writing real files into a temporary folder: one test reads the objects back
 * and compares them with their source, including the log line and the error for a missing key, and
 * the other provokes the encoding and file errors and checks their exact messages.
 */
#include "audio/diarization/offline/OfflineEmbeddingsExport.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace corvandeli {
namespace {

// `first` replaces element 0 of the embedding, which lets a test tell two samples apart or plant a
// NaN. The frame weights are set although the payload has no field for them.
TimedEmbedding sample(int64_t chunk, float first) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = 1;
    e.startFrame = 100;
    e.endFrame = 200;
    e.frameWeights = {1, 1};
    e.startTime = 12.0;
    e.endTime = 14.02;
    e.embedding256 = std::vector<float>(256, 0.1f);
    e.embedding256[0] = first;
    e.rho128 = std::vector<double>(128, -0.25);
    return e;
}

TEST(OfflineEmbeddingsExport, WritesOneObjectPerEmbeddingThatReadsBack) {
    platform::testing::TemporaryFolder folder;
    const auto path = (folder.path() / "embeddings.json").string();
    const AppLogger logger("OfflineDiarizer");
    // The capture has to exist before the exports, since its last message is checked below.
    const platform::system::LogCapture capture;
    // One assignment for two embeddings: the first gets cluster 1 and the second must read back as
    // -1.
    exportEmbeddings({sample(0, 0.5f), sample(3, -1.5f)}, {1}, path, logger);
    exportEmbeddings({sample(0, 0.5f), sample(3, -1.5f)}, {1}, path, logger); // replaces the file

    const auto document = platform::system::parseJson(platform::system::readFile(path));
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 2u);
    const auto first = ExportPayload::fromJson(document[0]);
    EXPECT_EQ(first.chunkIndex, 0);
    EXPECT_EQ(first.speakerIndex, 1);
    EXPECT_EQ(first.startFrame, 100);
    EXPECT_EQ(first.endFrame, 200);
    EXPECT_EQ(first.startTime, 12.0);
    EXPECT_EQ(first.endTime, 14.02);
    // 0.1f has no exact binary value, so equality here shows that floats survive the trip through
    // text unchanged.
    EXPECT_EQ(first.embedding256, sample(0, 0.5f).embedding256);
    EXPECT_EQ(first.rho128, std::vector<double>(128, -0.25));
    EXPECT_EQ(first.cluster, 1);
    EXPECT_EQ(ExportPayload::fromJson(document[1]).cluster, -1);
    EXPECT_EQ(capture.messages().back(), "Exported 2 embeddings to " + path);

    // Works on a copy, with a single key removed, so the error can only be about "cluster".
    auto missing = document[0];
    missing.erase("cluster");
    const auto error = platform::testing::thrown<platform::system::JsonDecodingError>(
        [&] { (void)ExportPayload::fromJson(missing); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "No value associated with key \"cluster\".");
}

TEST(OfflineEmbeddingsExport, NonFiniteValuesAndMissingFoldersFail) {
    platform::testing::TemporaryFolder folder;
    const AppLogger logger("OfflineDiarizer");
    const auto notFinite = platform::testing::thrown<platform::system::JsonEncodingError>(
        [&] { exportEmbeddings({sample(0, NAN)}, {0}, (folder.path() / "e.json").string(), logger); });
    ASSERT_TRUE(notFinite);
    // The message locates the value: payload 0, key embedding256, element 0, which is where
    // sample() put the NaN.
    EXPECT_STREQ(notFinite->what(), "[0].embedding256[0]: Unable to encode Double.nan directly in JSON.");
    // The parent folder does not exist and the export does not create it, so the write itself has
    // to fail.
    const auto noFolder = platform::testing::thrown<platform::system::FileError>([&] {
        exportEmbeddings({sample(0, 1)}, {0}, (folder.path() / "missing" / "e.json").string(), logger);
    });
    ASSERT_TRUE(noFolder);
    EXPECT_EQ(std::string(noFolder->what()), "Could not write \"" +
                                                 (folder.path() / "missing" / "e.json").string() +
                                                 "\": No such file or directory");
}

} // namespace
} // namespace corvandeli
