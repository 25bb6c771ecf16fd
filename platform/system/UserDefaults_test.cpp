/*
 * Checks the preference store from two sides: through the typed getters and through the JSON file
 * it leaves on disk. Each test gets its own configuration folder from the fixture, so domains
 * named in one test do not meet those of another. Objects on the same file share one in-memory
 * store, so a test that wants the file read again must first let every earlier object of that
 * domain go. Files prepared by hand must likewise be in place before the domain's first object is
 * made.
 */
#include "platform/system/UserDefaults.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace platform::system {
namespace {

namespace fs = std::filesystem;
using Data = DefaultsValue::Data;
using Array = DefaultsValue::Array;
using Dictionary = DefaultsValue::Dictionary;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

// A temporary configuration folder ($XDG_CONFIG_HOME) for one test; the old value comes back at
// the end.
class UserDefaultsTest : public ::testing::Test {
protected:
    // Spells the path out instead of asking UserDefaults::folder(), so a changed layout on disk
    // makes the tests fail rather than moving both sides of a comparison together.
    [[nodiscard]] fs::path fileOf(std::string_view domain) const {
        return configuration_ / "sorabeni" / "defaults" / (std::string(domain) + ".json");
    }
    void writeRaw(std::string_view domain, std::string_view content) const {
        writeFileBytes(fileOf(domain), content);
    }

    // Declaration order matters: the path comes from the folder and the variable's value from the
    // path. Destruction runs in reverse, so the environment is restored before the folder object
    // goes.
    const TemporaryFolder folder_{"sorabeni-defaults"};
    const fs::path configuration_ = folder_.path();
    const ScopedEnvironmentVariable configurationHome_{"XDG_CONFIG_HOME", configuration_.string()};
};

Data bytes(std::initializer_list<unsigned> values) {
    Data data;
    for (const unsigned v : values) data.push_back(static_cast<std::byte>(v));
    return data;
}

// Which typed getters answer for the key, in the order of DefaultsValue::Storage.
std::array<bool, 7> kindsAnswering(const UserDefaults& defaults, std::string_view key) {
    // value<T>() never converts, so a stored key raises exactly one slot and an absent key none.
    return {defaults.value<bool>(key).has_value(),      defaults.value<std::int64_t>(key).has_value(),
            defaults.value<double>(key).has_value(),    defaults.value<std::string>(key).has_value(),
            defaults.value<Data>(key).has_value(),      defaults.value<Array>(key).has_value(),
            defaults.value<Dictionary>(key).has_value()};
}

TEST_F(UserDefaultsTest, FileLivesUnderTheConfigurationFolder) {
    EXPECT_EQ(UserDefaults::standard().filePath(), fileOf("com.sorabeni.app"));
    EXPECT_EQ(UserDefaults::standard().domain(), "com.sorabeni.app");
    EXPECT_EQ(UserDefaults::folder(), configuration_ / "sorabeni" / "defaults");
}

TEST_F(UserDefaultsTest, ValuesKeepTheirKindsThroughTheFile) {
    // Values that a careless round trip would change. -9'007'199'254'740'993 is -(2^53 + 1), which
    // a double cannot hold, so passing through one would alter its last digit. Text and
    // dictionaries that look like tagged data must come back as text (3) and dictionary (6), not
    // as data (4).
    const struct {
        const char* key;
        DefaultsValue value;
        std::size_t kind; // index in DefaultsValue::Storage
    } cases[] = {
        {"true", true, 0},
        {"false", false, 0},
        {"integer", std::int64_t{-9'007'199'254'740'993}, 1},
        {"largest integer", std::numeric_limits<std::int64_t>::max(), 1},
        {"whole double", 2.0, 2},
        {"fraction", 0.1, 2},
        {"negative zero", -0.0, 2},
        {"text true", "true", 3},
        {"empty text", "", 3},
        {"japanese", "相手 A", 3},
        {"data", bytes({0x00, 0xFF, 0x7B, 0x22}), 4},
        {"empty data", Data{}, 4},
        {"data-like text", R"({"$data":"AP8="})", 3},
        {"array", Array{true, 1, 1.5, "x", bytes({1}), Array{}}, 5},
        {"dictionary", Dictionary{{"word", "Sorabeni"}, {"count", 3}}, 6},
        {"dictionary shaped like data", Dictionary{{"$data", "AP8="}}, 6},
        {"dictionary with dollar keys", Dictionary{{"$$x", 1}, {"$", Dictionary{{"$data", bytes({9})}}}}, 6},
    };
    {
        // The surrounding braces release the last owner of the shared store. Were this object
        // still alive, `reopened` would answer from memory and the JSON would never be parsed.
        UserDefaults defaults("kinds");
        for (const auto& c : cases) defaults.set(c.key, c.value);
    }
    const UserDefaults reopened("kinds"); // the only object: reads the file afresh
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Variants are equal only when they hold the same alternative, so an integer 2 read back
        // for 2.0 already fails here.
        EXPECT_EQ(reopened.object(c.key), c.value);
        EXPECT_EQ(reopened.object(c.key)->storage().index(), c.kind);
        // Starts all false, then one slot is raised: for "data", kind 4, only the fifth entry is
        // true.
        std::array<bool, 7> expected{};
        expected[c.kind] = true;
        EXPECT_EQ(kindsAnswering(reopened, c.key), expected);
    }
    EXPECT_EQ(reopened.object("absent"), std::nullopt);
    EXPECT_EQ(kindsAnswering(reopened, "absent"), (std::array<bool, 7>{}));
}

TEST_F(UserDefaultsTest, FileIsPlainJsonWithTaggedData) {
    UserDefaults defaults("format");
    defaults.set("flag", true);
    defaults.set("whole", 2.0);
    defaults.set("count", 2);
    // The bits 00000000 11111111 split into the six-bit groups 0, 15 and 60, which Base64 writes
    // as "A", "P" and "8", with one "=" as padding.
    defaults.set("data", bytes({0x00, 0xFF}));
    defaults.set("dict", Dictionary{{"$data", "x"}, {"plain", 1}});
    const auto expected = nlohmann::json::parse(R"({
        "flag": true, "whole": 2.0, "count": 2, "data": {"$data": "AP8="},
        "dict": {"$$data": "x", "plain": 1}})");
    const auto written = nlohmann::json::parse(readFile(fileOf("format")));
    EXPECT_EQ(written, expected);
    // nlohmann::json compares numbers by value across types, so 2 == 2.0 holds and the comparison
    // above cannot tell them apart. The kinds need checks of their own.
    EXPECT_TRUE(written["whole"].is_number_float());
    EXPECT_TRUE(written["count"].is_number_integer());
}

TEST_F(UserDefaultsTest, ReadsHandWrittenFilesAndKeepsWhatItCannotRead) {
    // A valid object with unusable entries is not a corrupt file: only those entries read as
    // absent. "huge" is 2^64 - 1, above the std::int64_t maximum of 2^63 - 1, and a single null
    // inside "list" makes the whole array unreadable.
    writeRaw("hand", R"({"micEnabled": "true", "boostMode": true, "nothing": null,
        "huge": 18446744073709551615, "badData": {"$data": "!!"}, "list": [1, null], "ok": 7})");
    UserDefaults defaults("hand");
    const struct {
        const char* key;
        std::optional<DefaultsValue> value;
    } cases[] = {
        {"micEnabled", "true"},
        {"boostMode", true},
        {"nothing", std::nullopt},
        {"huge", std::nullopt},
        {"badData", std::nullopt},
        {"list", std::nullopt},
        {"ok", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults.object(c.key), c.value);
    }
    EXPECT_EQ(defaults.value<bool>("micEnabled"), std::nullopt);

