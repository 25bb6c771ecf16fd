#pragma once

// The values the speech pipeline hands back: one decoding pass (DecodingResult), timed segments
// and words, and the whole transcription (TranscriptionResult, with a plain twin for
// serialisation).
//
// TranscriptionResult is shared by reference (std::shared_ptr) and may be changed in place while
// other threads read it: each of its five properties sits behind its own lock, so a read of one
// property is consistent but a read of several is not a snapshot.

#include "speech/config/DecodingInputs.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/core/PropertyLock.hpp"

#include "platform/system/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velonskrit {

// Per decoded token: token id to its log-probability. Written in JSON as an object whose member
// names are the ids in decimal.
using TokenLogProbs = std::map<int64_t, float>;

struct WordTiming {
    std::string word{};
    std::vector<int64_t> tokens{};
    float start = 0; // seconds
    float end = 0;   // seconds
    float probability = 0;

    [[nodiscard]] float duration() const noexcept { return end - start; }
    bool operator==(const WordTiming&) const = default;

    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static WordTiming fromJson(const nlohmann::json& value,
                                             const platform::system::JsonPath& path = {});
};

struct TranscriptionSegment {
    int64_t id = 0;
    int64_t seek = 0; // sample offset of the window it came from, 16,000 per second
    float start = 0;  // seconds
    float end = 0;    // seconds
    std::string text{};
    std::vector<int64_t> tokens{};
    std::vector<TokenLogProbs> tokenLogProbs{};
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    // Present when word timings were computed; an empty list is written, an absent one is not.
    std::optional<std::vector<WordTiming>> words{};

    [[nodiscard]] float duration() const noexcept { return end - start; }
    bool operator==(const TranscriptionSegment&) const = default;

    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static TranscriptionSegment fromJson(const nlohmann::json& value,
                                                       const platform::system::JsonPath& path = {});
};

struct DecodingResult {
    std::string language{};
    std::map<std::string, float> languageProbs{};
    std::vector<int64_t> tokens{};
    std::vector<TokenLogProbs> tokenLogProbs{};
    std::string text{};
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache{};
    std::optional<TranscriptionTimings> timings{};
    // Absent: the decoding was accepted.
    std::optional<DecodingFallback> fallback{};

    // Every field empty, zero or absent.
    [[nodiscard]] static DecodingResult emptyResults() { return {}; }
};

class TranscriptionResult {
public:
    TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                        TranscriptionTimings timings, std::optional<float> seekTime);

    // A reference type: share it through std::shared_ptr rather than copying it.
    TranscriptionResult(const TranscriptionResult&) = delete;
    TranscriptionResult& operator=(const TranscriptionResult&) = delete;
    TranscriptionResult(TranscriptionResult&&) = default;
    TranscriptionResult& operator=(TranscriptionResult&&) = default;
    ~TranscriptionResult() = default;

    // Reads return a copy made under the property's lock; writes replace it under the lock;
    // modify runs `change` on the value itself in one critical section, so concurrent
    // modifications never lose each other's work. `change` must not touch this result.
    [[nodiscard]] std::string text() const { return text_.read(); }
    void setText(std::string text) { text_.write(std::move(text)); }
    template <typename Change>
    void modifyText(Change&& change) {
        text_.modify(std::forward<Change>(change));
    }

    [[nodiscard]] std::vector<TranscriptionSegment> segments() const { return segments_.read(); }
    void setSegments(std::vector<TranscriptionSegment> segments) { segments_.write(std::move(segments)); }
    template <typename Change>
    void modifySegments(Change&& change) {
        segments_.modify(std::forward<Change>(change));
    }

    [[nodiscard]] std::string language() const { return language_.read(); }
    void setLanguage(std::string language) { language_.write(std::move(language)); }
    template <typename Change>
    void modifyLanguage(Change&& change) {
        language_.modify(std::forward<Change>(change));
    }

    [[nodiscard]] TranscriptionTimings timings() const { return timings_.read(); }
    void setTimings(TranscriptionTimings timings) { timings_.write(timings); }
    template <typename Change>
    void modifyTimings(Change&& change) {
        timings_.modify(std::forward<Change>(change));
    }

    [[nodiscard]] std::optional<float> seekTime() const { return seekTime_.read(); }
    void setSeekTime(std::optional<float> seekTime) { seekTime_.write(seekTime); }
    template <typename Change>
    void modifySeekTime(Change&& change) {
        seekTime_.modify(std::forward<Change>(change));
    }

    // The words of every segment, in segment order; segments without words add nothing.
    [[nodiscard]] std::vector<WordTiming> allWords() const;

    // One debug line per segment: "[Segment <position>] [<start %.2f> --> <end %.2f>] <text>".
    void logSegments() const;
    // The timing report (timingsReport) as one info message.
    void logTimings() const;

    // All five keys, an absent seekTime as null. Throws platform::system::JsonEncodingError for a
    // non-finite number when written.
    [[nodiscard]] nlohmann::json toJson() const;
    // Requires all five keys ("seekTime" may be null). Throws JsonDecodingError.
    [[nodiscard]] static TranscriptionResult fromJson(const nlohmann::json& value,
                                                      const platform::system::JsonPath& path = {});

private:
    quorincore::PropertyLock<std::string> text_;
    quorincore::PropertyLock<std::vector<TranscriptionSegment>> segments_;
    quorincore::PropertyLock<std::string> language_;
    quorincore::PropertyLock<TranscriptionTimings> timings_;
    quorincore::PropertyLock<std::optional<float>> seekTime_;
};

// The plain-value twin of TranscriptionResult.
struct TranscriptionResultStruct {
    std::string text{};
    std::vector<TranscriptionSegment> segments{};
    std::string language{};
    TranscriptionTimings timings{};
    std::optional<float> seekTime{};

    // "seekTime" is written only when present and may be missing when read.
    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static TranscriptionResultStruct fromJson(const nlohmann::json& value,
                                                            const platform::system::JsonPath& path = {});
};

} // namespace velonskrit

// Hashes consistent with equality: every field in declaration order, +0 and -0 alike.
template <>
struct std::hash<velonskrit::WordTiming> {
    std::size_t operator()(const velonskrit::WordTiming& word) const noexcept;
};
template <>
struct std::hash<velonskrit::TranscriptionSegment> {
    std::size_t operator()(const velonskrit::TranscriptionSegment& segment) const noexcept;
};
