/*
 * Works out which Whisper variant a model is from two of its dimensions and gets the matching
 * tokenizer. The variant gives the repository name, the name gives the hub client's folder, and
 * that folder heads the list of places searched before any download. A local failure takes one of
 * two ways: a TokenizerError reaches the caller, while a missing configuration or another
 * exception leads to the download. Whichever source is used, the result is wrapped together with
 * its folder.
 */
#include "speech/stages/TokenizerLoader.hpp"

#include "speech/core/Logging.hpp"
#include "speech/core/ModelUtilities.hpp"

#include "platform/hub/HubApi.hpp"
#include "platform/tokenizers/Tokenizer.hpp"
#include "platform/tokenizers/TokenizerError.hpp"

#include <array>
#include <exception>
#include <system_error>

namespace velonskrit {

using quorincore::Logging;

ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim) {
    using V = ModelVariant;
    // Each slot stands for an encoder width of 384 + 128 × index: 384, 512, 768, 1024 and 1280 are
    // slots 0, 1, 3, 5 and 7. The slots between hold the base variant, the same answer as for a
    // width outside the table.
    static constexpr std::array<V, 8> english{V::tinyEn, V::baseEn,   V::baseEn, V::smallEn,
                                              V::baseEn, V::mediumEn, V::baseEn, V::baseEn};
    static constexpr std::array<V, 8> multilingual{V::tiny, V::base,   V::base, V::small,
                                                   V::base, V::medium, V::base, V::largev2};
    // Width 768 gives offset 384 and index 3; 1000 gives 616, no multiple of 128, and 1408 gives
    // index 8, past the end, so both fall back to the base variant.
    const int64_t offset = encoderDim - 384;
    const int64_t index = offset >= 0 && offset % 128 == 0 ? offset / 128 : -1;
    const bool inRange = index >= 0 && index < 8;
    switch (logitsDim) {
    case 51864:
        return inRange ? english[static_cast<size_t>(index)] : V::baseEn;
    case 51865:
        return inRange ? multilingual[static_cast<size_t>(index)] : V::base;
    // This vocabulary size settles the variant alone; the width is not looked at.
    case 51866:
        return V::largev3;
    default:
        Logging::error({"Unrecognized vocabulary size: ", logitsDim, ", defaulting to base variant"}, "");
        return V::base;
    }
}

std::string tokenizerRepository(ModelVariant variant) {
    return "openai/whisper-" + std::string(description(variant));
}

std::optional<std::filesystem::path>
findLocalTokenizerFolder(const std::vector<std::filesystem::path>& searchPaths) {
    for (const auto& folder : searchPaths) {
        const auto file = folder / "tokenizer.json";
        // With an error code, a folder that cannot be examined counts as not found and the search
        // goes on, where the throwing overload would end it.
        std::error_code error;
        const bool found = std::filesystem::exists(file, error);
        Logging::debug({"Checking for local tokenizer at ", file, " - ", found ? "found" : "not found"}, "");
        if (found) {
            Logging::debug({"Found local tokenizer at ", folder}, "");
            return folder;
        }
    }
    Logging::debug("No tokenizer found in any local search paths");
    return std::nullopt;
}

namespace {

// Null tells the caller to go on to the download. The TokenizerError handler stands first because
// handlers are tried in order and the general one below would turn the error into null.
std::shared_ptr<WhisperTokenizer> loadLocal(const std::filesystem::path& folder) {
    try {
        const auto files = platform::hub::HubApi::localTokenizerFiles(folder);
        if (!files.tokenizerConfig) {
            Logging::debug("Tokenizer configuration not found in local config");
            return nullptr;
        }
        auto tokenizer =
            platform::tokenizers::Tokenizer::fromFiles(files.tokenizerData, files.tokenizerConfig, true);
        Logging::debug({"Loading tokenizer from ", folder}, "");
        return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
    } catch (const platform::tokenizers::TokenizerError&) {
        // A damaged local file is what the user must hear of, with its path; a download
        // attempt would only replace it with an unrelated network error.
        throw;
    } catch (const std::exception& error) {
        Logging::debug({"Error loading local tokenizer: ", error.what()}, "");
        return nullptr;
    }
}

} // namespace

std::shared_ptr<WhisperTokenizer>
ModelUtilities::loadTokenizer(ModelVariant variant,
                              const std::optional<std::filesystem::path>& tokenizerFolder,
                              const std::vector<std::filesystem::path>& additionalSearchPaths,
                              bool useBackgroundSession, std::stop_token stop) {
    const std::string repository = tokenizerRepository(variant);
    const platform::hub::HubApi hub(platform::hub::HubConfig{.downloadBase = tokenizerFolder,
                                                             .useBackgroundSession = useBackgroundSession});
    const std::filesystem::path hubFolder = hub.localRepoLocation(repository);

    std::vector<std::filesystem::path> searchPaths{hubFolder};
    // The folder itself is searched as well, for files that lie directly in it and not in the hub
    // client's subfolder.
    if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);
    searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    // Only the first folder with a "tokenizer.json" is tried: when loadLocal gives null for it,
    // the later folders are skipped and the download follows.
    if (const auto local = findLocalTokenizerFolder(searchPaths)) {
        if (auto tokenizer = loadLocal(*local)) return tokenizer;
    } else {
        // A cached copy that has its configuration but lost "tokenizer.json" is damaged: the user
        // must hear which file is missing and where, not the network error of a download.
        for (const auto& folder : searchPaths) {
            std::error_code error;
            if (std::filesystem::is_regular_file(folder / "tokenizer_config.json", error))
                throw platform::tokenizers::TokenizerError(
                    platform::tokenizers::TokenizerError::Kind::unreadableFile,
                    (folder / "tokenizer.json").string(), "", "the file is missing");
        }
    }
    Logging::debug({"Downloading tokenizer from Hub at ", "file://" + hubFolder.string()}, "");
    const auto files = hub.tokenizerFiles(repository, "main", stop);
    auto tokenizer =
        platform::tokenizers::Tokenizer::fromFiles(files.tokenizerData, files.tokenizerConfig, true);
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), hubFolder);
}

std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name) {
    // The quorincore qualifier is needed, since a plain ModelUtilities would find the namespace
    // nested in velonskrit.
    return quorincore::ModelUtilities::detectModelURL(folder, name);
}

std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                const std::optional<std::filesystem::path>& tokenizerFolder,
                                                bool useBackgroundSession, std::stop_token stop) {
    return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession, std::move(stop));
}

} // namespace velonskrit
