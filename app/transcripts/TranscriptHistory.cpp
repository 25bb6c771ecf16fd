/*
 * Turns a folder of transcripts into a list with date, preview, summary and recording folder, and
 * opens a transcript in Obsidian, the preferred editor or the default application. A reload copies
 * the two folders it needs, lists in the background and passes the result to publish, which
 * signals only what differs. Listing reads just the head of each file, so a summary or preview
 * text further down is not seen. The search filters the published list on demand and touches no
 * file.
 */
#include "app/transcripts/TranscriptHistory.hpp"

#include "app/core/MainThread.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Lines.hpp"
#include "platform/text/Utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace sorabeni {

namespace fs = std::filesystem;

namespace {

// Both the filter of listed names and the mark cut off to get the session identifier, so the two
// uses must stay in step.
constexpr std::string_view kSuffix = "_transcript.md";
constexpr std::size_t kHeadBytes = 1024;
constexpr int64_t kPreviewCharacters = 100;

// A file that cannot be examined, such as one deleted since its folder was listed, gets the
// present time. Seconds and nanoseconds are added before the cast, so the fraction of a second is
// kept as far as the clock can hold it.
std::chrono::system_clock::time_point modificationTime(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Returns at most kHeadBytes and shrinks to what was really read, so a short file brings no
// padding zeros along. The cut may fall inside a multi-byte character, which decodeHead deals
// with. A file that cannot be opened gives an empty string.
std::string readHead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes(kHeadBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

bool startsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// A query value as an address carries it: everything but unreserved characters and a few safe
// delimiters is percent-encoded, so "&", "=", "+" and "#" inside a name stay part of it.
std::string percentEncodedQueryValue(std::string_view value) {
    static constexpr std::string_view kKept = "-._~!$'()*,;:@/?";
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string out;
    for (const char c : value) {
        // std::isalnum is undefined for negative values, which a signed char gives for bytes from
        // 0x80 up. The test below 0x80 keeps letters of a single-byte locale from passing
        // unencoded.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out += c;
        } else if (kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Works byte by byte: "é" is C3 A9 in UTF-8 and becomes "%C3%A9". A "%" in a name is
            // encoded too, so "%20" typed literally becomes "%2520" and is not read back as a
            // space.
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

} // namespace

// Climbs from `start` to the nearest folder holding ".obsidian": with /home/u/Notes/.obsidian, a
// start of /home/u/Notes/Meetings gives /home/u/Notes. Where none is found the answer is `start`
// as it was passed, not its normalised form.
fs::path findVaultRoot(const fs::path& start) {
    const fs::path home = platform::system::standardFolder(platform::system::StandardFolder::home);
    fs::path current = start.lexically_normal();
    if (current.has_filename() == false && current.has_parent_path() && current != current.root_path()) {
        current = current.parent_path(); // a trailing "/"
    }
    while (true) {
        // Tested before looking for ".obsidian", so neither the home folder nor the root is found
        // as a vault by the climb, even if it holds one.
        if (current.empty() || current == current.root_path() || current == home) return start;
        // With an error code a folder that cannot be examined counts as one without a vault and
        // the climb goes on, where the other overload would throw.
        std::error_code error;
        if (fs::exists(current / ".obsidian", error)) return current;
        const fs::path parent = current.parent_path();
        if (parent == current) return start; // a relative start runs out of parents here
        current = parent;
    }
}

// For the vault /home/u/Notes, the file /home/u/Notes/Meetings/a_transcript.md gives vault=Notes
// and file=Meetings/a_transcript.
std::string TranscriptFile::obsidianUrl(const fs::path& outputDirectory) const {
    const fs::path vault = findVaultRoot(outputDirectory);
    const std::string vaultText = vault.lexically_normal().string();
    std::string relative = path;
    // Only the vault at the start and the extension at the end: the same text elsewhere in the
    // path is part of a folder or file name.
    const std::string prefix = (vaultText.ends_with('/') ? vaultText : vaultText + "/");
    // The prefix ends in "/", so a vault "/home/u/Notes" does not match a path under
    // "/home/u/Notes2".
    if (startsWith(relative, prefix)) relative.erase(0, prefix.size());
    if (relative.ends_with(".md")) relative.resize(relative.size() - 3);
    fs::path vaultName = vault.lexically_normal();
    // "/home/u/Notes/" has an empty last component, and the vault's name would come out empty
    // without this step.
    if (!vaultName.has_filename()) vaultName = vaultName.parent_path();
    return "obsidian://open?vault=" + percentEncodedQueryValue(vaultName.filename().string()) +
           "&file=" + percentEncodedQueryValue(relative);
}

void TranscriptFile::openInObsidian(const TranscriberSettings& settings, DesktopLauncher& launcher) const {
    launcher.openUrl(obsidianUrl(settings.outputDirectory().toStdString()));
}

// Obsidian is opened by its address, so it is picked out before any desktop entry is looked up. An
// editor that is not set, or has no desktop entry, falls through to the default application.
void TranscriptFile::openInEditor(const TranscriberSettings& settings, DesktopLauncher& launcher) const {
    const std::string editor = settings.preferredEditor().toStdString();
    if (editor == "md.obsidian") {
        openInObsidian(settings, launcher);
        return;
    }
    if (!editor.empty()) {
        if (const auto entry = desktopEntryForBundleIdentifier(editor)) {
            launcher.openWithApplication(*entry, path);
            return;
        }
    }
    launcher.openWithDefaultApplication(path);
}

TranscriptHistory::TranscriptHistory(TranscriberSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {}

void TranscriptHistory::setSearchQuery(const QString& value) {
    if (value == searchQuery_) return;
    searchQuery_ = value;
    Q_EMIT searchQueryChanged();
}

// Matches without regard to case in the file name or the preview and keeps the order of files_.
// Since the preview is short, words further down a transcript are not found.
std::vector<TranscriptFile> TranscriptHistory::filteredFiles() const {
    if (searchQuery_.isEmpty()) return files_;
    const QString query = searchQuery_.toLower();
    std::vector<TranscriptFile> matching;
    for (const auto& file : files_) {
        if (QString::fromStdString(file.fileName).toLower().contains(query) ||
            QString::fromStdString(file.preview).toLower().contains(query)) {
            matching.push_back(file);
        }
    }
    return matching;
}

fs::path TranscriptHistory::recordingsRoot() {
    return RecordingStorage::applicationSupportRoot();
}

void TranscriptHistory::reload() {
    const fs::path folder = settings_.outputDirectory().toStdString();
    const fs::path root = recordingsRoot();
    // Listings can end out of order; only the latest asked for is shown, or an older one read
    // before a change would replace the newer list for good.
    const auto generation = ++reloadGeneration_;
    // The work captures copies of both paths and uses neither `this` nor the settings, so it
    // shares no state with the object while it runs.
    runInBackground(
        this, [folder, root] { return listTranscripts(folder, root); },
        [this, generation](std::vector<TranscriptFile> files) {
            // If reload 4 ends after reload 5 was asked for, the captured 4 differs from the
            // current 5 and its list is dropped.
            if (generation == reloadGeneration_) publish(std::move(files));
        },
        [this, generation](const std::exception_ptr&) {
            if (generation == reloadGeneration_) publish({});
        });
}

void TranscriptHistory::publish(std::vector<TranscriptFile> files) {
    // Taken first, as `files` may be moved from below.
    const int count = static_cast<int>(files.size());
    if (files != files_) {
        files_ = std::move(files);
        Q_EMIT filesChanged();
    }
    if (count != totalCount_) {
        totalCount_ = count;
        Q_EMIT totalCountChanged();
    }
}

std::vector<TranscriptFile> TranscriptHistory::listTranscripts(const fs::path& folder,
                                                               const fs::path& recordingsRoot) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(kSuffix)) names.push_back(std::move(name));
    }
    // An error at opening or midway gives an empty list, not a partial one.
    if (error) return {};
    // By session identifier: a second session of one minute ("..._1405_2") is the newer one and
    // comes first, where the whole names would put "_transcript" before "_2_transcript".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // The filter above ensures that each name is at least as long as the suffix, so the
        // subtraction cannot wrap.
        return std::string_view(a).substr(0, a.size() - kSuffix.size()) >
               std::string_view(b).substr(0, b.size() - kSuffix.size());
    });
    std::vector<TranscriptFile> files;
    files.reserve(names.size());
    for (const auto& name : names) files.push_back(readTranscriptFile(folder, name, recordingsRoot));
    return files;
}

