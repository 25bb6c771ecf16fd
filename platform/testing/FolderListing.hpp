#pragma once

// Test support: what a folder tree holds, to compare before and after an operation that must not
// touch it.
//
//   const auto before = listFolder(area, area / "M.mlmodelc");
//   ... the operation ...
//   EXPECT_EQ(listFolder(area, area / "M.mlmodelc"), before);

#include <filesystem>
#include <map>
#include <string>

namespace platform::testing {

// Every entry below `root` by its path relative to it ("a/b.txt"), symbolic links never followed,
// described as "folder", "file <size> <hash of the bytes>", "link -> <target as written>" or
// "other". `skipped` and everything below it are left out (none when empty). Throws
// std::system_error when the tree cannot be read.
[[nodiscard]] std::map<std::string, std::string> listFolder(const std::filesystem::path& root,
                                                            const std::filesystem::path& skipped = {});

} // namespace platform::testing
