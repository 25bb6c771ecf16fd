/*
 * Brings a model folder up to date by checking which files are present and downloading those that
 * are not. ensureModels settles the base folder, then fetches the required models, the optional
 * prefill model and finally the tokenizer files of each requested language. A failure of the
 * optional model is logged and passed over, while the other failures reach the caller.
 * Cancellation is rethrown unchanged, so a caller can tell it from a failed download. Work already
 * on disk is kept, so a repeated call fetches what is still lacking.
 */
#include "audio/tts/magpie/MagpieResourceDownloader.hpp"

#include <exception>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace MagpieTokenizerFiles {

// Uses the tokenizer's own prefix, so the names downloaded match the names the tokenizer opens.
std::string_view prefix(MagpieLanguage language) noexcept {
    return MagpieLanguageTokenizer::filePrefix(language);
}

std::vector<std::string> files(MagpieLanguage language) {
    const std::string p(prefix(language));
    // German adds the heteronym list to the usual pair, and French and Hindi need no dictionary.
    // Mandarin names are written out because they do not share one prefix. A language without a
    // case of its own gets the vocabulary and phoneme dictionary.
    switch (language) {
    case MagpieLanguage::german:
        return {p + "_token2id.json", p + "_phoneme_dict.json", p + "_heteronyms.json"};
    case MagpieLanguage::french:
    case MagpieLanguage::hindi:
        return {p + "_token2id.json"};
    case MagpieLanguage::mandarin:
        return {"mandarin_phoneme_token2id.json",   "mandarin_phoneme_pinyin_dict.json",
                "mandarin_phoneme_tone_dict.json",  "mandarin_phoneme_ascii_letter_dict.json",
                "mandarin_pypinyin_char_dict.json", "mandarin_pypinyin_phrase_dict.json",
                "mandarin_jieba_dict.json"};
    default:
        return {p + "_token2id.json", p + "_phoneme_dict.json"};
    }
}

} // namespace MagpieTokenizerFiles

namespace MagpieResourceDownloader {

namespace {

using ResourceFolders::createFolder;
using ResourceFolders::present;

const AppLogger& logger() {
    // Created on first use and then shared; the language makes this initialisation thread-safe.
    static const AppLogger instance("MagpieResourceDownloader");
    return instance;
}

} // namespace

fs::path cacheDirectory() {
    const fs::path folder = ensureCacheRootDirectory() / "Models";
    createFolder(folder);
    return folder;
}

fs::path tokenizerDirectory(const fs::path& modelDirectory) {
    return modelDirectory / MagpieConstants::Files::tokenizerDirectory;
}

fs::path constantsDirectory(const fs::path& modelDirectory) {
    return modelDirectory / MagpieConstants::Files::constantsDirectory;
}

void ensureTokenizerFiles(MagpieLanguage language, const fs::path& modelDirectory, std::stop_token stop) {
    // Checked before the folder is created, so an unknown value leaves nothing on disk.
    if (!isKnownLanguage(language))
        throw MagpieError::unsupportedLanguage(std::to_string(static_cast<int>(language)));
    const auto folder = tokenizerDirectory(modelDirectory);
    createFolder(folder);
    // The language code, such as "en", goes into error messages; file names use the longer prefix
    // instead.
    const std::string code(toRaw(language));
    for (const auto& file : MagpieTokenizerFiles::files(language)) {
        // Files fetched before an earlier failure are skipped, so a retry resumes at the first one
        // still absent.
        if (present(folder / file)) continue;
        const std::string remote = "tokenizer/" + file;
        logger().info("Downloading Magpie tokenizer file: " + remote);
        std::string url;
        try {
            url = ModelRegistry::resolveModel(MagpieConstants::repoId, remote);
        } catch (const std::exception& error) {
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + remote + ": " + error.what());
        }
        logger().debug("Fetching magpie tokenizer " + file + " from " + url);
        platform::net::Response response;
        try {
            response = DownloadUtils::fetchWithAuth(url, stop);
        } catch (const platform::system::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            throw MagpieError::tokenizerDataMissing(code, file);
        }
        // The body of an answer such as 404 must not be saved: the file would then count as
        // present on the next call.
        if (response.status < 200 || response.status > 299)
            throw MagpieError::tokenizerDataMissing(code, file);
        try {
            // Writing atomically matters because presence is judged by name, so a half-written
            // file would be taken as complete later.
            platform::system::writeFileAtomically(folder / file, std::string_view(response.body));
        } catch (const std::exception&) {
            throw MagpieError::tokenizerDataMissing(code, file);
        }
    }
}

fs::path ensureModels(const std::set<MagpieLanguage>& languages, const std::optional<fs::path>& directory,
                      bool includePrefill, const DownloadUtils::ProgressHandler& progressHandler,
                      std::stop_token stop) {
    const fs::path base = directory ? *directory : cacheDirectory();
    const fs::path model = base / folderName(Repo::magpieTts);
    // An empty answer means nothing is missing. One absent required model is enough to start the
    // repository download.
    if (!ResourceFolders::firstMissing(model, ModelNames::Magpie::requiredModels())) {
        logger().info("Magpie TTS models found in cache");
    } else {
        logger().info("Downloading Magpie TTS models from HuggingFace\u2026");
        DownloadUtils::downloadRepo(Repo::magpieTts, base, std::nullopt, progressHandler, stop);
    }
    // Tested after the repository download, which may already have brought this model. Its absence
    // is tolerable because the context can also be fed row by row through the decoder step.
    if (includePrefill && !present(model / MagpieConstants::Files::decoderPrefill)) {
        logger().info("Fetching optional decoder_prefill model");
        try {
            DownloadUtils::downloadSubdirectory(Repo::magpieTts, MagpieConstants::Files::decoderPrefill,
                                                model, {}, stop);
        } catch (const platform::system::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            logger().warning(
                std::string("decoder_prefill unavailable; falling back to step-by-step prefill: ") +
                error.what());
        }
    }
    // Runs even when the models came from the cache, since a newly requested language may still
    // lack its files. An empty set fetches nothing, and the first failing language ends the call.
    for (const auto language : languages) ensureTokenizerFiles(language, model, stop);
    return model;
}

} // namespace MagpieResourceDownloader
} // namespace corvandeli
