/*
 * Turns two per-session records into JSON and back, finds the folders that hold them, and answers
 * questions about how far a transcript covers its recording. The decoding functions pass a
 * JsonPath down through nested values, so an error points at the exact key or array index. An
 * UntranscribedStretch may carry a fill with parts that are stretches themselves, which is why its
 * encoding and decoding recurse. TranscribedAudio describes coverage both before and after a write
 * that was under way, and the length of the transcript picks which one applies. fillLanded plays a
 * similar part for a fill, comparing its recorded lines with the parsed document.
 */
#include "app/transcripts/UntranscribedAudio.hpp"

#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/UntranscribedFilling.hpp"
#include "platform/system/DateISO8601Formatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace sorabeni {

using platform::system::JsonDecodingError;
using platform::system::JsonPath;

namespace {

// The result refers into `value`, which has to outlive it. A missing key is reported at the
// parent's path with the key in the message, while a value of the wrong type is reported at the
// key's own path. A `value` that is not an object contains no key, so it ends up as keyNotFound.
const nlohmann::json& arrayAt(const nlohmann::json& value, const char* key, const JsonPath& path) {
    if (!value.contains(key)) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, path,
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    const auto& array = value.at(key);
    if (!array.is_array()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path.key(key), "Expected an array.");
    }
    return array;
}

// These two names are the ones decodeStretch accepts, so a change here has to be made there too,
// and records already on disk keep the old names.
const char* sourceName(AudioSource source) {
    return source == AudioSource::system ? "system" : "mic";
}

// Looks at the direct children of `root` and does not descend further. The listing uses error
// codes instead of exceptions: a root that cannot be opened gives an empty result, and a failure
// midway ends the loop with the folders found so far.
std::vector<std::filesystem::path> foldersWith(const std::filesystem::path& root, std::string_view file) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from `error`, which the loop condition tests: a child that cannot be examined
        // is passed over without ending the listing.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(it->path() / file, ignored)) folders.push_back(it->path());
    }
    // Directory iteration has no specified order, so sorting makes the result the same from run to
    // run.
    std::sort(folders.begin(), folders.end());
    return folders;
}

nlohmann::json encodeSpans(const std::vector<TrackSpan>& spans) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& span : spans) array.push_back({{"start", span.start}, {"end", span.end}});
    return array;
}

// The spans under `key`, none when it is missing.
std::vector<TrackSpan> decodeSpans(const nlohmann::json& value, const char* key, const JsonPath& path) {
    using platform::system::decodeKey;
    std::vector<TrackSpan> spans;
    if (!value.contains(key)) return spans;
    // Only a missing key means no spans; a key that is present with something other than an array
    // throws.
    const auto& array = arrayAt(value, key, path);
    for (std::size_t i = 0; i < array.size(); ++i) {
        const JsonPath at = path.key(key).index(static_cast<int64_t>(i));
        spans.push_back({.start = decodeKey<double>(array[i], "start", at),
                         .end = decodeKey<double>(array[i], "end", at)});
    }
    return spans;
}

// Optional members are left out when unset instead of being written as null, because decodeStretch
// takes the presence of a key as the sign that there is a value to decode.
nlohmann::json encodeStretch(const UntranscribedStretch& stretch) {
    nlohmann::json entry = {{"start", stretch.start}, {"end", stretch.end}, {"line", stretch.line}};
    if (stretch.source) entry["source"] = sourceName(*stretch.source);
    if (stretch.filled) {
        // Starts as an explicit array so that a fill without parts writes [] and not null;
        // decodeStretch requires "left" to be an array whenever "filled" is there.
        nlohmann::json left = nlohmann::json::array();
        for (const auto& part : stretch.filled->left) left.push_back(encodeStretch(part));
        entry["filled"] = {{"inPlace", stretch.filled->inPlace},
                           {"lines", stretch.filled->lines},
                           {"left", std::move(left)}};
    }
    return entry;
}

