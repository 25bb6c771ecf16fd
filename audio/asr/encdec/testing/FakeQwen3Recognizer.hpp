#pragma once

// A recognizer for the streaming manager's tests: records every call and answers a scripted text
// (or throws the scripted error).

#include "audio/asr/encdec/Qwen3AsrManager.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli::testing {

class FakeQwen3Recognizer final : public Qwen3Recognizer {
public:
    struct Call {
        std::vector<float> samples;
        std::optional<std::string> language;
        int64_t maxNewTokens = 0;
    };

    // The answer to call n (from 0); the default answers "text <n>".
    std::function<std::string(int64_t call)> answer = [](int64_t call) {
        return "text " + std::to_string(call);
    };
    // Thrown instead of answering while set.
    std::exception_ptr failure;

    std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                           int64_t maxNewTokens) override {
        std::scoped_lock lock(mutex_);
        calls_.push_back({{audioSamples.begin(), audioSamples.end()}, language, maxNewTokens});
        if (failure) std::rethrow_exception(failure);
        return answer(static_cast<int64_t>(calls_.size()) - 1);
    }

    [[nodiscard]] std::vector<Call> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_; // guards calls_
    std::vector<Call> calls_;
};

} // namespace corvandeli::testing
