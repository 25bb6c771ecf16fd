/*
 * Turns a transcript into one backend request and reads a summary and action items from the
 * answer. summarize works strictly in order: trim, read the session token on the main thread,
 * send, check the status, parse; a failed step leaves as an exception. The stop token goes to both
 * the token read and the send.
 */
#include "app/services/SummaryService.hpp"

#include "app/services/ContextService.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/CharacterSet.hpp"

namespace sorabeni {

SummaryError::SummaryError(Kind kind, std::string text, int statusCode, std::string responseText)
    : std::runtime_error(std::move(text)), kind_(kind), statusCode_(statusCode),
      responseText_(std::move(responseText)) {}

SummaryError SummaryError::serverError(int statusCode, std::string responseText) {
    // The description is built before the next line moves responseText away.
    auto text = serverErrorDescription(statusCode, responseText);
    return SummaryError(Kind::serverError, std::move(text), statusCode, std::move(responseText));
}

SummaryError SummaryError::emptyTranscript() {
    return SummaryError(Kind::emptyTranscript, catalogueText("summary.emptyTranscript"), 0, {});
}

SummaryService::SummaryService(BackendConfig config, BackendAccount account)
    : config_(std::move(config)), account_(std::move(account)) {}

SummaryResult SummaryService::summarize(std::string_view transcript, std::stop_token stop) {
    const auto trimmed = platform::text::trimmingCharacters(
        transcript, platform::text::CharacterSet::whitespacesAndNewlines());
    if (trimmed.empty()) throw SummaryError::emptyTranscript();

    // A missing token is no error here: the request goes out with an empty one, and the answer's
    // status decides.
    const auto token = readOnMainThread(account_.sessionToken, stop).value_or("");
    auto request =
        makeBackendRequest(config_, "/summarize", token, "application/json", config_.timeouts.summarize,
                           platform::system::writeJson(nlohmann::json{{"transcript", trimmed}}));
    const auto response = platform::net::send(request, stop);
    // Checked ahead of parsing, so an error body that is not JSON ends as SummaryError and not as
    // JsonDecodingError.
    if (response.status != 200) throw SummaryError::serverError(response.status, responseText(response.body));

    const auto answer = parseAnswerObject(response.body);
    SummaryResult result{.summary = textMember(answer, "summary").value_or(""), .actionItems = {}};
    const auto items = answer.find("actionItems");
    if (items != answer.end() && items->is_array()) {
        // Collected aside and moved into the result only when complete: ["x",1] gives an empty
        // list, not one holding "x".
        std::vector<std::string> texts;
        for (const auto& item : *items) {
            if (!item.is_string()) return result; // one foreign element voids the whole list
            texts.push_back(item.get<std::string>());
        }
        result.actionItems = std::move(texts);
    }
    return result;
}

} // namespace sorabeni
