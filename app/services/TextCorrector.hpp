#pragma once

// The text-correction client: asks the backend ("/correct") to correct one recognised text
// against the user's term dictionary. An optional step that never fails: on any failure the
// input comes back unchanged. Stateless.

#include "app/services/BackendClient.hpp"

#include <stop_token>
#include <string>
#include <string_view>

namespace sorabeni {

class TextCorrector {
public:
    explicit TextCorrector(BackendConfig config = {}, BackendAccount account = sharedBackendAccount());
    virtual ~TextCorrector() = default;
    TextCorrector(const TextCorrector&) = delete;
    TextCorrector& operator=(const TextCorrector&) = delete;

    // The corrected text exactly as the backend sent it, or `text` itself when no user is signed
    // in (nothing is sent), on any failure (transport, time-out of 10 s, a status other than 200,
    // an answer that is not a JSON object) or when "corrected" is missing, not a text or empty.
    // Blocks: call off the main thread (the token and the correction prompt are read on it).
    // Never throws.
    [[nodiscard]] virtual std::string correct(const std::string& text, std::stop_token stop = {});

private:
    BackendConfig config_;
    BackendAccount account_;
};

} // namespace sorabeni
