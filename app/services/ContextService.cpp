/*
 * Sends transcript lines to the backend as one text and returns the context found in the answer,
 * along with the time span of the lines. fetchContextOf does the work for the header's
 * fetchContext, which has already picked the last lines. It refuses an empty list before it reads
 * the token or sends anything, then maps the status to a ContextError or reads the answer
 * leniently. The error texts come from the Qt catalogue and are fixed when the exception is made,
 * so a later change of language does not alter them.
 */
#include "app/services/ContextService.hpp"

#include "platform/system/DateFormatter.hpp"
#include "platform/system/Json.hpp"

#include <QString>

#include <cmath>
#include <limits>

namespace sorabeni {

std::string catalogueText(const char* key) {
    // qtTrId returns the key itself when no translation is loaded.
    return qtTrId(key).toStdString();
}

std::string serverErrorDescription(int statusCode, const std::string& responseText) {
    QString format = qtTrId("summary.serverError");
    // Substituted in one pass, so a "%2" inside the status text stays as it is.
    if (format.contains(QStringLiteral("%1")) && format.contains(QStringLiteral("%2"))) {
        return format.arg(QString::number(statusCode), QString::fromStdString(responseText)).toStdString();
    }
    return format.toStdString();
}

ContextError::ContextError(Kind kind, std::string text, int statusCode, std::string responseText)
    : std::runtime_error(std::move(text)), kind_(kind), statusCode_(statusCode),
      responseText_(std::move(responseText)) {}

ContextError ContextError::serverError(int statusCode, std::string responseText) {
    // Built first, because the next line moves responseText away.
    auto text = serverErrorDescription(statusCode, responseText);
    return ContextError(Kind::serverError, std::move(text), statusCode, std::move(responseText));
}

ContextError ContextError::emptyTranscript() {
    return ContextError(Kind::emptyTranscript, catalogueText("summary.emptyTranscript"), 0, {});
}

ContextError ContextError::tokenLimitReached() {
    return ContextError(Kind::tokenLimitReached, catalogueText("context.tokenLimitReached"), 0, {});
}

ContextService::ContextService(BackendConfig config, BackendAccount account)
    : config_(std::move(config)), account_(std::move(account)) {}

namespace {

int64_t integerMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end()) return 0;
    if (member->is_number_integer()) {
        // Reading such a value as int64_t would wrap it to a negative number.
        if (member->is_number_unsigned() &&
            member->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            return 0;
        }
        return member->get<int64_t>();
    }
    if (member->is_number_float()) {
        // A whole number written with a fraction part still counts as an integer.
        const double value = member->get<double>();
        // The bound lies just below 2^63 (about 9.223e18), so the cast cannot overflow.
        if (std::trunc(value) == value && std::abs(value) < 9.2e18) return static_cast<int64_t>(value);
    }
    return 0;
}

} // namespace

MeetingContext ContextService::fetchContextOf(const std::vector<ContextLine>& lines, std::stop_token stop) {
    // Must come before front() and back(), which are undefined on an empty vector.
    if (lines.empty()) throw ContextError::emptyTranscript();
    const auto startTime = lines.front().timestamp;
    const auto endTime = lines.back().timestamp;
    const platform::system::DateFormatter formatter("HH:mm:ss");
    std::string recentLines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Set between lines only, so the text does not end in a line feed.
        if (i > 0) recentLines += '\n';
        recentLines += "[" + formatter.string(lines[i].timestamp) + "] " + lines[i].text;
    }

    const auto token = readOnMainThread(account_.sessionToken, stop).value_or("");
    auto request =
        makeBackendRequest(config_, "/context", token, "application/json", config_.timeouts.context,
                           platform::system::writeJson(nlohmann::json{{"recentLines", recentLines}}));
    const auto response = platform::net::send(request, stop);
    // Tested before the check against 200, which would turn it into a serverError.
    if (response.status == 429) throw ContextError::tokenLimitReached();
    if (response.status != 200) throw ContextError::serverError(response.status, responseText(response.body));

    const auto answer = parseAnswerObject(response.body);
    // Missing members become "" and 0 rather than errors. The times are those of the lines sent,
    // not something the backend reports.
    return {.context = textMember(answer, "context").value_or(""),
            .tokensUsed = integerMember(answer, "tokensUsed"),
            .startTime = startTime,
            .endTime = endTime};
}

} // namespace sorabeni
