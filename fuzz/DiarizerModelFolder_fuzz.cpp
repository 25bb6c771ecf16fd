// libFuzzer target: a diarizer's model folder as a download or a damaged disk may leave it. The
// input is cut at each line "%%\n" into the files of the folder, in this order: the Sortformer
// package's "model.mil", "metadata.json", "weights/weight.bin" and "coremldata.bin", then the
// offline diarizer's "plda-parameters.json" (missing parts are missing files). The streaming
// diarizer's models, the chunked diarizer's pair and the PLDA variances are loaded from it. Any
// folder ends in models or in the loaders' errors, never a crash.

#include "audio/diarization/chunked/DiarizerModels.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/diarization/streaming/SortformerError.hpp"
#include "audio/diarization/streaming/SortformerModels.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/Files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
    static const fs::path made =
        fs::temp_directory_path() / ("sorabeni-diarizer-folder-fuzz-" + std::to_string(::getpid()));
    return made;
}

std::vector<std::string_view> parts(std::string_view input) {
    std::vector<std::string_view> cut;
    constexpr std::string_view separator = "%%\n";
    while (true) {
        const auto at = input.find(separator);
        cut.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return cut;
        input.remove_prefix(at + separator.size());
    }
}

void write(const fs::path& path, std::string_view contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    fs::create_directories(folder());
    const fs::path package = folder() / "Sortformer.mlmodelc";
    const char* names[] = {"model.mil", "metadata.json", "weights/weight.bin", "coremldata.bin"};
    const auto files = parts(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t i = 0; i < files.size() && i < std::size(names); ++i)
        write(package / names[i], files[i]);
    if (files.size() > std::size(names)) write(folder() / "plda-parameters.json", files[std::size(names)]);

    try {
        static_cast<void>(
            corvandeli::SortformerModels::load(corvandeli::SortformerConfig::default_(), package));
    } catch (const platform::ml::MLModelError&) {
    } catch (const corvandeli::SortformerError&) {
    } catch (const corvandeli::DiarizerError&) {
    } catch (const std::bad_alloc&) {
    }
    try {
        static_cast<void>(corvandeli::DiarizerModels::load(package, package));
    } catch (const platform::ml::MLModelError&) {
    } catch (const std::bad_alloc&) {
    }
    try {
        static_cast<void>(corvandeli::OfflineDiarizerModels::loadPldaPsi(folder()));
    } catch (const corvandeli::OfflineDiarizationError&) {
    } catch (const corvandeli::ModelFileError&) {
    } catch (const platform::system::FileError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
