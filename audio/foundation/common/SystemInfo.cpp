/*
 * Describes the Linux host on one line from uname, sysconf, /proc and the DMI entries, and reads
 * the process's own memory figures from /proc/self/status. The public functions are thin layers
 * over file-reading helpers that open their source afresh on each call, so nothing is cached. The
 * one piece of shared state is the flag that limits the log line to once per process.
 */
#include "audio/foundation/common/SystemInfo.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/system/NumberText.hpp"

namespace corvandeli::SystemInfo {

namespace {

// A file that cannot be opened leaves the line empty, so the caller needs just one test for "no
// answer".
std::string firstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            // Skips the colon and the blank after it. The bound keeps substr from throwing: with
            // the colon as last character, colon + 2 exceeds the size and the search goes on.
            if (colon != std::string::npos && colon + 2 <= line.size()) return line.substr(colon + 2);
        }
    }
    // The machine's model identifier when the processor does not name itself.
    if (auto product = firstLineOf("/sys/class/dmi/id/product_name"); !product.empty()) return product;
    return "UnknownChip";
}

const char* architecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

// Binary units, as the platform's memory sizes are written ("16 GB").
std::string byteCount(uint64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes);
    int unit = 0;
    // Stopping at index 4 keeps the lookup inside the table; larger sizes stay in TB.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " bytes";
    // Rounds half up to one decimal: 15.56 gives 156.1, cut to 156, so 15.6. A whole result such
    // as 16.0 is printed without decimals.
    const double rounded = static_cast<double>(static_cast<int64_t>(value * 10.0 + 0.5)) / 10.0;
    return (rounded == static_cast<double>(static_cast<int64_t>(rounded))
                ? platform::system::fixed(rounded, 0)
                : platform::system::fixed(rounded, 1)) +
           " " + units[unit];
}

std::optional<uint64_t> statusField(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the comparison, so a field whose name merely begins the same way
        // does not match.
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream values(line.substr(field.size() + 1));
        uint64_t kilobytes = 0;
        // The kernel writes these values in units of 1024 bytes: "2048 kB" yields 2097152.
        if (values >> kilobytes) return kilobytes * 1024;
    }
    return std::nullopt;
}

} // namespace

std::string summary() {
    utsname name{};
    std::string system = "Linux";
    std::string version;
    if (::uname(&name) == 0) {
        system = name.sysname;
        version = name.release;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long all = ::sysconf(_SC_NPROCESSORS_CONF);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 for a value it cannot give; the size then becomes 0 instead of a huge
    // unsigned product.
    const uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    return system + " " + version + ", arch=" + architecture() + ", chip=" + processorName() +
           ", cores=" + std::to_string(online) + "/" + std::to_string(all) + ", mem=" + byteCount(memory) +
           ", rosetta=false";
}

void logOnce(const AppLogger& logger) {
    static std::atomic<bool> didLog{false};
    // exchange sets the flag and returns its former value in one step, so of several threads
    // arriving together just one logs.
    if (didLog.exchange(true)) return;
    logger.info("Host environment: " + summary());
}

std::optional<uint64_t> currentResidentMemoryBytes() {
    return statusField("VmRSS");
}

std::optional<uint64_t> peakResidentMemoryBytes() {
    return statusField("VmHWM");
}

} // namespace corvandeli::SystemInfo
