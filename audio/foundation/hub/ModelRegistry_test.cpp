/*
 * Checks address building, path escaping and proxy parsing against exact strings. The base
 * override is process-wide and can't be cleared, so the test of the environment fallback runs in a
 * child process, and the address tests set their own base first. Proxy tests change environment
 * variables for one scope at a time and compare both the returned settings and the captured log
 * lines.
 */
#include "audio/foundation/hub/ModelRegistry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;

// The environment counts only while no override was ever set in the process, and an override
// stays: this case runs in a fresh process of its own.
TEST(ModelRegistry, EnvironmentThenOverride) {
    // The "threadsafe" style starts the test binary anew for the child and runs just this test
    // there, so no override set by another test is inherited. The default style may fork the
    // current process along with its state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations that fail inside the child would not be reported by the parent, so the results
    // are gathered in one flag and handed over as the exit code. The last check keeps the doubled
    // slash on purpose: a base that ends in "/" is joined as it stands.
    EXPECT_EXIT(
        {
            const ScopedEnvironmentVariable first("REGISTRY_URL", "https://mirror.example");
            const ScopedEnvironmentVariable second("MODEL_REGISTRY_URL", "https://other.example");
            bool ok = ModelRegistry::baseURL() == "https://mirror.example";
            {
                const ScopedEnvironmentVariable none("REGISTRY_URL", std::nullopt);
                ok = ok && ModelRegistry::baseURL() == "https://other.example";
            }
            ModelRegistry::setBaseURL("http://127.0.0.1:9/");
            ok = ok && ModelRegistry::baseURL() == "http://127.0.0.1:9/" &&
                 ModelRegistry::apiModels("Quillandrovane/x", "tree/main") ==
                     "http://127.0.0.1:9//api/models/Quillandrovane/x/tree/main";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The override set here outlives the test, so a later test that depends on the base has to set its
// own.
TEST(ModelRegistry, Addresses) {
    ModelRegistry::setBaseURL("https://hub.example");
    EXPECT_EQ(ModelRegistry::resolveModel("Quillandrovane/kokoro-82m-coreml", "vocab.json"),
              "https://hub.example/Quillandrovane/kokoro-82m-coreml/resolve/main/vocab.json");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"),
              "https://hub.example/api/datasets/o/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "a.bin"),
              "https://hub.example/datasets/o/d/resolve/main/a.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "https://hub.example/datasets/o/d/resolve/main");
    // EXPECT_THROW would check the type alone; catching by hand lets the test compare the message,
    // which must carry the full refused address.
    try {
        (void)ModelRegistry::resolveModel("o/r", "a file.json");
        // Reached only when nothing was thrown. FAIL() records the failure and leaves the test.
        FAIL();
    } catch (const ModelRegistryError& error) {
        EXPECT_EQ(error.description(),
                  "Invalid URL construction: https://hub.example/o/r/resolve/main/a file.json");
    }
}

// Each byte of a non-ASCII letter is escaped on its own; what an address path may hold stays, "/"
// included; and the encoded path makes an address the builders accept.
TEST(ModelRegistry, PercentEncodedPath) {
    const struct {
        const char* path;
        const char* encoded;
    } cases[] = {
        {"voices/cosyvoice3-default-zh.json", "voices/cosyvoice3-default-zh.json"},
        {"voices/声音_1-a.safetensors", "voices/%E5%A3%B0%E9%9F%B3_1-a.safetensors"},
        {"a file.json", "a%20file.json"},
        {"100%/x?y#z", "100%25/x%3Fy%23z"},
        {"~!$&'()*+,;=:@", "~!$&'()*+,;=:@"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"", ""},
    };
    // With the override set, REGISTRY_URL and MODEL_REGISTRY_URL on the machine running the test
    // can't alter the expected addresses.
    ModelRegistry::setBaseURL("https://hub.example");
    for (const auto& c : cases) {
        // Adds the path to any failure message, as the expectations in the loop are the same lines
        // for each case.
        SCOPED_TRACE(c.path);
        const std::string encoded = ModelRegistry::percentEncodedPath(c.path);
        EXPECT_EQ(encoded, c.encoded);
        // Ties the escaping to the address check: the call would throw if an escaped path still
        // held a refused character.
        EXPECT_EQ(ModelRegistry::resolveModel("o/r", encoded),
                  "https://hub.example/o/r/resolve/main/" + encoded);
    }
}

TEST(ModelRegistry, ProxySettings) {
    // The upper-case names hold well-formed values through the whole test, so reading them by
    // mistake would show up as settings in the first block.
    const ScopedEnvironmentVariable upperHttps("HTTPS_PROXY", "http://upper.example:1");
    const ScopedEnvironmentVariable upperHttp("HTTP_PROXY", "http://upper.example:2");
    {
        const ScopedEnvironmentVariable https("https_proxy", std::nullopt);
        const ScopedEnvironmentVariable http("http_proxy", std::nullopt);
        EXPECT_FALSE(ModelRegistry::proxyConfiguration());
    }
    {
        const ScopedEnvironmentVariable https("https_proxy", "http://user:pw@proxy.example:3128/path");
        const ScopedEnvironmentVariable http("http_proxy", std::nullopt);
        // Created before the call so that it is in place when the lines are logged.
        platform::system::LogCapture capture;
        const auto settings = ModelRegistry::proxyConfiguration();
        // ASSERT rather than EXPECT, because *settings below must not be evaluated on an empty
        // optional.
        ASSERT_TRUE(settings);
        // Variants are equal only when they hold the same alternative, so the values are spelled
        // with the exact types: std::string for the host and int64_t for the port.
        const ModelRegistry::ProxySettings expected = {{"HTTPSEnable", true},
                                                       {"HTTPSProxy", std::string("proxy.example")},
                                                       {"HTTPSPort", int64_t{3128}}};
        EXPECT_EQ(*settings, expected);
        // Comparing the whole list also proves that the unset http_proxy logs nothing, and that
        // user, password and path stay out of the line.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"Configured HTTPS proxy: proxy.example:3128"});
    }
    {
        // Here the host is well formed but has no ":port", and no default such as 80 is assumed.
        // The value is skipped, which leaves the map empty and the result without a value.
        const ScopedEnvironmentVariable https("https_proxy", std::nullopt);
        const ScopedEnvironmentVariable http("http_proxy", "http://noport.example");
        platform::system::LogCapture capture;
        EXPECT_FALSE(ModelRegistry::proxyConfiguration());
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Invalid HTTP proxy URL: http://noport.example"});
    }
}

} // namespace
} // namespace corvandeli
