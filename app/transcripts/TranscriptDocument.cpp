#include "app/transcripts/TranscriptDocument.hpp"

#include "app/transcripts/TextSupport.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"

#include <algorithm>

namespace sorabeni {

using platform::text::canonicallyEqual;

namespace {

const platform::text::RegularExpression& linePattern() {
    static const platform::text::RegularExpression pattern(
        R"(^\[(\d{2}:\d{2}:\d{2})\]\s+\(([^)]+)\)\s+(.*)$)");
    return pattern;
}

// Values other readers of the front matter would take apart, or that would not read back as
// themselves.
bool needsQuoting(std::string_view value) {
    if (value.empty()) return false;
    if (unquoteFrontmatterValue(value) != value) return true;
    if (trimSpacesAndTabs(value) != value) return true;
    if (value.front() == '#') return true;
    return value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos ||
           value.find('\n') != std::string_view::npos || value.back() == ':';
}

} // namespace

bool TranscriptDocument::FrontmatterEntry::operator==(const FrontmatterEntry& other) const {
    return canonicallyEqual(key, other.key) && canonicallyEqual(value, other.value);
}

bool TranscriptDocument::Line::operator==(const Line& other) const {
    return canonicallyEqual(timestamp, other.timestamp) && canonicallyEqual(label, other.label) &&
           canonicallyEqual(text, other.text);
}

bool TranscriptDocument::operator==(const TranscriptDocument& other) const {
    return frontmatter == other.frontmatter && canonicallyEqual(prelude, other.prelude) &&
           lines == other.lines && canonicallyEqual(trailing, other.trailing);
}

bool parseTranscriptLine(std::string_view line, TranscriptDocument::Line& out) {
    // Cheap refusal before the regular expression: most non-transcript lines fail here.
    if (line.size() < 14 || line.front() != '[') return false;
    std::optional<platform::text::RegexMatch> match;
    try {
        match = linePattern().firstMatch(line);
    } catch (const platform::text::TextError&) {
        return false; // bytes that are not UTF-8, or a line the engine gives up on: kept as text
    }
    if (!match) return false;
    out.timestamp = match->group(1).value_or("");
    out.label = trimSpacesAndTabs(match->group(2).value_or(""));
    out.text = match->group(3).value_or("");
    return true;
}

TranscriptDocument TranscriptDocument::parse(std::string_view text) {
    TranscriptDocument document;
    const std::vector<std::string_view> elements = splitAtLineFeeds(text);
    std::size_t next = 0;

    if (!elements.empty() && elements.front() == "---") {
        const auto closing = std::find(elements.begin() + 1, elements.end(), std::string_view("---"));
        // Without a closing line there is no front matter: taking the rest of the file as one
        // would drop the transcript on the next rewrite.
        if (closing != elements.end()) {
            for (auto it = elements.begin() + 1; it != closing; ++it) {
                const auto colon = it->find(':');
                if (colon == std::string_view::npos) continue;
                document.frontmatter.push_back(
                    {.key = trimSpacesAndTabs(it->substr(0, colon)),
                     .value = unquoteFrontmatterValue(trimSpacesAndTabs(it->substr(colon + 1)))});
            }
            next = static_cast<std::size_t>(closing - elements.begin()) + 1;
        }
    }

    Line line;
    std::vector<std::string_view> prelude;
    while (next < elements.size() && !parseTranscriptLine(elements[next], line))
        prelude.push_back(elements[next++]);
    document.prelude = joinWithLineFeeds(prelude);

    while (next < elements.size() && parseTranscriptLine(elements[next], line)) {
        document.lines.push_back(line);
        ++next;
    }
    document.trailing = joinWithLineFeeds(std::span(elements).subspan(next));
    return document;
}

std::string TranscriptDocument::serialize() const {
    std::string out;
    if (!frontmatter.empty()) {
        out += "---\n";
        for (const auto& entry : frontmatter) {
            out += entry.key;
            out += ": ";
            const bool quote = entry.key == "summary" ? !entry.value.empty() : needsQuoting(entry.value);
            out += quote ? quoteFrontmatterValue(entry.value) : entry.value;
            out += '\n';
        }
        out += "---\n";
    }
    if (!prelude.empty()) {
        out += prelude;
        if (prelude.back() != '\n') out += '\n';
    }
    for (const auto& line : lines) {
        out += '[';
        out += line.timestamp;
        out += "] (";
        out += line.label;
        out += ") ";
        out += line.text;
        out += '\n';
    }
    out += trailing;
    return out;
}

bool isWritableLabel(std::string_view label) {
    if (label.find(')') != std::string_view::npos) return false;
    if (label.find_first_of("\n\r") != std::string_view::npos) return false;
    if (containsLineSeparator(label)) return false;
    return !trimSpacesAndTabs(label).empty();
}

int64_t TranscriptDocument::renameAll(std::string_view oldLabel, std::string_view newLabel) {
    if (oldLabel.empty() || canonicallyEqual(oldLabel, newLabel) || !isWritableLabel(newLabel)) return 0;
    int64_t changed = 0;
    for (auto& line : lines) {
        if (canonicallyEqual(line.label, oldLabel)) {
            line.label = std::string(newLabel);
            ++changed;
        }
    }
    return changed;
}

bool TranscriptDocument::renameFirstMatch(std::string_view oldLabel, std::string_view lineText,
                                          std::string_view newLabel) {
    if (canonicallyEqual(oldLabel, newLabel) || !isWritableLabel(newLabel)) return false;
    for (auto& line : lines) {
        if (canonicallyEqual(line.label, oldLabel) && canonicallyEqual(line.text, lineText)) {
            line.label = std::string(newLabel);
            return true;
        }
    }
    return false;
}

bool TranscriptDocument::setSummary(std::string_view summary) {
    const std::string trimmed = trimWhitespaceAndNewlines(summary);
    if (trimmed.empty() || frontmatter.empty()) return false;
    // Held unquoted like every parsed value; serialize() writes it quoted.
    const std::string quoted = quoteFrontmatterValue(trimmed);
    std::string value = unquoteFrontmatterValue(quoted);
    const auto existing = std::find_if(frontmatter.begin(), frontmatter.end(),
                                       [](const FrontmatterEntry& entry) { return entry.key == "summary"; });
    if (existing != frontmatter.end()) {
        existing->value = std::move(value);
    } else {
        frontmatter.push_back({.key = "summary", .value = std::move(value)});
    }
    return true;
}

std::string quoteFrontmatterValue(std::string_view value) {
    std::string oneLine = replacingAll(replacingAll(value, "\r\n", " "), "\n", " ");
    oneLine = trimSpacesAndTabs(oneLine);
    std::string escaped = replacingAll(replacingAll(oneLine, "\\", "\\\\"), "\"", "\\\"");
    return "\"" + escaped + "\"";
}

std::string unquoteFrontmatterValue(std::string_view value) {
    if (value.size() < 2) return std::string(value);
    if (value.front() == '"' && value.back() == '"') {
        const auto inner = value.substr(1, value.size() - 2);
        return replacingAll(replacingAll(inner, "\\\"", "\""), "\\\\", "\\");
    }
    if (value.front() == '\'' && value.back() == '\'') return std::string(value.substr(1, value.size() - 2));
    return std::string(value);
}

} // namespace sorabeni
