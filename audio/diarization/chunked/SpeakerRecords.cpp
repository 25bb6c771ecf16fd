/*
 * Holds the behaviour of the speaker records: a Speaker keeps a limited history of normalised
 * embeddings and derives its main embedding from their mean. New observations pass one acceptance
 * check, enter the history, trigger a recalculation and are then blended in once more. Merging and
 * removing entries lead to the same recalculation. JSON conversion writes and reads the same keys
 * and restores embeddings as stored, and SendableSpeaker is a flat copy with a numeric id.
 */
#include "audio/diarization/chunked/SpeakerRecords.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "platform/dsp/Vector.hpp"
#include "platform/system/Dates.hpp"

namespace corvandeli {

namespace {

using platform::system::JsonDecodingError;
using platform::system::JsonPath;

// Gate for addRawEmbedding and updateMainEmbedding; a refused embedding leaves the speaker exactly
// as it was. mergeWith and fromJson take histories over without this check.
bool acceptsObservation(std::span<const float> embedding) noexcept {
    // Written as a negated test so that a NaN sum counts as not acceptable. An infinite value
    // passes the sum but normalises to NaN, which a blend would spread over the whole embedding.
    return platform::dsp::sumOfSquares(embedding) > kMinObservationSumOfSquares &&
           std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); });
}

double encodeTime(SpeakerTime time) {
    return platform::system::timeIntervalSinceReferenceDate(time);
}

// Turns a number outside the range of dates into the same error type as other decoding failures,
// with the path of the offending key. Callers then need to handle only one kind of error.
SpeakerTime decodeTime(const nlohmann::json& object, std::string_view key, const JsonPath& path) {
    const double seconds = platform::system::decodeKey<double>(object, key, path);
    try {
        return platform::system::dateFromTimeIntervalSinceReferenceDate(seconds);
    } catch (const std::out_of_range&) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path.key(key),
                                "Date value cannot be represented.");
    }
}

nlohmann::ordered_json encodeFloats(std::span<const float> values) {
    auto array = nlohmann::ordered_json::array();
    for (const float v : values) array.push_back(platform::system::jsonNumber(v));
    return array;
}

} // namespace

// Accepts one optional sign followed by ASCII digits only: "7", "+7" and "007" all give 7, while
// "", "+", " 7" and "7a" give nothing. Different ids can therefore share a number.
std::optional<int64_t> speakerIdNumber(std::string_view id) noexcept {
    std::string_view digits = id;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the sign attached so that the most negative value stays in range.
    std::string text = negative ? "-" : "";
    // A plus sign is left off because from_chars does not accept one. Numbers beyond 64 bits, such
    // as 9223372036854775808, fail there and count as not numeric.
    text.append(digits);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- RawEmbedding

RawEmbedding::RawEmbedding(platform::system::Uuid segmentId, std::span<const float> embedding,
                           SpeakerTime timestamp)
    : segmentId_(segmentId), embedding_(normalizeEmbedding(embedding)), timestamp_(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJson() const {
    nlohmann::ordered_json value;
    value["segmentId"] = segmentId_.uuidString();
    value["embedding"] = encodeFloats(embedding_);
    value["timestamp"] = encodeTime(timestamp_);
    return value;
}

RawEmbedding RawEmbedding::fromJson(const nlohmann::json& value, const JsonPath& path) {
    RawEmbedding raw;
    const auto text = platform::system::decodeKey<std::string>(value, "segmentId", path);
    const auto uuid = platform::system::Uuid::parse(text);
    if (!uuid) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path.key("segmentId"),
                                "Attempted to decode UUID from invalid UUID string.");
    }
    raw.segmentId_ = *uuid;
    // Assigned directly, bypassing the normalising constructor, so that a stored embedding comes
    // back unscaled. Its length is not checked here.
    raw.embedding_ = platform::system::decodeKey<std::vector<float>>(value, "embedding", path);
    raw.timestamp_ = decodeTime(value, "timestamp", path);
    return raw;
}

// ---- shared history helpers

