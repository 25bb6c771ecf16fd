/*
 * Collapses runs of one message: note() only counts while the message stays the same, and
 * otherwise ends the old run through flush() before it starts the next.
 */
#include "app/core/RepeatedLogLine.hpp"

#include <utility>

namespace sorabeni {

std::vector<std::string> RepeatedLogLine::note(const std::optional<std::string>& message) {
    if (message && current_ == message) {
        ++repeats_;
        return {};
    }
    std::vector<std::string> lines;
    // flush() resets current_ and repeats_, so it must come before current_ takes the new message.
    if (auto summary = flush()) lines.push_back(std::move(*summary));
    if (message) lines.push_back(*message);
    current_ = message;
    return lines;
}

std::optional<std::string> RepeatedLogLine::flush() {
    std::optional<std::string> summary;
    if (current_ && repeats_ > 0)
        summary = *current_ + " (repeated " + std::to_string(repeats_) +
                  (repeats_ == 1 ? " more time)" : " more times)");
    current_.reset();
    repeats_ = 0;
    return summary;
}

} // namespace sorabeni
