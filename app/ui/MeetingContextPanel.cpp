/*
 * Turns context entries and request failures into display text and card data for the UI. Each
 * history entry becomes a map whose time label is built by the range formatter, while a captured
 * exception is sorted by type into a catalogue message. The functions share no state.
 */
#include "app/ui/MeetingContextPanel.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/services/ContextService.hpp"
#include "app/ui/LiveTranscriptModel.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Json.hpp"

namespace sorabeni {

QString timeRangeText(const ContextEntry& entry) {
    // Both ends must be set; an entry with only a start or only an end shows its timestamp
    // instead.
    if (entry.startTime && entry.endTime) {
        return timeText(*entry.startTime) + QStringLiteral(" 〜 ") + timeText(*entry.endTime);
    }
    return timeText(entry.timestamp);
}

QVariantList contextHistoryCards(std::span<const ContextEntry> history) {
    QVariantList cards;
    // Walks backwards, so entries A, B, C give cards C, B, A; an empty history gives an empty
    // list.
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        cards.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(entry->id.uuidString())},
                                 {QStringLiteral("timeLabel"), timeRangeText(*entry)},
                                 {QStringLiteral("text"), QString::fromStdString(entry->text)}});
    }
    return cards;
}

QString contextFailureText(const std::exception_ptr& error) {
    using platform::net::NetError;
    // Rethrowing recovers the concrete type for the handlers below, so the pointer must not be
    // null.
    try {
        std::rethrow_exception(error);
    } catch (const ContextError& failure) {
        switch (failure.kind()) {
        // 401 and 403 ask for sign-in; 500, say, is formatted into the server message.
        case ContextError::Kind::serverError:
            if (failure.statusCode() == 401 || failure.statusCode() == 403)
                return qtTrId("context.failed.signIn");
            return catalogueFormat("context.failed.server", {failure.statusCode()});
        case ContextError::Kind::emptyTranscript:
        case ContextError::Kind::tokenLimitReached:
            // Already a few words of the catalogue.
            return QString::fromStdString(failure.description());
        }
    } catch (const NetError& failure) {
        if (failure.kind() == NetError::Kind::timedOut) return qtTrId("context.failed.timeout");
        if (failure.kind() == NetError::Kind::transport) return qtTrId("context.failed.network");
    } catch (const platform::system::JsonDecodingError&) {
        return qtTrId("context.failed.answer");
    } catch (...) {
        // What else failed is in the log; the card says only that the request failed.
        return qtTrId("context.failed");
    }
    // Reached by a NetError of another kind, which matches neither test above.
    return qtTrId("context.failed");
}

} // namespace sorabeni