namespace speaker_history {

// The first vector sets the length and others of a different size are left out, so count is at
// least 1 and the division is defined. For {1, 0}, {0, 1} and {1, 2, 3} the sum is {1, 1}, the
// mean {0.5, 0.5} and the result about {0.707, 0.707}.
std::optional<std::vector<float>> normalizedMean(std::span<const std::span<const float>> vectors) {
    if (vectors.empty() || vectors.front().empty()) return std::nullopt;
    const auto length = vectors.front().size();
    std::vector<float> sum(length, 0.0f);
    int64_t count = 0;
    for (const auto vector : vectors) {
        if (vector.size() != length) continue;
        platform::dsp::add(sum, vector, sum);
        ++count;
    }
    platform::dsp::scale(sum, 1.0f / static_cast<float>(count), sum);
    return normalizeEmbedding(sum);
}

std::vector<RawEmbedding> merge(std::span<const RawEmbedding> a, std::span<const RawEmbedding> b,
                                int64_t maxCount) {
    std::vector<RawEmbedding> joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    // A negative limit would put the erase position before the start of the vector, so it counts
    // as 0.
    const auto limit = std::max<int64_t>(maxCount, 0);
    if (std::ssize(joined) > limit) {
        // Newest first, so that the cut below drops the oldest entries. Equal times keep their
        // order, with those of a ahead of b. Histories that fit the limit are not sorted at all.
        std::stable_sort(joined.begin(), joined.end(), [](const RawEmbedding& x, const RawEmbedding& y) {
            return x.timestamp() > y.timestamp();
        });
        joined.erase(joined.begin() + limit, joined.end());
    }
    return joined;
}

void append(std::vector<RawEmbedding>& history, RawEmbedding raw, int64_t maxCount) {
    // Removes at most one entry, so a history that is already over the limit stays at its size
    // instead of shrinking to it.
    if (!history.empty() && std::ssize(history) >= maxCount) history.erase(history.begin());
    history.push_back(std::move(raw));
}

} // namespace speaker_history

// ---- Speaker

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> embedding, float duration, std::optional<SpeakerTime> createdAt,
                 std::optional<SpeakerTime> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    // One clock reading for both times, so a speaker created without dates has createdAt equal to
    // updatedAt.
    const auto now = SpeakerClock::now();
    id_ = id ? std::move(*id) : platform::system::Uuid::random().uuidString();
    // Must come after id_ is set, because it is the fallback name. The argument id has been moved
    // from by then.
    this->name = name ? std::move(*name) : id_;
    currentEmbedding = normalizeEmbedding(embedding);
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!acceptsObservation(raw.embedding())) return;
    speaker_history::append(rawEmbeddings, raw, kSpeakerHistoryLimit);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    std::vector<std::span<const float>> vectors;
    vectors.reserve(rawEmbeddings.size());
    for (const auto& raw : rawEmbeddings) vectors.emplace_back(raw.embedding());
    auto mean = speaker_history::normalizedMean(vectors);
    // With an empty history the main embedding and its update time stay as they are. Speakers
    // known only by a main embedding depend on this.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = SpeakerClock::now();
}

void Speaker::updateMainEmbedding(std::span<const float> embedding, const platform::system::Uuid& segmentId,
                                  float duration, float alpha) {
    // Checked before anything else so that a refused embedding adds no duration and no update
    // count either.
    if (!acceptsObservation(embedding)) return;
    const auto n = normalizeEmbedding(embedding);
    // Comes before the blend because it replaces currentEmbedding with the history mean; the other
    // way round the blend would be lost.
    addRawEmbedding(RawEmbedding(segmentId, n, SpeakerClock::now()));
    if (!n.empty() && currentEmbedding.size() == n.size()) {
        // The blend applies on top of the history mean just computed.
        std::vector<float> observed(n.size());
        // alpha is the weight of the mean, 1 - alpha that of the new embedding. With history {1,
        // 0}, new {0, 1} and alpha 0.9, the mean {0.707, 0.707} blends to {0.636, 0.736} and
        // normalises to about {0.654, 0.757}.
        platform::dsp::scale(n, 1.0f - alpha, observed);
        platform::dsp::multiplyScalarAdd(currentEmbedding, alpha, observed, currentEmbedding);
        currentEmbedding = normalizeEmbedding(currentEmbedding);
    }
    this->duration += duration;
    updatedAt = SpeakerClock::now();
    ++updateCount;
}

