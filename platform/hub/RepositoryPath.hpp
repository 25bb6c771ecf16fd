#pragma once

// Checks of the paths a model hub lists, before they are joined to a local folder: a listed path
// must stay below whatever folder it is joined to.

#include <filesystem>
#include <string_view>

namespace platform::hub {

// Throws HubError (unsafePath) for a path that is empty or absolute, holds an empty, "." or ".."
// segment, a backslash or a NUL.
void checkRepositoryPath(std::string_view path);

// Whether `inner` is `outer` or lies below it, component by component (both canonical).
[[nodiscard]] bool isWithinFolder(const std::filesystem::path& inner, const std::filesystem::path& outer);

} // namespace platform::hub
