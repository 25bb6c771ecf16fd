#pragma once

// The cache recovery every model set's loader is held to: only missing or damaged files cost the
// cache, which is deleted once and fetched again (two attempts, one purge in all), and a second
// failure is thrown; a failed connection keeps what is there. A scenario writes a model set into
// a cache folder, damages it, and serves the set (sound or damaged) from a hub on 127.0.0.1, or
// names a hub that cannot be reached; check() then holds the load to the case.
//
// Header only: its checks are GoogleTest's, which the test programs bring.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli::testing {

struct CacheRecoveryCase {
    const char* name;
    bool hubReachable;
    bool hubServesDamagedFiles;
    bool loads;
    int64_t purges;
};

inline constexpr CacheRecoveryCase kCacheRecoveryCases[] = {
    {"damaged cache, sound hub copy", true, false, true, 1},
    {"damaged cache, damaged hub copy", true, true, false, 1},
    {"incomplete cache, hub unreachable", false, false, false, 0},
};

struct CacheRecoverySet {
    std::string repoId;                                      // the hub repository, "owner/name"
    std::function<void(const std::filesystem::path&)> write; // writes the whole set into a folder
    std::string cacheFolderName;                             // the set's folder in the cache
    std::string damagedModel;                                // loses its coremldata.bin
    std::string missingModel;                                // removed when the hub is unreachable
    std::string keptModel;                                   // stays whole when the hub is unreachable
    std::string logCategory;                                 // where the loader logs its recovery
};

class CacheRecoveryScenario {
public:
    CacheRecoveryScenario(const CacheRecoveryCase& c, CacheRecoverySet set) : case_(c), set_(std::move(set)) {
        namespace fs = std::filesystem;
        set_.write(source_.path());
        if (c.hubServesDamagedFiles) fs::remove(source_.path() / set_.damagedModel / "coremldata.bin");
        for (const auto& entry : fs::recursive_directory_iterator(source_.path()))
            if (entry.is_regular_file())
                hub_.addFile(set_.repoId, entry.path().lexically_relative(source_.path()).generic_string(),
                             platform::system::readFile(entry.path()));
        registry_.emplace("REGISTRY_URL", c.hubReachable
                                              ? hub_.endpoint()
                                              : "http://127.0.0.1:" +
                                                    std::to_string(platform::testing::unusedLoopbackPort()));
        folder_ = cache_.path() / set_.cacheFolderName;
        set_.write(folder_);
        if (c.hubReachable) {
            fs::remove(folder_ / set_.damagedModel / "coremldata.bin");
        } else {
            fs::remove_all(folder_ / set_.missingModel);
        }
    }

    // The damaged cache folder to load from.
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

    // Runs `load` (which checks the loaded set itself) and holds it to the case: a load that
    // fails throws the second attempt's damage or the transport's error, each with its text; the
    // recovery is logged once per purge under the set's category; the hub is asked only when
    // reachable; an unreachable hub leaves the rest of the cache as it was.
    void check(const std::function<void()>& load) const {
        platform::system::LogCapture capture;
        if (case_.loads) {
            load();
        } else if (case_.hubReachable) {
            // The hub's copy is damaged too: the second attempt's error stands.
            const auto damaged = platform::testing::thrown<ModelFileError>(load);
            ASSERT_TRUE(damaged);
            EXPECT_EQ(damaged->code(), ModelFileError::Code::fileReadCorruptFile);
            EXPECT_EQ(std::string(damaged->what()), "Missing coremldata.bin in model: " + set_.damagedModel);
        } else {
            const auto offline = platform::testing::thrown<platform::net::NetError>(load);
            ASSERT_TRUE(offline);
            EXPECT_EQ(offline->kind(), platform::net::NetError::Kind::transport);
            EXPECT_TRUE(offline->url().ends_with("/api/models/" + set_.repoId + "/tree/main"))
                << offline->url();
            EXPECT_TRUE(offline->description().starts_with("Request to " + offline->url() + " failed: "));
        }
        const auto records = capture.records();
        const auto logged = [&](const std::string& prefix) {
            return std::count_if(records.begin(), records.end(), [&](const auto& r) {
                return r.category == set_.logCategory && r.message.starts_with(prefix);
            });
        };
        EXPECT_EQ(logged("First load failed: "), case_.purges);
        EXPECT_EQ(logged("Deleting cache and re-downloading\u2026"), case_.purges);
        EXPECT_EQ(logged("Successfully deleted corrupted cache at " + folder_.string()), case_.purges);
        EXPECT_EQ(hub_.requestedPaths().empty(), !case_.hubReachable);
        if (!case_.hubReachable) {
            EXPECT_TRUE(std::filesystem::exists(folder_ / set_.keptModel / "coremldata.bin"));
        }
    }

private:
    CacheRecoveryCase case_;
    CacheRecoverySet set_;
    platform::testing::TemporaryFolder source_;
    platform::testing::TemporaryFolder cache_;
    platform::hub::testing::FakeHubServer hub_;
    std::optional<platform::testing::ScopedEnvironmentVariable> registry_;
    std::filesystem::path folder_;
};

} // namespace corvandeli::testing
