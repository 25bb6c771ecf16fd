/*
 * Fetches single files over HTTP, either as a body held in memory and given to a writer, or as a
 * temporary file given to a mover. The descriptor's transfer mode picks the path, and both paths
 * report a bad status as the same error type. fetchData shares the status check but stores
 * nothing.
 */
#include "audio/foundation/hub/AssetDownloader.hpp"

#include <system_error>

#include "platform/net/Http.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Uuid.hpp"

namespace corvandeli {

AssetDownloaderError::AssetDownloaderError(std::string description, int64_t status)
    : std::runtime_error("Unexpected response (status " + std::to_string(status) + ") while downloading " +
                         description),
      status_(status) {}

} // namespace corvandeli

namespace corvandeli::AssetDownloader {

namespace fs = std::filesystem;

namespace {

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

} // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    platform::system::writeFileAtomically(destination, bytes);
}

void defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is cleared away.
    if (fs::exists(fs::symlink_status(destination, error))) platform::system::removeItem(destination);
    fs::rename(temporary, destination, error);
    if (error) throw platform::system::FileError("move", destination, error);
}

fs::path ensure(const Descriptor& descriptor, const AppLogger& logger, std::stop_token stop) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // Decided before a folder is made, a line is logged or a request is sent. exists follows links
    // here, so a link with a missing target does not count as present.
    if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
    fs::create_directories(destination.parent_path(), error);
    if (error) throw platform::system::FileError("create folder", destination.parent_path(), error);
    logger.info("Downloading " + descriptor.description + "…");

    const platform::net::Request request{.url = descriptor.remoteURL};
    if (const auto* data = std::get_if<DataMode>(&descriptor.transferMode)) {
        const auto response = platform::net::send(request, stop);
        // In this mode a refusal arrives as an ordinary response, so the status must be tested
        // before the writer touches the destination.
        if (!isSuccess(response.status)) throw AssetDownloaderError(descriptor.description, response.status);
        data->writer(response.body, destination);
    } else {
        // The random UUID in the name keeps two downloads of the same asset from writing to one
        // temporary file.
        const auto& file = std::get<FileMode>(descriptor.transferMode);
        // Beside the destination, so that moving it in place is a rename; removed on any failure.
        const fs::path temporary =
            destination.parent_path() / ("." + destination.filename().string() + "." +
                                         platform::system::Uuid::random().uuidString() + ".download");
        try {
            platform::net::download(request, temporary, {}, stop);
            file.mover(temporary, destination);
        } catch (const platform::net::NetError& failure) {
            // The outcome of this removal is ignored, so that the caller gets the download failure
            // and not a cleanup error.
            fs::remove(temporary, error);
            if (failure.kind() == platform::net::NetError::Kind::httpStatus)
                throw AssetDownloaderError(descriptor.description, failure.status().value_or(-1));
            throw;
        } catch (...) {
            fs::remove(temporary, error);
            throw;
        }
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string fetchData(const std::string& from, std::string_view description, const AppLogger& logger,
                      std::stop_token stop) {
    logger.debug("Fetching " + std::string(description) + " from " + from);
    auto response = platform::net::send(platform::net::Request{.url = from}, stop);
    if (!isSuccess(response.status)) throw AssetDownloaderError(std::string(description), response.status);
    // The body is a member of a local, which a plain return would copy; the move avoids that for
    // large files.
    return std::move(response.body);
}

} // namespace corvandeli::AssetDownloader
