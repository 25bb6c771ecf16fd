#pragma once

// The rules of the meeting-context panel: its history cards, and what it says when a request
// fails.

#include "app/core/ContextEntry.hpp"

#include <QString>
#include <QVariantList>

#include <exception>
#include <span>

namespace sorabeni {

// "HH:mm:ss 〜 HH:mm:ss" of the covered span in local time when both ends are known; otherwise
// the entry's own time alone.
[[nodiscard]] QString timeRangeText(const ContextEntry& entry);

// The cards of the context tab, newest first: each a map of "id", "timeLabel" and "text".
[[nodiscard]] QVariantList contextHistoryCards(std::span<const ContextEntry> history);

// A failed request in a few words of the catalogue, for the failure card: what failed and, where
// it is known, why (no network, no answer in time, the server's status, an answer that could not
// be read, sign-in needed again). The server's own text and addresses are left to the log.
[[nodiscard]] QString contextFailureText(const std::exception_ptr& error);

} // namespace sorabeni