    // Writing one key rewrites the file, which is the moment when entries the store cannot
    // interpret could be lost. They must be carried over unchanged.
    defaults.set("ok", 8);
    const auto written = nlohmann::json::parse(readFile(fileOf("hand")));
    EXPECT_TRUE(written.at("nothing").is_null());
    EXPECT_EQ(written.at("badData"), nlohmann::json::parse(R"({"$data": "!!"})"));
    EXPECT_EQ(written.at("ok"), 8);
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndLogged) {
    // Two groups lead to the same result: content that does not parse, including the empty file,
    // and valid JSON whose top level is an array or a text instead of an object.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"not JSON", "micEnabled=true"},
        {"truncated", R"({"micEnabled": tr)"},
        {"array", "[1, 2]"},
        {"text", R"("settings")"},
        {"empty", ""},
        {"invalid UTF-8", "{\"a\": \"\xFF\"}"},
        // Nested past what the JSON reader accepts: copying it for the next write would overflow
        // the stack.
        {"nested too deeply", R"({"a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
    };
    const auto file = fileOf("corrupt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw("corrupt", c.content);
        // Made before the store, because the warning is logged while the constructor reads the
        // file.
        const LogCapture capture;
        UserDefaults defaults("corrupt");

        const std::vector<LogRecord> expected = {
            {"com.sorabeni.platform", "UserDefaults", LogLevel::warning,
             "Corrupt user defaults file \"" + file.string() + "\" moved to \"" + file.string() +
                 ".corrupt\"; starting empty"},
        };
        EXPECT_EQ(capture.records(), expected);
        // The ".corrupt" file of the previous turn is still there, since the loop removes only
        // `file`. From the second turn on, this also shows that an older one is replaced.
        EXPECT_EQ(readFile(file.string() + ".corrupt"), c.content);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(defaults.object("micEnabled"), std::nullopt);

        defaults.set("micEnabled", false);
        EXPECT_EQ(nlohmann::json::parse(readFile(file)), nlohmann::json::parse(R"({"micEnabled": false})"));
        fs::remove(file);
    }
}

