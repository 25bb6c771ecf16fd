/*
 * Turns a kind and its subject into the message of a HubError once, at construction; the base
 * class keeps the text, and kind and subject are stored beside it.
 */
#include "platform/hub/HubError.hpp"

namespace platform::hub {

namespace {

std::string describe(HubError::Kind kind, const std::string& subject) {
    switch (kind) {
    case HubError::Kind::invalidRepository:
        return "Invalid repository identifier: \"" + subject + "\"";
    case HubError::Kind::unsafePath:
        return "Refused a listed path outside the repository folder: \"" + subject + "\"";
    case HubError::Kind::invalidListing:
        return "Invalid repository listing: " + subject;
    case HubError::Kind::offlineFilesMissing:
        return "Offline mode: no local files of " + subject + " match the requested patterns";
    case HubError::Kind::fileMissing:
        return "File not found: " + subject;
    }
    // Reached only for a value outside the enumerators.
    return subject;
}

} // namespace

// The base is initialised before the members, so describe() reads `subject` before it is moved
// from.
HubError::HubError(Kind kind, std::string subject)
    : std::runtime_error(describe(kind, subject)), kind_(kind), subject_(std::move(subject)) {}

} // namespace platform::hub
