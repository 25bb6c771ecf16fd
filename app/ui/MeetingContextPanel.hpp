#pragma once

// The rules of the meeting-context panel's history cards.

#include "app/core/ContextEntry.hpp"

#include <QString>
#include <QVariantList>

#include <span>

namespace sorabeni {

// "HH:mm:ss 〜 HH:mm:ss" of the covered span in local time when both ends are known; otherwise
// the entry's own time alone.
[[nodiscard]] QString timeRangeText(const ContextEntry& entry);

// The cards of the context tab, newest first: each a map of "id", "timeLabel" and "text".
[[nodiscard]] QVariantList contextHistoryCards(std::span<const ContextEntry> history);

} // namespace sorabeni
