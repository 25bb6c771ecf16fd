/*
 * Checks a listed path by its text, and the relation of two paths by their components.
 */
#include "platform/hub/RepositoryPath.hpp"

#include <algorithm>
#include <string>

#include "platform/hub/HubError.hpp"

namespace platform::hub {

void checkRepositoryPath(std::string_view path) {
    bool safe = !path.empty() && path.find('\0') == std::string_view::npos &&
                path.find('\\') == std::string_view::npos;
    // Takes one segment per round. "/tmp" starts with an empty segment and "a/" ends with one, so
    // both are refused.
    for (std::string_view rest = path; safe;) {
        const auto end = rest.find('/');
        const auto part = rest.substr(0, end);
        safe = !part.empty() && part != "." && part != "..";
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!safe) throw HubError(HubError::Kind::unsafePath, std::string(path));
}

bool isWithinFolder(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Comparing components, not characters, keeps "/a/bc" out of "/a/b".
    const auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outerEnd == outer.end();
}

} // namespace platform::hub
