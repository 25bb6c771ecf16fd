#pragma once

// Test support (header-only): a session killed mid-meeting. A driver (the session-writes driver of
// app/transcripts/driver, the meeting driver of app/session/driver) runs in a child process and
// reports on its standard output; at a report the test chooses it is killed with SIGKILL, and the
// test looks at what a new start finds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorabeni::testing {

// Runs `driver` with `arguments` until `killHere` says so of one of the lines it reports on its
// standard output, then kills it with SIGKILL. Returns the lines; the last is the one it was
// killed at. Throws std::runtime_error when it reports nothing for a minute or ends by itself.
inline std::vector<std::string>
runDriverUntilKilled(const char* driver, const std::vector<std::string>& arguments,
                     const std::function<bool(const std::string&)>& killHere) {
    int output[2];
    if (::pipe(output) != 0) throw std::runtime_error("no pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("no fork");
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        std::vector<char*> argv{const_cast<char*>(driver)};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(driver, argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::vector<std::string> reports;
    std::string pending;
    std::string failure;
    bool killed = false;
    while (!killed && failure.empty()) {
        pollfd readable{.fd = output[0], .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, 60'000) != 1) {
            failure = "the driver reported nothing for a minute";
            break;
        }
        char buffer[256];
        const auto got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            failure = "the driver ended";
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos && !killed; end = pending.find('\n')) {
            reports.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (killHere(reports.back())) {
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
    }
    if (!killed) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(output[0]);
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!WIFSIGNALED(status)) throw std::runtime_error("the driver was not killed");
    return reports;
}

// Runs the session-writes `driver` over the two folders (with "--no-lines" unless `lines`: a
// session that wrote no transcript line yet) until it reported `seconds` seconds, kills it and
// returns the session's identifier. Each report reads "<id> <seconds>".
inline std::string killSessionWritesDriver(const char* driver, const std::filesystem::path& recordings,
                                           const std::filesystem::path& transcripts, int64_t seconds,
                                           bool lines = true) {
    std::vector<std::string> arguments{recordings.string(), transcripts.string()};
    if (!lines) arguments.emplace_back("--no-lines");
    const auto reports = runDriverUntilKilled(driver, arguments, [seconds](const std::string& report) {
        return std::stoll(report.substr(report.rfind(' ') + 1)) >= seconds;
    });
    return reports.back().substr(0, reports.back().rfind(' '));
}

} // namespace sorabeni::testing
