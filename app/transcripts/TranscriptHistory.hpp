#pragma once

// The saved transcripts of the output folder, newest name first, for the sidebar, the search
// and the preview. Listing runs in the background and reads only the first 1024 bytes of each
// file; the result is published on the main thread, where all of the object's state lives.

#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/DesktopLauncher.hpp"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct TranscriptFile {
    std::string id{};   // equal to path
    std::string path{}; // full path of the transcript
    std::string fileName{};
    std::chrono::system_clock::time_point date{}; // modification time, else the time of listing
    std::string preview{};                        // at most 100 characters of the first content lines
    std::optional<std::string> summary{};         // the front-matter summary, unquoted
    std::optional<std::string> recordingDir{};    // the session folder, when it holds a converted track
    bool operator==(const TranscriptFile&) const = default;

    // Opens the transcript: through the "obsidian://open" address when `preferredEditor` is
    // "md.obsidian", else with the preferred editor when it is installed, else with the default
    // application.
    void openInEditor(const TranscriberSettings& settings, DesktopLauncher& launcher) const;
    void openInObsidian(const TranscriberSettings& settings, DesktopLauncher& launcher) const;
    // The address that openInObsidian opens: vault = the vault folder's name, file = the path
    // within the vault less ".md".
    [[nodiscard]] std::string obsidianUrl(const std::filesystem::path& outputDirectory) const;
};

class TranscriptHistory : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY totalCountChanged)

public:
    // `settings` must outlive the history.
    explicit TranscriptHistory(TranscriberSettings& settings, QObject* parent = nullptr);

    [[nodiscard]] const std::vector<TranscriptFile>& files() const { return files_; }
    [[nodiscard]] QString searchQuery() const { return searchQuery_; }
    [[nodiscard]] int totalCount() const { return totalCount_; }
    void setSearchQuery(const QString& value);

    // The entries whose file name, or else preview, contains the query, ignoring case; all
    // entries for an empty query.
    [[nodiscard]] std::vector<TranscriptFile> filteredFiles() const;

    // Lists the output folder again in the background; returns at once. The listing that ends
    // last is the one shown.
    Q_INVOKABLE void reload();

    // "Sorabeni/recordings" in the Application Support folder.
    [[nodiscard]] static std::filesystem::path recordingsRoot();
    // Every "*_transcript.md" directly in `folder`, newest name first; empty when the folder
    // cannot be listed.
    [[nodiscard]] static std::vector<TranscriptFile>
    listTranscripts(const std::filesystem::path& folder, const std::filesystem::path& recordingsRoot);
    [[nodiscard]] static TranscriptFile readTranscriptFile(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           const std::filesystem::path& recordingsRoot);
    [[nodiscard]] static std::optional<std::string> summaryFromHead(const std::vector<std::string>& lines);
    // The head's text: a multi-byte character cut by the 1024-byte limit is dropped; a head
    // that is otherwise not UTF-8 gives the empty text.
    [[nodiscard]] static std::string decodeHead(std::string_view bytes);

Q_SIGNALS:
    void filesChanged();
    void searchQueryChanged();
    void totalCountChanged();

private:
    void publish(std::vector<TranscriptFile> files);

    TranscriberSettings& settings_;
    std::vector<TranscriptFile> files_;
    QString searchQuery_;
    int totalCount_ = 0;
    uint64_t reloadGeneration_ = 0; // of the latest reload asked for
};

// The first folder upward from `start` that holds ".obsidian", stopping before "/" and the home
// folder; `start` itself when there is none.
[[nodiscard]] std::filesystem::path findVaultRoot(const std::filesystem::path& start);

} // namespace sorabeni
