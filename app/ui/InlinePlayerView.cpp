#include "app/ui/InlinePlayerView.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorabeni {
namespace {

constexpr double kLeadInSeconds = 5;
// Far beyond any recording, and exactly convertible to int64_t.
constexpr double kMaxShownSeconds = 1e15;
const QString kNoLabel = QStringLiteral("—");

} // namespace

QString formatMinutesSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return QStringLiteral("00:00");
    const auto whole = static_cast<std::int64_t>(std::min(seconds, kMaxShownSeconds));
    return QString::asprintf("%02lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

double seekSliderUpperBound(double duration) {
    return duration > 0.01 ? duration : 0.01;
}

double lineStartTime(const TranscriptDisplayLine& line) {
    const double start = line.offset - kLeadInSeconds;
    return start > 0 ? start : 0;
}

std::optional<platform::system::Uuid> activeLineID(std::span<const TranscriptDisplayLine> lines,
                                                   double currentTime) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->offset - kLeadInSeconds <= currentTime) return it->id;
    }
    return std::nullopt;
}

QString displayLabel(const TranscriptDisplayLine& line) {
    if (!line.speakerLabel || line.speakerLabel->empty()) return kNoLabel;
    return QString::fromStdString(*line.speakerLabel);
}

bool canRename(const TranscriptDisplayLine& line, bool hasRenameHandler) {
    return hasRenameHandler && displayLabel(line) != kNoLabel;
}

} // namespace sorabeni
