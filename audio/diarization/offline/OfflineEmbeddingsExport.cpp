/*
 * Turns the embeddings of a run and their cluster assignments into a JSON array and writes it to
 * disk, and reads single entries back. Each embedding is copied into a payload, the payload
 * becomes an object with keys in a fixed order, and the whole array is turned into text before the
 * file is touched.
 */
#include "audio/diarization/offline/OfflineEmbeddingsExport.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace corvandeli {

nlohmann::ordered_json ExportPayload::toJson() const {
    nlohmann::ordered_json object;
    object["chunkIndex"] = chunkIndex;
    object["speakerIndex"] = speakerIndex;
    object["startFrame"] = startFrame;
    object["endFrame"] = endFrame;
    object["startTime"] = startTime;
    object["endTime"] = endTime;
    // This reference points into `object`. An ordered_json object keeps its members in a vector,
    // so adding another key may move them; the array has to be filled before "rho128" is added.
    auto& embedding = object["embedding256"] = nlohmann::ordered_json::array();
    for (const float v : embedding256) embedding.push_back(platform::system::jsonNumber(v));
    object["rho128"] = rho128;
    object["cluster"] = cluster;
    return object;
}

ExportPayload ExportPayload::fromJson(const nlohmann::json& value) {
    using platform::system::decodeKey;
    // Braced initialisers are evaluated in order, so with several keys missing the first in this
    // list is the one reported. A missing "cluster" is an error too and does not fall back to -1.
    return {.chunkIndex = decodeKey<int64_t>(value, "chunkIndex"),
            .speakerIndex = decodeKey<int64_t>(value, "speakerIndex"),
            .startFrame = decodeKey<int64_t>(value, "startFrame"),
            .endFrame = decodeKey<int64_t>(value, "endFrame"),
            .startTime = decodeKey<double>(value, "startTime"),
            .endTime = decodeKey<double>(value, "endTime"),
            .embedding256 = decodeKey<std::vector<float>>(value, "embedding256"),
            .rho128 = decodeKey<std::vector<double>>(value, "rho128"),
            .cluster = decodeKey<int64_t>(value, "cluster")};
}

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    auto document = nlohmann::ordered_json::array();
    // Assignments are matched by position: two embeddings with assignments {1} get clusters 1 and
    // -1, and surplus assignments are ignored.
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        const ExportPayload payload{.chunkIndex = e.chunkIndex,
                                    .speakerIndex = e.speakerIndex,
                                    .startFrame = e.startFrame,
                                    .endFrame = e.endFrame,
                                    .startTime = e.startTime,
                                    .endTime = e.endTime,
                                    .embedding256 = e.embedding256,
                                    .rho128 = e.rho128,
                                    .cluster = i < assignments.size() ? assignments[i] : -1};
        document.push_back(payload.toJson());
    }
    // Encoding comes first, so a value that cannot be encoded throws while an earlier file at
    // `path` is still intact.
    const std::string text = platform::system::writeJson(document);
    platform::system::writeFileAtomically(std::filesystem::absolute(path), text);
    // Reached only after the write succeeded, so a failed export logs no count.
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

} // namespace corvandeli
