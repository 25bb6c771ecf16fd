/*
 * Turns the session's values into text: catalogue names for audio sources, fixed strings for
 * languages that can be read back, and the label of a line.
 */
#include "app/core/SessionTypes.hpp"

#include <QString>

namespace sorabeni {

std::string displayName(AudioSource source) {
    switch (source) {
    case AudioSource::mic:
        return qtTrId("source.self").toStdString();
    case AudioSource::system:
        return qtTrId("source.others").toStdString();
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::string_view toRaw(Language language) noexcept {
    switch (language) {
    case Language::japanese:
        return "日本語";
    case Language::english:
        return "English";
    }
    return "日本語";
}

template <>
std::optional<Language> fromRaw<Language>(std::string_view raw) {
    // Searching through toRaw keeps both directions in step when a string there changes.
    for (const Language language : allCases<Language>) {
        if (toRaw(language) == raw) return language;
    }
    return std::nullopt;
}

std::string shownLabel(const TranscriptLine& line) {
    return line.speakerLabel ? *line.speakerLabel : displayName(line.source);
}

} // namespace sorabeni
