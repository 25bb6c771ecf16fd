/*
 * Keeps one text per condition in an array indexed by the enumerator's value, so the enum's order
 * is also the order of the joined line. An empty text is the sole mark of a condition that does
 * not hold, so no separate flag can disagree with it.
 */
#include "app/session/SessionStatus.hpp"

namespace sorabeni {

void SessionStatus::set(StatusCondition condition, const QString& text) {
    texts_.at(static_cast<std::size_t>(condition)) = text;
}

QString SessionStatus::get(StatusCondition condition) const {
    return texts_.at(static_cast<std::size_t>(condition));
}

QString SessionStatus::text() const {
    return joined(std::nullopt);
}

QString SessionStatus::text(StatusKind kind) const {
    return joined(kind);
}

bool SessionStatus::holdsClosable() const {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (!texts_[i].isEmpty() && statusClosable(static_cast<StatusCondition>(i))) return true;
    }
    return false;
}

void SessionStatus::clearClosable() {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (statusClosable(static_cast<StatusCondition>(i))) texts_[i].clear();
    }
}

QString SessionStatus::joined(std::optional<StatusKind> kind) const {
    QString joined;
    for (std::size_t i = 0; i < kCount; ++i) {
        const QString& text = texts_[i];
        // Skipping before the separator is added means a cleared condition leaves no stray dot;
        // without a kind, nothing else is filtered.
        if (text.isEmpty() || (kind && statusKind(static_cast<StatusCondition>(i)) != *kind)) continue;
        if (!joined.isEmpty()) joined += QStringLiteral(" · ");
        joined += text;
    }
    return joined;
}

} // namespace sorabeni