// Calls itself for the parts of a fill, extending the path each time, so that a bad part is
// reported under its stretch's "filled", "left" and index.
UntranscribedStretch decodeStretch(const nlohmann::json& value, const JsonPath& at) {
    using platform::system::decodeKey;
    UntranscribedStretch stretch{.start = decodeKey<double>(value, "start", at),
                                 .end = decodeKey<double>(value, "end", at),
                                 .line = decodeKey<std::string>(value, "line", at)};
    if (value.contains("source")) {
        const auto source = decodeKey<std::string>(value, "source", at);
        // An unknown name is refused, not mapped to a default track; a missing "source" leaves the
        // member empty, which is a valid state of its own.
        if (source != "system" && source != "mic")
            throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, at.key("source"),
                                    "Cannot initialize AudioSource from invalid String value " + source);
        stretch.source = source == "system" ? AudioSource::system : AudioSource::mic;
    }
    if (value.contains("filled")) {
        const auto& filled = value.at("filled");
        const JsonPath fillAt = at.key("filled");
        UntranscribedFill fill{
            .inPlace = decodeKey<bool>(filled, "inPlace", fillAt), .lines = {}, .left = {}};
        fill.lines = decodeKey<std::vector<std::string>>(filled, "lines", fillAt);
        const auto& left = arrayAt(filled, "left", fillAt);
        for (std::size_t i = 0; i < left.size(); ++i) {
            const JsonPath leftAt = fillAt.key("left").index(static_cast<int64_t>(i));
            auto part = decodeStretch(left[i], leftAt);
            // A part is never filled of its own while its stretch is.
            part.filled.reset();
            fill.left.push_back(std::move(part));
        }
        stretch.filled = std::move(fill);
    }
    return stretch;
}

} // namespace

