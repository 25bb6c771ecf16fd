#pragma once

// Device information, read once per process on first use (thread-safe) and then kept. The
// system-control names of the platform map to Linux sources:
//
//   "hw.model"                    DMI product name (/sys/class/dmi/id/product_name)
//   "machdep.cpu.brand_string"    "model name" of /proc/cpuinfo
//   "machdep.cpu.vendor"          "vendor_id" of /proc/cpuinfo
//   "machdep.cpu.family"          "cpu family" of /proc/cpuinfo
//   "machdep.cpu.core_count"      distinct physical cores of /proc/cpuinfo, in decimal
//   "machdep.cpu.thread_count"    processors listed in /proc/cpuinfo, in decimal
//
// Any other name, or a value the machine does not report, reads as the empty text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorincore {

// The value of one system-control name as text, read anew at each call.
[[nodiscard]] std::string readSysctlString(std::string_view name);

[[nodiscard]] const std::string& deviceModelIdentifier();
[[nodiscard]] const std::string& cpuBrandString();
[[nodiscard]] const std::string& cpuVendor();
// The counts and the family as numbers; 0 when the machine does not report them.
[[nodiscard]] int64_t cpuCoreCount();
[[nodiscard]] int64_t cpuThreadCount();
[[nodiscard]] int64_t cpuFamily();

namespace detail {
// The value that `name` takes in the given /proc/cpuinfo text; nullopt for names not read from it.
[[nodiscard]] std::optional<std::string> sysctlValueFromCpuInfo(std::string_view name,
                                                                std::string_view cpuInfo);
} // namespace detail

} // namespace quorincore