std::string TranscriptHistory::decodeHead(std::string_view bytes) {
    const auto invalidAt = platform::text::firstInvalidUtf8Offset(bytes);
    if (!invalidAt) return std::string(bytes);
    // Cut inside the last character: drop its incomplete start, keep the complete lines.
    const auto tail = bytes.substr(static_cast<std::size_t>(*invalidAt));
    const auto lead = static_cast<unsigned char>(tail.front());
    // A lead byte tells how long its character should be. Zero stands for a byte that cannot start
    // one, which makes the test below fail: that is damage, not a cut.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length > tail.size() &&
        platform::text::isValidUtf8(bytes.substr(0, static_cast<std::size_t>(*invalidAt)))) {
        // E3 81 at the end is a three-byte character cut short and is dropped. E9 0A is also too
        // short for its lead, but 0A is no continuation byte, so the text is not UTF-8 and the
        // whole head is refused.
        bool continuation = true;
        for (std::size_t i = 1; i < tail.size(); ++i)
            continuation &= (static_cast<unsigned char>(tail[i]) & 0xC0) == 0x80;
        if (continuation) return std::string(bytes.substr(0, static_cast<std::size_t>(*invalidAt)));
    }
    return {};
}

std::optional<std::string> TranscriptHistory::summaryFromHead(const std::vector<std::string>& lines) {
    if (lines.empty() || !isFrontmatterFence(lines.front())) return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // The closing fence ends the search, so a "summary:" line in the transcript's body is not
        // taken for the key.
        if (isFrontmatterFence(line)) return std::nullopt;
        if (!startsWith(line, "summary:")) continue;
        const std::string value = trimSpacesAndTabs(std::string_view(line).substr(8));
        if (value.empty()) return std::nullopt;
        // A block ("|", ">-"...) holds the summary in the indented lines below; the sidebar shows
        // them on one line.
        if ((value.front() == '|' || value.front() == '>') &&
            value.find_first_not_of("-+123456789", 1) == std::string::npos) {
            std::string joined;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                const auto& next = lines[j];
                // Blank lines do not end the block, but the first line without indentation does: "
                // One", "", "  Two", "---" gives "One Two".
                if (!next.empty() && next.front() != ' ' && next.front() != '\t') break;
                const std::string piece = trimSpacesAndTabs(next);
                if (!piece.empty()) joined += (joined.empty() ? "" : " ") + piece;
            }
            if (joined.empty()) return std::nullopt;
            return joined;
        }
        std::string unquoted = value;
        // A lone quote mark is both first and last character, and must not count as a quoted
        // value.
        if (platform::text::characterCount(value) >= 2) {
            if (value.front() == '"' && value.back() == '"') {
                unquoted =
                    replacingAll(replacingAll(value.substr(1, value.size() - 2), "\\\"", "\""), "\\\\", "\\");
            } else if (value.front() == '\'' && value.back() == '\'') {
                unquoted = value.substr(1, value.size() - 2);
            }
        }
        // A value of just two quote marks counts as no summary.
        if (unquoted.empty()) return std::nullopt;
        return unquoted;
    }
    return std::nullopt;
}