std::string encodeUntranscribedAudio(const UntranscribedAudio& audio) {
    // An explicit array again: with no stretches the record holds [], which
    // decodeUntranscribedAudio can read back, where null would fail its array check.
    nlohmann::json stretches = nlohmann::json::array();
    for (const auto& stretch : audio.stretches) stretches.push_back(encodeStretch(stretch));
    const nlohmann::json object = {
        {"transcriptPath", audio.transcriptPath},
        {"startedAt", platform::system::ISO8601DateFormatter().string(audio.startedAt)},
        {"pauses", encodeRecordingPauses(audio.pauses)},
        {"stretches", std::move(stretches)},
    };
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

// The four top-level keys are required, and the first one that fails to decode throws, so a caller
// never gets a partly filled record.
UntranscribedAudio decodeUntranscribedAudio(std::string_view json) {
    using platform::system::decodeKey;
    const auto value = platform::system::parseJson(json);
    const JsonPath root;
    UntranscribedAudio audio;
    audio.transcriptPath = decodeKey<std::string>(value, "transcriptPath", root);
    audio.startedAt = decodeRecordingDate(value, "startedAt", root);
    audio.pauses = decodeRecordingPauses(arrayAt(value, "pauses", root), root.key("pauses"));
    const auto& stretches = arrayAt(value, "stretches", root);
    for (std::size_t i = 0; i < stretches.size(); ++i)
        audio.stretches.push_back(
            decodeStretch(stretches[i], root.key("stretches").index(static_cast<int64_t>(i))));
    return audio;
}

bool fillLanded(const UntranscribedStretch& stretch, const UntranscribedFill& fill,
                const TranscriptDocument& document, const LineOrder& order) {
    using Line = TranscriptDocument::Line;
    // Compares timestamp, label and text, so a line the user has edited in one of these no longer
    // counts as the same line.
    const auto same = [](const Line& a, const Line& b) {
        return a.timestamp == b.timestamp && a.label == b.label && a.text == b.text;
    };
    // A line of the document names one part, or the stretch, at most.
    std::vector<bool> claimed(document.lines.size(), false);
    // Marks the first unclaimed line equal to `wanted` and says whether there was one. Two
    // identical wanted lines therefore need two such lines in the document.
    const auto claim = [&](const Line& wanted) {
        for (std::size_t index = 0; index < document.lines.size(); ++index) {
            if (claimed[index] || !same(document.lines[index], wanted)) continue;
            claimed[index] = true;
            return true;
        }
        return false;
    };
    // The parts named again first: a part of the whole stretch is named by the stretch's own line.
    bool partThere = false;
    std::size_t parts = 0;
    for (const auto& part : fill.left) {
        Line wanted;
        // A text that does not parse as a transcript line cannot be looked for, so it is left out
        // of the count as well.
        if (!parseTranscriptLine(part.line, wanted)) continue;
        ++parts;
        // claim stands on the left of || so that it runs for every parsed part, even after one was
        // found. With the operands swapped, later parts would leave their lines unclaimed, and the
        // stretch's own line could then be matched against one of them.
        partThere = claim(wanted) || partThere;
    }
    if (fill.inPlace) {
        // The rewrite took the naming line out: still there, it did not land; gone, whatever of
        // the fill is left is what the user kept of it, and a line they removed stays removed.
        Line named;
        // Example: the document holds the naming line once. Without parts, claim finds it and the
        // result is false. If a part is named by an identical line, that part has already claimed
        // it, the search fails and the result is true.
        return !(parseTranscriptLine(stretch.line, named) && claim(named));
    }
    // Without a naming line to replace, what it put in shows it: a part's naming line, or a line of
    // a filled line's track at that line's time, whatever its label (a relabelling) or text (a
    // user's correction); one the user removed does not make the rest fill again. A line of the
    // other track never stands in for it, nor does a naming line, which has no track.
    if (partThere) return true;
    std::size_t lines = 0;
    for (const auto& text : fill.lines) {
        Line wanted;
        if (!parseTranscriptLine(text, wanted)) continue;
        // Counted before the track is looked up: a line without a track cannot prove that the fill
        // landed, but it does show that the fill was not empty, so the final return gives false if
        // nothing else matches.
        ++lines;
        const auto track = trackOf(wanted, order);
        if (!track) continue;
        for (const auto& line : document.lines)
            if (line.timestamp == wanted.timestamp && trackOf(line, order) == track) return true;
    }
    // A fill that put in nothing changed nothing: there is nothing to put in again.
    return lines + parts == 0;
}

// Example: [15, 20), [0, 10), [2, 5) and [10, 12) become [0, 12) and [15, 20).
std::vector<TrackSpan> joinedSpans(std::vector<TrackSpan> spans) {
    // Drops empty and reversed spans. Written as a negated comparison, it also drops spans with a
    // NaN, which would break the ordering the sort relies on.
    std::erase_if(spans, [](const TrackSpan& span) { return !(span.end > span.start); });
    std::sort(spans.begin(), spans.end(), [](const TrackSpan& a, const TrackSpan& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<TrackSpan> joined;
    for (const auto& span : spans) {
        if (!joined.empty() && span.start <= joined.back().end) {
            // The larger end is kept because a span may lie wholly inside the one before it: [2,
            // 5) after [0, 10) must not shorten it to 5.
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

std::vector<TrackSpan> TranscribedAudio::held(AudioSource source,
                                              std::optional<int64_t> transcriptBytes) const {
    const bool system = source == AudioSource::system;
    // The leading span runs from the track's start; when nothing is covered yet it is [0, 0),
    // which joinedSpans removes.
    std::vector<TrackSpan> spans{{.start = 0, .end = system ? this->system : mic}};
    const auto& also = system ? systemAlso : micAlso;
    spans.insert(spans.end(), also.begin(), also.end());
    // The lengths must match exactly. An unknown length, or a transcript cut partway through the
    // write, leaves the pending spans out and the result rests on the earlier coverage alone.
    if (writing && transcriptBytes == writing->bytes) {
        // Added to the earlier spans, not put in their place; joining merges the overlap. With 30
        // seconds covered, a later span [40, 50) and a landed write that covers 50, the result is
        // the single span [0, 50).
        spans.push_back({.start = 0, .end = system ? writing->system : writing->mic});
        const auto& landed = system ? writing->systemAlso : writing->micAlso;
        spans.insert(spans.end(), landed.begin(), landed.end());
    }
    return joinedSpans(std::move(spans));
}

bool TranscribedAudio::wroteLines() const {
    // A write that began at a length above 0 found content in the file, which settles the question
    // before linesOnDisk is consulted. A missing `from` counts as 0 and settles nothing.
    if (writing && writing->from.value_or(0) > 0) return true;
    // A stored false is an answer too and wins over the coverage; the fallback applies only when
    // the member is empty.
    return linesOnDisk.value_or(system > 0 || mic > 0 || !systemAlso.empty() || !micAlso.empty());
}

std::string encodeTranscribedAudio(const TranscribedAudio& audio) {
    nlohmann::json object = {
        {"system", audio.system},
        {"mic", audio.mic},
        {"pauses", encodeRecordingPauses(audio.pauses)},
    };
    if (!audio.systemAlso.empty()) object["systemAlso"] = encodeSpans(audio.systemAlso);
    if (!audio.micAlso.empty()) object["micAlso"] = encodeSpans(audio.micAlso);
    // Stored under "lines", not under the member's name. Tests whether the member is set, not its
    // value, so false is written as well and stays distinct from unknown.
    if (audio.linesOnDisk) object["lines"] = *audio.linesOnDisk;
    if (audio.writing) {
        nlohmann::json writing = {
            {"bytes", audio.writing->bytes}, {"system", audio.writing->system}, {"mic", audio.writing->mic}};
        // Written even when it is 0, since a write that began on an empty transcript differs from
        // one whose beginning is unknown.
        if (audio.writing->from) writing["from"] = *audio.writing->from;
        if (!audio.writing->systemAlso.empty())
            writing["systemAlso"] = encodeSpans(audio.writing->systemAlso);
        if (!audio.writing->micAlso.empty()) writing["micAlso"] = encodeSpans(audio.writing->micAlso);
        object["writing"] = std::move(writing);
    }
    return platform::system::writeJson(object, {.sortedKeys = true, .prettyPrinted = true});
}

TranscribedAudio decodeTranscribedAudio(std::string_view json) {
    using platform::system::decodeKey;
    const auto value = platform::system::parseJson(json);
    const JsonPath root;
    TranscribedAudio audio{.system = decodeKey<double>(value, "system", root),
                           .mic = decodeKey<double>(value, "mic", root),
                           .systemAlso = decodeSpans(value, "systemAlso", root),
                           .micAlso = decodeSpans(value, "micAlso", root),
                           .pauses =
                               decodeRecordingPauses(arrayAt(value, "pauses", root), root.key("pauses"))};
    // Once "writing" is there, its "bytes", "system" and "mic" are required; its span lists and
    // "from" may be missing.
    if (value.contains("writing")) {
        const auto& writing = value.at("writing");
        const JsonPath at = root.key("writing");
        audio.writing = TranscribedAudio::Write{.bytes = decodeKey<int64_t>(writing, "bytes", at),
                                                .from = std::nullopt,
                                                .system = decodeKey<double>(writing, "system", at),
                                                .mic = decodeKey<double>(writing, "mic", at),
                                                .systemAlso = decodeSpans(writing, "systemAlso", at),
                                                .micAlso = decodeSpans(writing, "micAlso", at)};
        audio.writing->from = platform::system::decodeKeyIfPresent<int64_t>(writing, "from", at);
    }
    audio.linesOnDisk = platform::system::decodeKeyIfPresent<bool>(value, "lines", root);
    return audio;
}

std::vector<std::filesystem::path> foldersWithTranscribedAudio(const std::filesystem::path& root) {
    return foldersWith(root, kTranscribedAudioFile);
}

// Reads, merges and writes back the whole record. A file that cannot be read or decoded throws
// before the write, so its content stays as it was.
void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio) {
    const auto file = folder / kUntranscribedAudioFile;
    UntranscribedAudio written = audio;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        // From here the existing record is the base: its transcript path, start and pauses are
        // kept, and those of `audio` are not used.
        written = decodeUntranscribedAudio(platform::system::readFile(file));
        // Equality takes in every member, including the line, the source and the fill, with times
        // compared exactly. A stretch over the same seconds that differs in one of them is
        // appended as a separate entry.
        for (const auto& stretch : audio.stretches)
            if (std::find(written.stretches.begin(), written.stretches.end(), stretch) ==
                written.stretches.end())
                written.stretches.push_back(stretch);
    }
    platform::system::writeFileAtomically(file, encodeUntranscribedAudio(written));
}

std::vector<std::filesystem::path> foldersWithUntranscribedAudio(const std::filesystem::path& root) {
    return foldersWith(root, kUntranscribedAudioFile);
}

int64_t removeStaleRecordTemporaries(const std::filesystem::path& folder) {
    int64_t removed = 0;
    std::error_code error;
    // A file that cannot be removed is not counted and does not stop the loop, as this overload of
    // remove reports failure through `error` and returns false.
    for (const auto& leftover : platform::system::atomicWriteLeftovers(folder, ".json"))
        if (std::filesystem::remove(leftover, error)) ++removed;
    return removed;
}

std::string stretchTimeText(double seconds) {
    // Rounds down, so 59.9 gives "00:59" and 4503.9 gives "75:03". The order of the arguments to
    // max matters for NaN: the comparison is false and the first argument, 0.0, is returned.
    const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace sorabeni
