#pragma once

// Makes the Magpie model folder present: the required models and constants in one repository
// download, the optional batched-prefill model in a second, tolerated one, and each wanted
// language's tokenizer files one at a time. Presence is a name check; nothing on disk is examined.
// Everything blocks its caller; a stop request ends a transfer with
// platform::system::CancellationError.
//
//   <base>/magpie-tts/{text_encoder, decoder_step, nanocodec_decoder, decoder_prefill}.mlmodelc
//   <base>/magpie-tts/constants/...   <base>/magpie-tts/tokenizer/<prefix>_token2id.json ...
//
// <base> is the caller's folder, else "<home>/.cache/corvandeli/Models".

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

namespace MagpieTokenizerFiles {
[[nodiscard]] std::string_view prefix(MagpieLanguage language) noexcept;
// The language's files in fetch order, each below "tokenizer/" in the repository.
[[nodiscard]] std::vector<std::string> files(MagpieLanguage language);
} // namespace MagpieTokenizerFiles

namespace MagpieResourceDownloader {

// The model folder. Throws what the repository download throws (the optional prefill's failure is
// only logged) and the tokenizer errors of ensureTokenizerFiles.
[[nodiscard]] std::filesystem::path ensureModels(const std::set<MagpieLanguage>& languages,
                                                 const std::optional<std::filesystem::path>& directory,
                                                 bool includePrefill,
                                                 const DownloadUtils::ProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});
// Fetches the language's missing tokenizer files, each written atomically. Throws MagpieError
// unsupportedLanguage for a value outside the eight languages, downloadFailed when no address can
// be formed and tokenizerDataMissing (code, file) when the fetch fails, the answer is not 2xx or
// the file cannot be written.
void ensureTokenizerFiles(MagpieLanguage language, const std::filesystem::path& modelDirectory,
                          std::stop_token stop = {});
// "<home>/.cache/corvandeli/Models", created when missing.
[[nodiscard]] std::filesystem::path cacheDirectory();
[[nodiscard]] std::filesystem::path tokenizerDirectory(const std::filesystem::path& modelDirectory);
[[nodiscard]] std::filesystem::path constantsDirectory(const std::filesystem::path& modelDirectory);

} // namespace MagpieResourceDownloader
} // namespace corvandeli
