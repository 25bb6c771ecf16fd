#pragma once

// The embeddings export: every embedding of a run with its timing, PLDA vector and assigned
// centroid, as one JSON array of objects.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandeli {

class AppLogger;

struct ExportPayload {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
    int64_t cluster = -1; // assigned centroid, -1 when no assignment was given

    [[nodiscard]] nlohmann::ordered_json toJson() const;
    // All nine keys are required (platform::system::JsonDecodingError otherwise).
    [[nodiscard]] static ExportPayload fromJson(const nlohmann::json& value);
    bool operator==(const ExportPayload&) const = default;
};

// Writes the payloads of `embeddings` (cluster i = assignments[i] where given) to `path`, replacing
// a file there; parent folders are not created. Throws platform::system::JsonEncodingError for a
// non-finite value and platform::system::FileError when the file cannot be written. Logs the
// count through `logger`.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

} // namespace corvandeli
