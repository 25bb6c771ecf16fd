#include "app/ui/MeetingContextPanel.hpp"

#include "app/ui/LiveTranscriptModel.hpp"

namespace sorabeni {

QString timeRangeText(const ContextEntry& entry) {
    if (entry.startTime && entry.endTime) {
        return timeText(*entry.startTime) + QStringLiteral(" 〜 ") + timeText(*entry.endTime);
    }
    return timeText(entry.timestamp);
}

QVariantList contextHistoryCards(std::span<const ContextEntry> history) {
    QVariantList cards;
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        cards.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(entry->id.uuidString())},
                                 {QStringLiteral("timeLabel"), timeRangeText(*entry)},
                                 {QStringLiteral("text"), QString::fromStdString(entry->text)}});
    }
    return cards;
}

} // namespace sorabeni
