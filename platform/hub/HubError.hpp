#pragma once

// The model-hub client's own failures. Network failures reach callers as platform::net::NetError
// (a listing or a file answered with a status outside 2xx is NetError::Kind::httpStatus),
// cancellation as platform::system::CancellationError, file failures as
// platform::system::FileError.

#include <stdexcept>
#include <string>

namespace platform::hub {

class HubError : public std::runtime_error {
public:
    enum class Kind {
        invalidRepository, // subject: the identifier, unusable as a folder or an address
        unsafePath, // subject: a listed path that is absolute, holds "." or "..", a backslash, or leaves the
                    // folder
        invalidListing,      // subject: what is wrong with the hub's listing answer
        offlineFilesMissing, // subject: the repository, with nothing on disk matching the patterns
        fileMissing,         // subject: the path of a required file that is not there
    };

    HubError(Kind kind, std::string subject);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& subject() const noexcept { return subject_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string subject_;
};

} // namespace platform::hub
