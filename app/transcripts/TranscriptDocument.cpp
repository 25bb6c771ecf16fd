#include "app/transcripts/TranscriptDocument.hpp"

#include "app/transcripts/TextSupport.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"

#include <algorithm>
#include <utility>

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
    // "$" also matches before a line break that ends the text ("\r", "\v", U+2028...): such a line
    // is no transcript line, or a rewrite would drop that break.
    if (!match || match->range().end() != std::ssize(line)) return false;
    out.timestamp = match->group(1).value_or("");
    out.label = trimSpacesAndTabs(match->group(2).value_or(""));
    out.text = match->group(3).value_or("");
    return true;
}

namespace {

// One line of a file: its content and the line break that ended it ("\r\n", "\n", or none for a
// last line without one).
struct RawLine {
    std::string_view content;
    std::string_view lineBreak;
    [[nodiscard]] std::string whole() const { return std::string(content) + std::string(lineBreak); }
};

std::vector<RawLine> splitLines(std::string_view text) {
    std::vector<RawLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back({text.substr(start), {}});
            break;
        }
        const std::size_t contentEnd = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(
            {text.substr(start, contentEnd - start), text.substr(contentEnd, end + 1 - contentEnd)});
        start = end + 1;
    }
    return lines;
}

// The line break at the end of `line` as read ("\r\n", "\n" or none).
std::string_view lineBreakOf(std::string_view line) {
    if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
    if (line.ends_with('\n')) return line.substr(line.size() - 1);
    return {};
}

std::string_view withoutLineBreak(std::string_view line) {
    return line.substr(0, line.size() - lineBreakOf(line).size());
}

// A front-matter line as a pair; a line without ":" is the empty pair.
TranscriptDocument::FrontmatterEntry frontmatterEntry(std::string_view content) {
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return {};
    return {.key = trimSpacesAndTabs(content.substr(0, colon)),
            .value = unquoteFrontmatterValue(trimSpacesAndTabs(content.substr(colon + 1)))};
}

bool isBlank(std::string_view content) {
    return content.find_first_not_of(" \t") == std::string_view::npos;
}

// The heading of the context notes a meeting's end appends (below a "---" line), blanks after it
// aside. Any other heading is a user's note.
bool isContextNotesHeading(std::string_view content) {
    return trimSpacesAndTabs(content) == "## Context Notes";
}

// Where the closing section of the lines `raw[from...]` after the last transcript line begins: at
// the "---" line or the heading of the context notes a meeting's end appends, with the blank lines
// right before it; without one, the blank lines that end the file. What stands before it (notes,
// headings a user wrote among them) is the last line's.
std::size_t closingSectionStart(const std::vector<RawLine>& raw, std::size_t from) {
    std::size_t end = raw.size();
    for (std::size_t index = from; index < raw.size(); ++index) {
        if (isFrontmatterFence(raw[index].content) || isContextNotesHeading(raw[index].content)) {
            end = index;
            break;
        }
    }
    while (end > from && isBlank(raw[end - 1].content)) --end;
    return end;
}

// Whether a changed line differs from what was read; byte for byte, since a change to an
// equivalent form must still be written.
bool sameBytes(const TranscriptDocument::Line& a, const TranscriptDocument::Line& b) {
    return a.timestamp == b.timestamp && a.label == b.label && a.text == b.text;
}

} // namespace

TranscriptDocument TranscriptDocument::parse(std::string_view text) {
    TranscriptDocument document;
    std::vector<RawLine> raw = splitLines(text);
    for (const auto& line : raw) {
        if (!line.lineBreak.empty()) {
            document.lineBreak = std::string(line.lineBreak);
            break;
        }
    }
    std::size_t next = 0;

    // A byte order mark that an editor saved before the opening line belongs to that line (and is
    // written back with it).
    if (!raw.empty() && (isFrontmatterFence(raw.front().content) ||
                         (raw.front().content.starts_with(kByteOrderMark) &&
                          isFrontmatterFence(raw.front().content.substr(kByteOrderMark.size()))))) {
        const auto closing = std::find_if(
            raw.begin() + 1, raw.end(), [](const RawLine& line) { return isFrontmatterFence(line.content); });
        // Without a closing line there is no front matter: taking the rest of the file as one
        // would swallow the transcript.
        if (closing != raw.end()) {
            document.frontmatterOpening = raw.front().whole();
            for (auto it = raw.begin() + 1; it != closing; ++it) {
                auto entry = frontmatterEntry(it->content);
                entry.original = it->whole();
                document.frontmatter.push_back(std::move(entry));
            }
            document.frontmatterClosing = closing->whole();
            next = static_cast<std::size_t>(closing - raw.begin()) + 1;
        }
    }

    // Without front matter, the mark is the prelude's start, so that a first line after it is
    // still a transcript line.
    if (next == 0 && !raw.empty() && raw.front().content.starts_with(kByteOrderMark)) {
        document.prelude = kByteOrderMark;
        raw.front().content.remove_prefix(kByteOrderMark.size());
    }
    Line line;
    while (next < raw.size() && !parseTranscriptLine(raw[next].content, line))
        document.prelude += raw[next++].whole();

    // Text between transcript lines belongs to the line above it, and so does text a user wrote
    // below the last line; the file's closing section is the trailing text.
    std::size_t lastLine = raw.size();
    for (; next < raw.size(); ++next) {
        if (parseTranscriptLine(raw[next].content, line)) {
            line.original = raw[next].whole();
            document.lines.push_back(std::move(line));
            line = {};
            lastLine = next;
        } else {
            document.lines.back().following += raw[next].whole();
        }
    }
    if (lastLine == raw.size()) return document;
    const std::size_t closing = closingSectionStart(raw, lastLine + 1);
    std::string& following = document.lines.back().following;
    for (std::size_t index = closing; index < raw.size(); ++index) document.trailing += raw[index].whole();
    following.resize(following.size() - document.trailing.size());
    return document;
}

