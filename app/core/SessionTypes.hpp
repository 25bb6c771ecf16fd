#pragma once

// The small values that the session and its neighbours share: lines of the live transcript,
// their sources, the recognition language, the live diarization status, the reach of a speaker
// rename and what a rename asks of the saved transcript. Plain values, copied on assignment.

#include "app/core/RawValue.hpp"
#include "platform/system/Uuid.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// Where a chunk of audio came from.
enum class AudioSource { mic, system };

// The catalogue text of "source.self" (mic) or "source.others" (system), looked up at each use.
[[nodiscard]] std::string displayName(AudioSource source);

// The spoken language of the meeting.
enum class Language { japanese, english };

// "日本語" or "English".
[[nodiscard]] std::string_view toRaw(Language language) noexcept;

template <>
[[nodiscard]] std::optional<Language> fromRaw<Language>(std::string_view raw);

template <>
inline constexpr std::array<Language, 2> allCases<Language> = {Language::japanese, Language::english};

// The state of live speaker diarization; `failed` carries a message.
class DiarizationStatus {
public:
    enum class Kind { off, loading, ready, failed };

    DiarizationStatus() = default; // off
    [[nodiscard]] static DiarizationStatus off() { return {}; }
    [[nodiscard]] static DiarizationStatus loading() { return DiarizationStatus(Kind::loading, {}); }
    [[nodiscard]] static DiarizationStatus ready() { return DiarizationStatus(Kind::ready, {}); }
    [[nodiscard]] static DiarizationStatus failed(std::string message) {
        return DiarizationStatus(Kind::failed, std::move(message));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The message of `failed`; empty for the other cases.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    bool operator==(const DiarizationStatus&) const = default;

private:
    DiarizationStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::off;
    std::string message_;
};

// One recognised chunk of the live session.
struct TranscriptLine {
    platform::system::Uuid id;                       // new for every line
    std::chrono::system_clock::time_point timestamp; // wall-clock time at which the chunk was cut
    std::string text;
    AudioSource source = AudioSource::mic;
    // Set on system lines by live labelling and on any line by a rename; absent otherwise.
    std::optional<std::string> speakerLabel;

    bool operator==(const TranscriptLine&) const = default;
};

// The label a line shows: its `speakerLabel` when present (even when empty), else the display
// name of its source. The transcript file, the summary and renames all use this rule.
[[nodiscard]] std::string shownLabel(const TranscriptLine& line);

// The reach of a rename in the live transcript: one line (by id) or every line that shows the
// same label.
class RenameScope {
public:
    enum class Kind { singleLine, allWithSameLabel };

    [[nodiscard]] static RenameScope singleLine(platform::system::Uuid lineId) {
        return RenameScope(Kind::singleLine, lineId);
    }
    [[nodiscard]] static RenameScope allWithSameLabel() { return RenameScope(Kind::allWithSameLabel, {}); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The line of `singleLine`; nullopt for `allWithSameLabel`.
    [[nodiscard]] const std::optional<platform::system::Uuid>& lineId() const noexcept { return lineId_; }

    bool operator==(const RenameScope&) const = default;

private:
    RenameScope(Kind kind, std::optional<platform::system::Uuid> lineId) : kind_(kind), lineId_(lineId) {}

    Kind kind_;
    std::optional<platform::system::Uuid> lineId_;
};

// A live line whose label a rename changed, as the transcript file identifies it.
struct RenamedLine {
    std::chrono::system_clock::time_point timestamp;
    std::string text;
    bool operator==(const RenamedLine&) const = default;
};

// What a rename asks of the saved transcript: in `filePath`, give every changed line that still
// shows `currentLabel` the label `newName`.
struct TranscriptRenameRewrite {
    std::filesystem::path filePath;
    std::string currentLabel;
    std::string newName;
    std::vector<RenamedLine> changedLines;
    bool operator==(const TranscriptRenameRewrite&) const = default;
};

} // namespace sorabeni
