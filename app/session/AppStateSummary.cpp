// The end-of-session summary: the finished transcript goes to the summary client in the
// background, and the first sentence of the answer becomes the file's front-matter summary.

#include "app/session/AppState.hpp"

#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/session/AppStateSupport.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <utility>

namespace sorabeni {

namespace {

constexpr int64_t kShortSummaryLength = 60;

// Ideographic full stop, fullwidth full stop, full stop, line feed, carriage return. A CR LF pair
// is one character and none of these.
constexpr std::array<std::string_view, 5> kSummarySentenceTerminators = {"\u3002", "\uFF0E", ".", "\n", "\r"};

bool isTerminator(std::string_view character) {
    return std::find(kSummarySentenceTerminators.begin(), kSummarySentenceTerminators.end(), character) !=
           kSummarySentenceTerminators.end();
}

} // namespace

std::string AppState::summaryText(const std::vector<TranscriptLine>& lines) {
    const platform::system::DateFormatter timeFormatter("HH:mm:ss");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text.append("[").append(timeFormatter.string(lines[i].timestamp)).append("] (");
        text.append(shownLabel(lines[i])).append(") ").append(lines[i].text);
    }
    return text;
}

std::string AppState::makeShortSummary(std::string_view text, int64_t limit) {
    using platform::text::CharacterSet;
    const std::string trimmed =
        platform::text::trimmingCharacters(text, CharacterSet::whitespacesAndNewlines());
    if (trimmed.empty()) return {};

    std::string sentence;
    for (const std::string& character : platform::text::characters(trimmed)) {
        if (isTerminator(character)) {
            if (!sentence.empty()) break;
            continue; // leading sentence ends are dropped
        }
        sentence += character;
    }
    if (sentence.empty()) sentence = trimmed;
    if (platform::text::characterCount(sentence) > limit) {
        sentence = platform::text::prefixCharacters(sentence, limit - 1) + "\u2026";
    }
    return platform::text::trimmingCharacters(sentence, CharacterSet::whitespaces());
}

void AppState::requestSummary(const std::optional<std::filesystem::path>& path,
                              const std::vector<TranscriptLine>& lines) {
    if (!path || lines.empty()) return;
    // The backend summarises only for a signed-in account: asked without one, it refuses every
    // meeting's summary, and the log would say so at each end.
    if (!environment_.authManager.currentUser()) return;
    // The program ends without waiting for the backend.
    if (quittingNow_) return;
    ++pendingSummaries_;
    Q_EMIT summaryPendingChanged();
    launchDetachedTask([service = summaryService_, write = services_.writeTranscriptSummary,
                        bus = QPointer<EventBus>(&eventBus()), text = summaryText(lines), path = *path,
                        stop = summaryStop_.get_token(), self = QPointer<AppState>(this)] {
        // Told on every way out, after the summary is written: a quit waits for it in the window.
        const auto ended = qScopeGuard([self] {
            postToMainThread(QCoreApplication::instance(), [self] {
                if (!self) return;
                --self->pendingSummaries_;
                Q_EMIT self->summaryPendingChanged();
            });
        });
        SummaryResult result;
        try {
            result = service->summarize(text, stop);
        } catch (const platform::system::CancellationError&) {
            logMessage(detail::kAppStateCategory, "要約生成を中止 (終了のため)");
            return;
        } catch (...) {
            detail::logAppStateFailure("要約生成スキップ", std::current_exception());
            return;
        }
        const std::string shortSummary = makeShortSummary(result.summary, kShortSummaryLength);
        if (shortSummary.empty()) return;
        write(shortSummary, path);
        postToMainThread(QCoreApplication::instance(), [bus] {
            if (bus) bus->send(AppEvent::historyInvalidated());
        });
    });
}

} // namespace sorabeni
