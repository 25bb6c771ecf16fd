/*
 * Runs the private keyring service for real and checks what remains afterwards. The first test
 * stores and looks up a secret with secret-tool; the second makes the constructor fail at two
 * different points. Both aim TMPDIR at a folder of their own, so that once the service is gone an
 * empty folder and the absence of child processes show that it cleaned up.
 */
#include "platform/testing/PrivateSecretService.hpp"

#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// Whether this process still has a child, running or not yet reaped.
bool hasChildren() {
    // With WNOHANG, 0 means a child still runs and a process id means one had ended, which this
    // call then reaps; only -1 with ECHILD means there is none. It sees children of the whole
    // process, so anything else a test starts must be reaped first.
    return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

std::string commandOutput(const std::string& command) {
    // The deleter, pclose, waits for the shell, so the command leaves no child for hasChildren()
    // to find. The command's exit status is dropped; callers judge by the output.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, got);
    return output;
}

TEST(PrivateSecretService, KeepsSecretsForToolsOnItsBusAndLeavesNothingBehind) {
    const TemporaryFolder temporary("secret-service-test");
    // Must come before the service is constructed, since its folder is placed by TMPDIR at that
    // moment.
    const ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    {
        const PrivateSecretService secrets;
        // dataHome() is "data" inside the service's own folder, so two steps up is the folder
        // TMPDIR names.
        EXPECT_EQ(secrets.dataHome().parent_path().parent_path(), temporary.path());
        // secret-tool inherits this process's environment and so finds the private bus. Declared
        // after the service, the variable is restored before the bus stops.
        const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", secrets.address());
        // printf adds no newline, so the lookup can be compared with exactly "kept".
        ASSERT_EQ(std::system("printf 'kept' | secret-tool store --label=x service support-test account a"),
                  0);
        EXPECT_EQ(commandOutput("secret-tool lookup service support-test account a"), "kept");
        EXPECT_TRUE(fs::exists(secrets.dataHome() / "keyrings"));
    }
    // Checked outside the block, once the service's destructor has run.
    EXPECT_FALSE(hasChildren());
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST(PrivateSecretService, AFailedStartStopsWhatItStarted) {
    const TemporaryFolder programs("secret-service-test");
    fs::create_directory(programs.path() / "nothing");
    fs::create_directory(programs.path() / "bus-only");
    // The link makes the bus the one program that can be found, so the second case fails with a
    // daemon already running that has to be stopped.
    fs::create_symlink("/usr/bin/dbus-daemon", programs.path() / "bus-only" / "dbus-daemon");
    const struct {
        const char* name;
        fs::path path;
        const char* error;
    } cases[] = {
        {"no bus", programs.path() / "nothing", "cannot start dbus-daemon"},
        {"no keyring", programs.path() / "bus-only", "cannot start gnome-keyring-daemon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFolder temporary("secret-service-test");
        const ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
        // The programs are looked up on this process's PATH, so replacing it decides which of them
        // can start.
        const ScopedEnvironmentVariable path("PATH", c.path.string());
        try {
            const PrivateSecretService secrets;
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            // The exact text shows that the start failed at the intended step, not at an earlier
            // one.
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_FALSE(hasChildren());
        EXPECT_TRUE(fs::is_empty(temporary.path()));
    }
}

} // namespace
} // namespace platform::testing
