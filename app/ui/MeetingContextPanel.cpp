#include "app/ui/MeetingContextPanel.hpp"

#include "app/ui/LiveTranscriptModel.hpp"

namespace sorabeni {

QString timeRangeText(const ContextEntry& entry) {
    if (entry.startTime && entry.endTime) {
        return timeText(*entry.startTime) + QStringLiteral(" 〜 ") + timeText(*entry.endTime);
    }
    return timeText(entry.timestamp);
}

} // namespace sorabeni