TEST_F(UserDefaultsTest, ObjectsOfOneDomainShareTheirWrites) {
    auto first = UserDefaults::standard();
    auto second = UserDefaults::standard();
    UserDefaults otherDomain("com.sorabeni.other");

    first.set("auth_email", "a@example.com");
    EXPECT_EQ(second.value<std::string>("auth_email"), "a@example.com");
    EXPECT_EQ(otherDomain.object("auth_email"), std::nullopt);

    second.remove("auth_email");
    EXPECT_EQ(first.object("auth_email"), std::nullopt);
    // Removing the last key leaves an empty JSON object in the file; the file itself stays.
    EXPECT_EQ(nlohmann::json::parse(readFile(first.filePath())), nlohmann::json::object());
}

TEST_F(UserDefaultsTest, NothingIsWrittenUntilSomethingChanges) {
    UserDefaults defaults("quiet");
    EXPECT_EQ(defaults.object("x"), std::nullopt);
    defaults.remove("x");
    // Looks at the topmost folder, so even creating the folders without a file would be noticed.
    EXPECT_FALSE(fs::exists(configuration_ / "sorabeni"));
}

TEST_F(UserDefaultsTest, RejectedWritesKeepTheStoreAndTheFile) {
    UserDefaults defaults("rejects");
    defaults.set("k", "old");
    const std::string fileBefore = readFile(defaults.filePath());

    // The nested cases show that the check descends into arrays and dictionary keys. 0xFF occurs
    // nowhere in UTF-8, and 0xC3 opens a two-byte sequence that is never completed.
    const struct {
        const char* name;
        DefaultsValue value;
    } invalid[] = {
        {"not a number", std::nan("")},
        {"infinity inside an array", Array{1, std::numeric_limits<double>::infinity()}},
        {"text that is not UTF-8", std::string("\xFF\xFE")},
        {"key that is not UTF-8", Dictionary{{"\xC3", 1}}},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(defaults.set("k", c.value), std::invalid_argument);
        EXPECT_EQ(defaults.value<std::string>("k"), "old");
        EXPECT_EQ(readFile(defaults.filePath()), fileBefore);
    }

    // The folder of the file is replaced by a regular file: the write itself fails.
    fs::remove_all(configuration_ / "sorabeni");
    // A folder cannot be created below a regular file, so the write fails after the value itself
    // was accepted.
    writeFileBytes(configuration_ / "sorabeni", "in the way");
    EXPECT_THROW(defaults.set("k", "new"), FileError);
    // Throws only because "k" is still stored after the failed set(): removing an absent key
    // writes nothing and so could not fail.
    EXPECT_THROW(defaults.remove("k"), FileError);
    EXPECT_EQ(defaults.value<std::string>("k"), "old");
}

TEST_F(UserDefaultsTest, DomainMustBeAFileName) {
    // The explicit length keeps the embedded NUL. Built from the bare literal, the view would end
    // at "a", a valid name.
    const std::string_view invalid[] = {"", ".", "..", "com/sorabeni", std::string_view("a\0b", 3)};
    for (const auto domain : invalid) {
        SCOPED_TRACE(std::string(domain));
        // Braces are needed: with parentheses this statement would declare a variable called
        // `domain`.
        EXPECT_THROW(UserDefaults{domain}, std::invalid_argument);
    }
}

TEST_F(UserDefaultsTest, ConcurrentWritersAllLand) {
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            // Each thread opens its own object, yet all write to one file. The 40 keys, "0.0" to
            // "3.9", are distinct, so a write based on stale content would show up as a missing
            // key. `t` is captured by copy because the loop goes on changing it.
            writers.emplace_back([t] {
                UserDefaults defaults("busy");
                for (int i = 0; i < 10; ++i) defaults.set(std::to_string(t) + "." + std::to_string(i), i);
            });
        }
    } // joined; every object is gone
    const UserDefaults reopened("busy");
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const std::string key = std::to_string(t) + "." + std::to_string(i);
            SCOPED_TRACE(key);
            EXPECT_EQ(reopened.value<std::int64_t>(key), i);
        }
    }
}

} // namespace
} // namespace platform::system