// A file that cannot be read, or is not UTF-8, still gets its entry, with an empty preview and no
// summary.
TranscriptFile TranscriptHistory::readTranscriptFile(const fs::path& folder, const std::string& name,
                                                     const fs::path& recordingsRoot) {
    TranscriptFile file;
    file.path = (folder / name).string();
    file.id = file.path;
    file.fileName = name;
    file.date = modificationTime(folder / name);

    std::string head = decodeHead(readHead(folder / name));
    // A byte order mark some editors save is no content, and the front matter starts after it.
    if (head.starts_with(kByteOrderMark)) head.erase(0, kByteOrderMark.size());
    const auto lines = platform::text::componentsSeparatedByNewlines(head);
    file.summary = summaryFromHead(lines);

    // These views point into `lines`, which must stay unchanged until the preview is joined.
    std::vector<std::string_view> content;
    for (const auto& line : lines) {
        if (line.empty() || startsWith(line, "---") || startsWith(line, "#") || startsWith(line, "date:") ||
            startsWith(line, "type:") || startsWith(line, "summary:")) {
            continue;
        }
        content.push_back(line);
        if (content.size() == 2) break;
    }
    std::string preview;
    for (const auto& piece : content) preview += (preview.empty() ? "" : " ") + std::string(piece);
    // Counted in characters, not bytes, so Japanese text is not cut inside a character.
    file.preview = platform::text::prefixCharacters(preview, kPreviewCharacters);

    if (name.size() >= kSuffix.size()) {
        // "20250301_1000_transcript.md" looks for the folder "20250301_1000". One of the two
        // tracks is enough for it to count as a recording.
        const fs::path sessionDir = recordingsRoot / name.substr(0, name.size() - kSuffix.size());
        std::error_code error;
        if (fs::exists(sessionDir / "mic.m4a", error) || fs::exists(sessionDir / "system.m4a", error)) {
            file.recordingDir = sessionDir.string();
        }
    }
    return file;
}

} // namespace sorabeni
