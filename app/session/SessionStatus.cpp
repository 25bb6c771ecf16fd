#include "app/session/SessionStatus.hpp"

namespace sorabeni {

void SessionStatus::set(StatusCondition condition, const QString& text) {
    texts_.at(static_cast<std::size_t>(condition)) = text;
}

QString SessionStatus::get(StatusCondition condition) const {
    return texts_.at(static_cast<std::size_t>(condition));
}

QString SessionStatus::text() const {
    QString joined;
    for (const QString& text : texts_) {
        if (text.isEmpty()) continue;
        if (!joined.isEmpty()) joined += QStringLiteral(" · ");
        joined += text;
    }
    return joined;
}

} // namespace sorabeni