std::string TranscriptDocument::serialize() const {
    std::string out;
    // What a change writes starts on a line of its own.
    const auto startLine = [&] {
        if (!out.empty() && out.back() != '\n' && out != kByteOrderMark) out += lineBreak;
    };
    if (!frontmatter.empty() || !frontmatterOpening.empty()) {
        out += frontmatterOpening.empty() ? "---" + lineBreak : frontmatterOpening;
        for (const auto& entry : frontmatter) {
            if (!entry.original.empty()) {
                const auto read = frontmatterEntry(withoutLineBreak(entry.original));
                if (read.key == entry.key && read.value == entry.value) {
                    out += entry.original;
                    continue;
                }
            }
            startLine();
            out += entry.key;
            out += ": ";
            const bool quote = entry.key == "summary" ? !entry.value.empty() : needsQuoting(entry.value);
            out += quote ? quoteFrontmatterValue(entry.value) : entry.value;
            out += lineBreak;
        }
        startLine();
        out += frontmatterClosing.empty() ? "---" + lineBreak : frontmatterClosing;
    }
    out += prelude;
    for (const auto& line : lines) {
        startLine();
        Line read;
        if (!line.original.empty() && parseTranscriptLine(withoutLineBreak(line.original), read) &&
            sameBytes(read, line)) {
            out += line.original;
        } else {
            out += '[';
            out += line.timestamp;
            out += "] (";
            out += line.label;
            out += ") ";
            out += line.text;
            // A last line without a line feed stays without one.
            out += line.original.empty() ? std::string_view(lineBreak) : lineBreakOf(line.original);
        }
        out += line.following;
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

namespace {

// Blanks around a text (a hand edit's, after the text) do not count: the player's list shows the
// text without them, and renames one of its lines by that text.
bool sameText(std::string_view lineText, std::string_view text) {
    return canonicallyEqual(trimSpacesAndTabs(lineText), trimSpacesAndTabs(text));
}

} // namespace

int64_t TranscriptDocument::countMatches(std::string_view oldLabel, std::string_view lineText) const {
    return std::count_if(lines.begin(), lines.end(), [&](const Line& line) {
        return canonicallyEqual(line.label, oldLabel) && sameText(line.text, lineText);
    });
}

bool TranscriptDocument::renameFirstMatch(std::string_view oldLabel, std::string_view lineText,
                                          std::string_view newLabel) {
    return renameMatch(oldLabel, lineText, newLabel, 0);
}

bool TranscriptDocument::renameMatch(std::string_view oldLabel, std::string_view lineText,
                                     std::string_view newLabel, int64_t ordinal) {
    if (canonicallyEqual(oldLabel, newLabel) || !isWritableLabel(newLabel)) return false;
    for (auto& line : lines) {
        if (canonicallyEqual(line.label, oldLabel) && sameText(line.text, lineText) && ordinal-- == 0) {
            line.label = std::string(newLabel);
            return true;
        }
    }
    return false;
}

bool TranscriptDocument::setSummary(std::string_view summary) {
    const std::string trimmed = trimWhitespaceAndNewlines(summary);
    // Fences without entries are a front matter too.
    if (trimmed.empty() || (frontmatter.empty() && frontmatterOpening.empty())) return false;
    // Held unquoted like every parsed value; serialize() writes it quoted.
    const std::string quoted = quoteFrontmatterValue(trimmed);
    std::string value = unquoteFrontmatterValue(quoted);
    const auto existing = std::find_if(frontmatter.begin(), frontmatter.end(),
                                       [](const FrontmatterEntry& entry) { return entry.key == "summary"; });
    if (existing != frontmatter.end()) {
        existing->value = std::move(value);
        // The old value's indented lines below it (a block, a folded line) are part of it: left
        // under the new one-line value they would break the front matter for other readers.
        auto end = existing + 1;
        for (auto it = existing + 1; it != frontmatter.end() && !it->original.empty(); ++it) {
            const std::string_view read = withoutLineBreak(it->original);
            if (read.starts_with(' ') || read.starts_with('\t')) {
                end = it + 1;
            } else if (!read.empty()) {
                break;
            }
        }
        frontmatter.erase(existing + 1, end);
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
