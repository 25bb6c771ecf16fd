#pragma once

// The file-system steps every engine's resource downloader takes before it fetches a file (is it
// there, and make the folder it goes to), and its model store before it loads one (is it there).

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace corvandeli::ResourceFolders {

// Whether anything is at `path`. A path that cannot be looked at counts as absent, so that the
// file is fetched (and the write then reports the real error).
[[nodiscard]] bool present(const std::filesystem::path& path) noexcept;

// The first of `names` (in the set's order) with nothing at `folder` / name; nothing when every
// one is there: a model folder the downloaders leave as it is.
[[nodiscard]] std::optional<std::string> firstMissing(const std::filesystem::path& folder,
                                                      const std::set<std::string, std::less<>>& names);

// Makes the folder with its missing parents; nothing when it is there. Throws
// platform::system::FileError ("create folder") when it cannot be made.
void createFolder(const std::filesystem::path& path);

} // namespace corvandeli::ResourceFolders
