/*
 * Turns a saved transcript into display lines: the file is read whole, checked as UTF-8, split,
 * and each line passes the pattern, the trimming and the clock in turn. A line that fails one of
 * these steps is skipped on its own, while a failure of the file as a whole gives an empty list.
 */
#include "app/transcripts/TranscriptDisplayLines.hpp"

#include "app/transcripts/TextSupport.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Lines.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"
#include "platform/text/Utf8.hpp"

namespace sorabeni {

const std::set<std::string>& ownVoiceLabels() {
    static const std::set<std::string> labels = {"自分", "Me"};
    return labels;
}

std::vector<TranscriptDisplayLine>
parseTranscriptDisplayLines(const std::optional<std::filesystem::path>& path, const TranscriptClock& clock,
                            const std::optional<std::string>& namingLabel) {
    if (!path) return {};
    std::string text;
    try {
        text = platform::system::readFile(*path);
    } catch (const platform::system::FileError&) {
        return {};
    }
    if (!platform::text::isValidUtf8(text)) return {};
    // A byte order mark an editor saved is not part of the first line.
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());

    static const platform::text::RegularExpression pattern(
        R"(^\[(\d{2}:\d{2}:\d{2})\]\s*(?:\(([^)]+)\))?\s*(.*)$)");

    std::vector<TranscriptDisplayLine> lines;
    for (const auto& line : platform::text::componentsSeparatedByNewlines(text)) {
        if (!line.starts_with('[')) continue;
        std::optional<platform::text::RegexMatch> match;
        try {
            match = pattern.firstMatch(line);
        } catch (const platform::text::TextError&) {
            continue;
        }
        if (!match) continue;
        std::optional<std::string> label;
        // A label of blanks only becomes an empty string, not an absent one. Empty brackets do not
        // match the group: "[10:00:01] () x" has no label and the text "() x".
        if (const auto group = match->group(2)) label = trimSpacesAndTabs(*group);
        std::string body = trimSpacesAndTabs(match->group(3).value_or(""));
        if (body.empty()) continue;
        // The pattern takes any two digits, so a time such as 25:00:00 is refused only here.
        const auto offset = clock.secondsSinceStart(match->group(1).value_or(""));
        if (!offset || *offset < 0) continue;
        // Without the first test, an unlabelled line would equal an absent `namingLabel` and be
        // marked. Worked out before `label` is moved from.
        const bool naming = namingLabel && label == namingLabel;
        lines.push_back({.id = platform::system::Uuid::random(),
                         .offset = *offset,
                         .speakerLabel = std::move(label),
                         .text = std::move(body),
                         .namesUntranscribed = naming});
    }
    return lines;
}

} // namespace sorabeni
