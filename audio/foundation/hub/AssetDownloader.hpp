#pragma once

// Single files of the model hub (vocabularies, embedding tables, voices) fetched to a fixed place,
// skipped when already there. The caller says, through the descriptor, how the content is put in
// place. No retries: every failure goes to the caller, and leaves any existing destination as it
// was and no temporary file behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli {

// A hub answer that is not a success, while fetching a single file.
class AssetDownloaderError : public std::runtime_error {
public:
    enum class Kind { invalidResponse };
    // "Unexpected response (status <status>) while downloading <description>"; -1 for an answer
    // that is not HTTP.
    AssetDownloaderError(std::string description, int64_t status);
    [[nodiscard]] Kind kind() const noexcept { return Kind::invalidResponse; }
    [[nodiscard]] int64_t status() const noexcept { return status_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    int64_t status_;
};

} // namespace corvandeli

namespace corvandeli::AssetDownloader {

// The body received in memory, handed to a writer.
struct DataMode {
    std::function<void(const std::string& bytes, const std::filesystem::path& destination)> writer;
};
// The body downloaded to a temporary file, which a mover puts in place.
struct FileMode {
    std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>
        mover;
};
using TransferMode = std::variant<DataMode, FileMode>;

// Writes atomically (a temporary file renamed over the destination).
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Removes whatever file is at the destination, then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

struct Descriptor {
    std::string description; // names the asset in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode = DataMode{defaultDataWriter};
};

// Makes the asset present and returns its destination. Throws AssetDownloaderError, platform::net::NetError,
// platform::system::FileError, or what the writer or mover throws.
std::filesystem::path ensure(const Descriptor& descriptor, const AppLogger& logger,
                             std::stop_token stop = {});
// The body of a 2xx answer. Throws AssetDownloaderError or platform::net::NetError.
[[nodiscard]] std::string fetchData(const std::string& from, std::string_view description,
                                    const AppLogger& logger, std::stop_token stop = {});

} // namespace corvandeli::AssetDownloader