// Id, creation time and permanence remain those of this speaker. The other's main embedding is not
// used, only its history, so if both histories are empty the present embedding stays.
void Speaker::mergeWith(const Speaker& other, std::optional<std::string> newName) {
    rawEmbeddings = speaker_history::merge(rawEmbeddings, other.rawEmbeddings, kSpeakerHistoryLimit);
    duration += other.duration;
    if (newName) name = std::move(*newName);
    recalculateMainEmbedding();
    // Set here as well, because the recalculation returns early without touching the time when
    // there is no history.
    updatedAt = SpeakerClock::now();
    updateCount += other.updateCount;
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::system::Uuid& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // Copied first, since erasing invalidates the iterator. Removing the last entry leaves the
    // main embedding as it was; otherwise it is recomputed from the rest.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

SendableSpeaker Speaker::toSendable() const {
    return SendableSpeaker(*this);
}

nlohmann::ordered_json Speaker::toJson() const {
    nlohmann::ordered_json value;
    value["id"] = id_;
    value["name"] = name;
    value["currentEmbedding"] = encodeFloats(currentEmbedding);
    value["duration"] = platform::system::jsonNumber(duration);
    value["createdAt"] = encodeTime(createdAt);
    value["updatedAt"] = encodeTime(updatedAt);
    value["updateCount"] = updateCount;
    auto history = nlohmann::ordered_json::array();
    for (const auto& raw : rawEmbeddings) history.push_back(raw.toJson());
    value["rawEmbeddings"] = std::move(history);
    value["isPermanent"] = isPermanent;
    return value;
}

// Reads every key before building the speaker, so a decoding error leaves nothing half filled. The
// keys must match those in toJson.
Speaker Speaker::fromJson(const nlohmann::json& value, const JsonPath& path) {
    using platform::system::decodeKey;
    auto id = decodeKey<std::string>(value, "id", path);
    auto name = decodeKey<std::string>(value, "name", path);
    auto embedding = decodeKey<std::vector<float>>(value, "currentEmbedding", path);
    const auto duration = decodeKey<float>(value, "duration", path);
    const auto createdAt = decodeTime(value, "createdAt", path);
    const auto updatedAt = decodeTime(value, "updatedAt", path);
    const auto updateCount = decodeKey<int64_t>(value, "updateCount", path);
    auto history = decodeKey<std::vector<RawEmbedding>>(value, "rawEmbeddings", path);
    const auto isPermanent = decodeKey<bool>(value, "isPermanent", path);

    // The embedding is passed empty because the constructor would normalise it; the stored values
    // are put in afterwards.
    Speaker speaker(std::move(id), std::move(name), {}, duration, createdAt, updatedAt, isPermanent);
    speaker.currentEmbedding = std::move(embedding); // stored as read, not normalised
    speaker.updateCount = updateCount;
    // History sizes are not checked here; initializeKnownSpeakers drops entries of the wrong size.
    speaker.rawEmbeddings = std::move(history);
    return speaker;
}

// ---- SendableSpeaker

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, SpeakerTime createdAt,
                                 SpeakerTime updatedAt)
    : id_(id), name_(std::move(name)), duration_(duration), mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt), updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : name_(speaker.name), duration_(speaker.duration), mainEmbedding_(speaker.currentEmbedding),
      createdAt_(speaker.createdAt), updatedAt_(speaker.updatedAt) {
    if (const auto number = speakerIdNumber(speaker.id())) {
        id_ = *number;
    } else {
        // The standard promises equal hashes only within one run of a program, so an id made this
        // way should not be stored. It can also coincide with another speaker's numeric id.
        const auto hash = static_cast<int64_t>(std::hash<std::string>{}(speaker.id()));
        // The most negative hash has no absolute value; it saturates to the largest id.
        id_ = hash == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                          : (hash < 0 ? -hash : hash);
    }
}

std::string SendableSpeaker::displayName() const {
    // The Speaker constructor replaces only an absent name with the id, so an empty one can arrive
    // here; with id 7 it shows as "Speaker #7".
    return name_.empty() ? "Speaker #" + std::to_string(id_) : name_;
}

} // namespace corvandeli
