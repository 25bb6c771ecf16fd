/*
 * Checks the mapping from names to cpuinfo fields on fixed samples, then the readers that use the
 * running machine's own files. The table passes its text in directly, so those results do not
 * depend on the host.
 */
#include "speech/core/DeviceInformation.hpp"

#include <gtest/gtest.h>

namespace quorincore {
namespace {

// Processors 0 and 2 share core 0, and 1 and 3 share core 1, so four threads fold into two cores.
// Later blocks omit some fields, which a first-match lookup tolerates.
constexpr const char* kTwoCoresFourThreads =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Example CPU @ 2.00GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Example CPU @ 2.00GHz\nphysical id\t: 0\n"
    "core id\t\t: 1\n\n"
    "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";

// Without any core id, the core count falls back to the two processor lines.
constexpr const char* kNoCoreIds = "processor\t: 0\nCPU implementer\t: 0x41\n\nprocessor\t: 1\n";

TEST(DeviceInformation, ReadsCpuEntriesFromCpuInfo) {
    const struct {
        const char* name;
        const char* cpuInfo;
        // Empty text means a mapped name without a value; nullopt means the name is not looked up
        // in cpuinfo at all, as with hw.model.
        std::optional<std::string> expected;
    } cases[] = {
        {"machdep.cpu.brand_string", kTwoCoresFourThreads, "Example CPU @ 2.00GHz"},
        {"machdep.cpu.vendor", kTwoCoresFourThreads, "GenuineIntel"},
        {"machdep.cpu.family", kTwoCoresFourThreads, "6"},
        {"machdep.cpu.core_count", kTwoCoresFourThreads, "2"},
        {"machdep.cpu.thread_count", kTwoCoresFourThreads, "4"},
        {"machdep.cpu.core_count", kNoCoreIds, "2"},
        {"machdep.cpu.vendor", kNoCoreIds, ""},
        {"machdep.cpu.brand_string", "", ""},
        {"hw.model", kTwoCoresFourThreads, std::nullopt},
        {"sysctl.proc_translated", kTwoCoresFourThreads, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::sysctlValueFromCpuInfo(c.name, c.cpuInfo), c.expected);
    }
}

TEST(DeviceInformation, UnknownNamesReadAsEmptyText) {
    EXPECT_EQ(readSysctlString("sysctl.proc_translated"), "");
    EXPECT_EQ(readSysctlString(""), "");
}

TEST(DeviceInformation, EntriesAreReadOnceAndKept) {
    EXPECT_EQ(deviceModelIdentifier(), readSysctlString("hw.model"));
    EXPECT_GE(cpuThreadCount(), 1);
}

} // namespace
} // namespace quorincore
