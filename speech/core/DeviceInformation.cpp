/*
 * Answers system-control names from Linux text files: a lookup loads the file whole, cuts it into
 * trimmed key and value views, and picks or counts entries. The cpuinfo parsers take the text as
 * an argument, so they also work on a sample without touching the disk. Missing files, missing
 * keys and names without a source give an empty value, which the numeric accessors turn into 0.
 * Each accessor keeps its first result in a function-local static, so later changes on the machine
 * go unseen.
 */
#include "speech/core/DeviceInformation.hpp"

#include "speech/core/Utilities.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace quorincore {

namespace {

std::string fileContent(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string_view trimmedSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // A blank text has no first character to keep, and passing npos on to substr would throw
    // std::out_of_range.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The "key : value" lines of cpuinfo, in order; a blank line separates processors.
std::vector<std::pair<std::string_view, std::string_view>> cpuInfoFields(std::string_view cpuInfo) {
    // The views point into cpuInfo, so the result must not outlive that text.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    while (!cpuInfo.empty()) {
        const auto end = cpuInfo.find('\n');
        const std::string_view line = cpuInfo.substr(0, end);
        // The last line may lack a newline. Emptying the view then ends the loop, where npos + 1
        // would wrap to 0 and repeat the line forever.
        cpuInfo = end == std::string_view::npos ? std::string_view() : cpuInfo.substr(end + 1);
        // Only the first colon splits the line, so a value may itself contain colons.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.emplace_back(trimmedSpaces(line.substr(0, colon)), trimmedSpaces(line.substr(colon + 1)));
    }
    return fields;
}

// The first match wins, so a key repeated per processor gives the earliest value. A missing key
// gives an empty string, not nullopt, which sysctlValueFromCpuInfo reserves for names it does not
// map.
std::optional<std::string> firstValue(std::string_view cpuInfo, std::string_view key) {
    for (const auto& [name, value] : cpuInfoFields(cpuInfo)) {
        if (name == key) return std::string(value);
    }
    return std::string();
}

std::string processorCount(std::string_view cpuInfo) {
    int64_t count = 0;
    for (const auto& field : cpuInfoFields(cpuInfo)) {
        if (field.first == "processor") ++count;
    }
    // No processor lines means unknown, so the text is empty rather than "0".
    return count > 0 ? std::to_string(count) : std::string();
}

// Distinct (physical id, core id) pairs; without core ids each processor counts as a core.
std::string coreCount(std::string_view cpuInfo) {
    std::set<std::pair<std::string, std::string>> cores;
    std::string physicalId;
    bool sawCoreId = false;
    for (const auto& [name, value] : cpuInfoFields(cpuInfo)) {
        // A new processor block starts here; without the reset, a block lacking a physical id
        // would be filed under the previous one's.
        if (name == "processor") physicalId.clear();
        if (name == "physical id") physicalId = value;
        if (name == "core id") {
            sawCoreId = true;
            // The pair uses the physical id met earlier in the same block. Pairs (0,0), (0,1),
            // (0,0), (0,1) leave two entries, hence "2".
            cores.emplace(physicalId, value);
        }
    }
    if (!sawCoreId) return processorCount(cpuInfo);
    return std::to_string(cores.size());
}

// The whole text must be a decimal number: "6" gives 6, while "", "6a" and values beyond int64_t
// give 0.
int64_t numberOf(const std::string& text) {
    int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() ? value : 0;
}

} // namespace

namespace detail {

std::optional<std::string> sysctlValueFromCpuInfo(std::string_view name, std::string_view cpuInfo) {
    if (name == "machdep.cpu.brand_string") return firstValue(cpuInfo, "model name");
    if (name == "machdep.cpu.vendor") return firstValue(cpuInfo, "vendor_id");
    if (name == "machdep.cpu.family") return firstValue(cpuInfo, "cpu family");
    if (name == "machdep.cpu.core_count") return coreCount(cpuInfo);
    if (name == "machdep.cpu.thread_count") return processorCount(cpuInfo);
    return std::nullopt;
}

} // namespace detail

std::string readSysctlString(std::string_view name) {
    std::string raw;
    if (name == "hw.model") {
        // The trimmed view refers to the temporary file text, so it is copied into a string before
        // the statement ends.
        raw = std::string(trimmedSpaces(fileContent("/sys/class/dmi/id/product_name")));
    } else {
        const std::string cpuInfo = fileContent("/proc/cpuinfo");
        raw = detail::sysctlValueFromCpuInfo(name, cpuInfo).value_or(std::string());
    }
    return stringFromCBuffer(raw);
}

const std::string& deviceModelIdentifier() {
    static const std::string value = readSysctlString("hw.model");
    return value;
}

const std::string& cpuBrandString() {
    static const std::string value = readSysctlString("machdep.cpu.brand_string");
    return value;
}

const std::string& cpuVendor() {
    static const std::string value = readSysctlString("machdep.cpu.vendor");
    return value;
}

int64_t cpuCoreCount() {
    static const int64_t value = numberOf(readSysctlString("machdep.cpu.core_count"));
    return value;
}

int64_t cpuThreadCount() {
    static const int64_t value = numberOf(readSysctlString("machdep.cpu.thread_count"));
    return value;
}

int64_t cpuFamily() {
    static const int64_t value = numberOf(readSysctlString("machdep.cpu.family"));
    return value;
}

} // namespace quorincore
