#pragma once

// The one on-disk cache of the speech-synthesis engines: "<home>/.cache/corvandeli", with each
// engine's repository folder below its "Models" folder ("kokoro", "styletts2", "cosyvoice3",
// "kokoro-82m-coreml/ANE", ...).

#include <filesystem>

namespace corvandeli {

// "<home>/.cache/corvandeli", created with its missing parents when nothing is there. Anything
// already at that path (even a file) is returned as it is. Throws platform::system::FileError
// when the folder cannot be made; logs nothing. Safe to call from several threads at once.
[[nodiscard]] std::filesystem::path ensureCacheRootDirectory();

} // namespace corvandeli
