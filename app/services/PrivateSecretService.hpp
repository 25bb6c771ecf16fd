/*
 * Brings up a D-Bus daemon and a keyring daemon as child processes whose environment points into a
 * temporary folder. The constructor's order is fixed: the bus reports its address through a pipe,
 * the address enters environment_, and only then can the keyring and the gdbus waiter join that
 * bus. spawn merges environment_ into a copy of the caller's environment, so the test's own
 * process keeps its variables. To reach the keyring, a test must itself set
 * DBUS_SESSION_BUS_ADDRESS to address().
 */
#pragma once

// Test support: a private session bus with an unlocked keyring (gnome-keyring) in a temporary
// home, started by the test and stopped by process id. Header-only, for the tests of this folder.

#include "app/services/ServicesTesting.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sorabeni::testing {

// A private session bus with an unlocked keyring in a temporary home, stopped by process id.
// Throws std::runtime_error when the bus or the keyring cannot be started.
class PrivateSecretService {
public:
    PrivateSecretService() : root_(makeTemporaryFolder("secret-service")) {
        for (const char* folder : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        ::chmod((root_ / "run").c_str(), 0700);
        // Set before the first spawn, so that bus, keyring and waiter all look for their folders
        // under root_ rather than in the caller's home.
        environment_ = {{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"XDG_CONFIG_HOME", (root_ / "config").string()},
                        {"XDG_CACHE_HOME", (root_ / "cache").string()},
                        {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
        startBus();
        environment_["DBUS_SESSION_BUS_ADDRESS"] = address_;
        startKeyring();
        waitForKeyring();
    }

    ~PrivateSecretService() {
        // The keyring goes first, as it is a client of the bus. The folder is removed after both
        // waits, when neither daemon can write into it any more.
        stop(keyringPid_);
        stop(busPid_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::filesystem::path dataHome() const { return root_ / "data"; }

private:
    static void stop(pid_t pid) {
        if (pid <= 0) return; // never signal a process group by accident
        ::kill(pid, SIGTERM);
        // Waiting for the child also reaps it, so no zombie is left behind.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    std::vector<std::string> environmentStrings() const {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            // Splits at the first "=" alone, as a value may contain more: "A=b=c" gives the name
            // "A" and the value "b=c".
            const auto equals = text.find('=');
            if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
        // Runs second so that the private values win over the caller's; the map keeps one entry
        // per name.
        for (const auto& [name, value] : environment_) merged[name] = value;
        std::vector<std::string> strings;
        for (const auto& [name, value] : merged) strings.push_back(name + "=" + value);
        return strings;
    }

    pid_t spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) const {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // envp holds pointers into these strings, so they must stay alive and unchanged until
        // posix_spawnp returns.
        auto strings = environmentStrings();
        std::vector<char*> envp;
        for (auto& entry : strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        return pid;
    }

    void startBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the write end as descriptor 3, the number named in --print-address=3.
        // O_CLOEXEC closes the original pipe ends in the child, but not this copy.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        try {
            busPid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, &actions);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        // The parent's own write end must be closed before the read loop; otherwise a daemon that
        // dies without printing would never produce an end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The daemon prints its address once it listens; end of file means it failed.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    }

    void startKeyring() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input carries the password, which --unlock reads up to the end of file.
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        try {
            keyringPid_ =
                spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &actions);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        // These few bytes fit in the pipe's buffer, so the write need not wait for the daemon.
        // Closing the write end then gives the end of file; O_CLOEXEC matters here, since a copy
        // left open in the daemon would hold it back.
        const std::string password = "test password";
        [[maybe_unused]] const auto written = ::write(fds[1], password.data(), password.size());
        ::close(fds[1]);
    }

    void waitForKeyring() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // gdbus exits with 0 once the name has an owner on the bus, and with another status when
        // the 60 seconds run out. DBUS_SESSION_BUS_ADDRESS from environment_ leads it to the
        // private bus.
        const pid_t waiter =
            spawn({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(waiter, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the keyring did not appear on the bus");
        }
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> environment_;
    std::string address_;
    pid_t busPid_ = 0;
    pid_t keyringPid_ = 0;
};

} // namespace sorabeni::testing
