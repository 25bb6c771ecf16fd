#pragma once

// One log line per condition, not one per occurrence: a condition that holds for every audio
// block would otherwise fill the log. The first occurrence of a message is written; repeats of
// the same message are counted, and the count is written once the condition changes or clears.
//
//   RepeatedLogLine errors;
//   for (const auto& line : errors.note("addAudio error: " + text)) log(line); // on a failure
//   for (const auto& line : errors.note(std::nullopt)) log(line);              // on a success
//
// Not thread-safe: one owner at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni {

class RepeatedLogLine {
public:
    // The lines to write now for the condition `message` (nullopt: it no longer holds): the
    // message when it is new, preceded by the summary of the condition it replaces
    // ("<message> (repeated <n> more times)", "time" for one) when that one repeated.
    [[nodiscard]] std::vector<std::string> note(const std::optional<std::string>& message);

    // The summary of the current condition's repeats, if any, and forgets it.
    [[nodiscard]] std::optional<std::string> flush();

private:
    std::optional<std::string> current_;
    int64_t repeats_ = 0;
};

} // namespace sorabeni
