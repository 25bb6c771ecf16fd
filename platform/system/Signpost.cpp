/*
 * Turns interval marks into debug lines on the signposter's SystemLog. A caller takes an
 * identifier from makeSignpostID and passes it to both emitBegin and emitEnd, which share
 * markLine, so the two lines differ in their first word and message and can be paired by id.
 */
#include "platform/system/Signpost.hpp"

#include <atomic>
#include <utility>

namespace platform::system {

namespace {

std::string markLine(std::string_view mark, std::string_view name, std::uint64_t id,
                     std::string_view message) {
    std::string line;
    line.append(mark).append(" ").append(name).append(" id=").append(std::to_string(id));
    // An empty message adds no trailing space: "begin EncodeAudio id=7".
    if (!message.empty()) line.append(" ").append(message);
    return line;
}

} // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : log_(std::move(subsystem), std::move(category)) {}

std::uint64_t Signposter::makeSignpostID() const noexcept {
    // One counter serves all signposters, so identifiers do not repeat between them. Relaxed order
    // is enough because only the atomic increment matters.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void Signposter::emitBegin(std::string_view name, std::uint64_t id, std::string_view message) const {
    log_.debug(markLine("begin", name, id, message));
}

void Signposter::emitEnd(std::string_view name, std::uint64_t id, std::string_view message) const {
    log_.debug(markLine("end", name, id, message));
}

} // namespace platform::system
