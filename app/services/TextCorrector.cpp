/*
 * Posts one recognised text to the backend and returns either its correction or the input; the
 * early returns and the catch all hand back the same text, so a caller needs no error path.
 */
#include "app/services/TextCorrector.hpp"

#include "platform/system/Cancellation.hpp"
#include "platform/system/Json.hpp"

#include <exception>

namespace sorabeni {

TextCorrector::TextCorrector(BackendConfig config, BackendAccount account)
    : config_(std::move(config)), account_(std::move(account)) {}

std::string TextCorrector::correct(const std::string& text, std::stop_token stop) {
    try {
        const auto token = readOnMainThread(account_.sessionToken, stop);
        if (!token || token->empty()) return text;
        auto request =
            makeBackendRequest(config_, "/correct", *token, "application/json", config_.timeouts.correct, {});
        // The token read comes first, so without one neither this second main-thread read nor the
        // request takes place.
        const std::string dictionary = readOnMainThread(account_.correctionPrompt, stop);
        nlohmann::json body = {{"text", text}};
        // For an empty prompt the key is left out of the body rather than sent as an empty string.
        if (!dictionary.empty()) body["dictionary"] = dictionary;
        request.body = platform::system::writeJson(body);

        const auto response = platform::net::send(request, stop);
        if (response.status != 200) return text;
        const auto answer = platform::system::parseJson(response.body);
        auto corrected = textMember(answer, "corrected");
        if (!corrected || corrected->empty()) return text;
        // Dereferencing the optional gives an lvalue, so without the move the string would be
        // copied.
        return std::move(*corrected);
    } catch (const std::exception&) {
        // Correction is optional: any failure, cancellation included, keeps the recognised text.
        return text;
    }
}

} // namespace sorabeni
