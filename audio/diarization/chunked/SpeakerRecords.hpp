#pragma once

// The records of the chunked diarizer's speaker database: a known speaker with its main embedding
// and a bounded history of observations, one observation, an immutable summary with a numeric
// id, and the four ways known speakers can be loaded. Plain values without shared state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/Json.hpp"
#include "platform/system/Uuid.hpp"

namespace corvandeli {

using SpeakerClock = std::chrono::system_clock;
using SpeakerTime = SpeakerClock::time_point;

// The most observations a speaker's history keeps.
inline constexpr int64_t kSpeakerHistoryLimit = 50;
// An observation whose sum of squares is not above this, or that holds a value that is not
// finite, is ignored.
inline constexpr float kMinObservationSumOfSquares = 0.01f;

// A speaker id read as a number: an optional "+" or "-" and one or more ASCII digits, nothing
// else, within the signed 64-bit range; nothing for any other text.
[[nodiscard]] std::optional<int64_t> speakerIdNumber(std::string_view id) noexcept;

// One observed embedding of one audio segment; normalised by the constructor.
class RawEmbedding {
public:
    RawEmbedding(platform::system::Uuid segmentId, std::span<const float> embedding, SpeakerTime timestamp);

    [[nodiscard]] const platform::system::Uuid& segmentId() const noexcept { return segmentId_; }
    [[nodiscard]] const std::vector<float>& embedding() const noexcept { return embedding_; }
    [[nodiscard]] SpeakerTime timestamp() const noexcept { return timestamp_; }

    // Keys "segmentId", "embedding", "timestamp" (seconds since 2001-01-01). Decoding stores the
    // embedding as read and throws platform::system::JsonDecodingError for a missing or mistyped
    // key.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    [[nodiscard]] static RawEmbedding fromJson(const nlohmann::json& value,
                                               const platform::system::JsonPath& path = {});

private:
    RawEmbedding() = default;
    platform::system::Uuid segmentId_;
    std::vector<float> embedding_;
    SpeakerTime timestamp_{};
};

class SendableSpeaker;

// A known speaker. Equality and hashing use the id alone.
class Speaker {
public:
    // Without an id, a fresh upper-case UUID text; without a name, the id. The embedding is
    // normalised; both times default to now.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> embedding,
            float duration, std::optional<SpeakerTime> createdAt = std::nullopt,
            std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

    [[nodiscard]] const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0.0f; // seconds
    SpeakerTime createdAt{};
    SpeakerTime updatedAt{};
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Appends an observation (dropping the oldest at the limit) and rebuilds the main embedding;
    // an observation with a sum of squares not above 0.01 or a value that is not finite changes
    // nothing.
    void addRawEmbedding(const RawEmbedding& raw);
    // The normalised mean of the history entries of the first entry's length; no change for an
    // empty history.
    void recalculateMainEmbedding();
    // Records the observation, rebuilds the mean and blends the observation into it with `alpha`
    // as the weight of the mean; adds the duration and counts the update. An observation that
    // addRawEmbedding would ignore changes nothing.
    void updateMainEmbedding(std::span<const float> embedding, const platform::system::Uuid& segmentId,
                             float duration, float alpha);
    // Absorbs the other speaker's history (the newest 50 when more), duration and update count.
    void mergeWith(const Speaker& other, std::optional<std::string> newName = std::nullopt);
    // Drops the first observation of the segment and rebuilds the main embedding.
    std::optional<RawEmbedding> removeRawEmbedding(const platform::system::Uuid& segmentId);

    [[nodiscard]] SendableSpeaker toSendable() const;

    // Keys in this order: "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
    // "updateCount", "rawEmbeddings", "isPermanent". Decoding stores the values as read.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    [[nodiscard]] static Speaker fromJson(const nlohmann::json& value,
                                          const platform::system::JsonPath& path = {});

    friend bool operator==(const Speaker& a, const Speaker& b) noexcept { return a.id_ == b.id_; }

private:
    std::string id_;
};

// An immutable summary of a speaker with a numeric id. Equality compares id and name; hashing
// uses the id.
class SendableSpeaker {
public:
    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerTime createdAt, SpeakerTime updatedAt);
    // The id is the speaker id read as a number, else the absolute value of a hash of the id
    // text (never negative).
    explicit SendableSpeaker(const Speaker& speaker);

    [[nodiscard]] int64_t id() const noexcept { return id_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] float duration() const noexcept { return duration_; }
    [[nodiscard]] const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
    [[nodiscard]] SpeakerTime createdAt() const noexcept { return createdAt_; }
    [[nodiscard]] SpeakerTime updatedAt() const noexcept { return updatedAt_; }
    // The name, or "Speaker #<id>" when it is empty.
    [[nodiscard]] std::string displayName() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) noexcept {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

private:
    int64_t id_ = 0;
    std::string name_;
    float duration_ = 0.0f;
    std::vector<float> mainEmbedding_;
    SpeakerTime createdAt_{};
    SpeakerTime updatedAt_{};
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// Shared by the records and the assignment utilities.
namespace speaker_history {

// The normalised element-wise mean of the vectors as long as the first one; nothing when there
// are none or the first is empty.
[[nodiscard]] std::optional<std::vector<float>>
normalizedMean(std::span<const std::span<const float>> vectors);
// a followed by b; above `maxCount` entries, sorted newest first (stable) and cut to `maxCount`.
[[nodiscard]] std::vector<RawEmbedding> merge(std::span<const RawEmbedding> a,
                                              std::span<const RawEmbedding> b, int64_t maxCount);
// Drops the first entry when `maxCount` or more are held, then appends.
void append(std::vector<RawEmbedding>& history, RawEmbedding raw, int64_t maxCount);

} // namespace speaker_history

} // namespace corvandeli

template <>
struct std::hash<corvandeli::Speaker> {
    std::size_t operator()(const corvandeli::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};

template <>
struct std::hash<corvandeli::SendableSpeaker> {
    std::size_t operator()(const corvandeli::SendableSpeaker& speaker) const noexcept {
        return std::hash<int64_t>{}(speaker.id());
    }
};
