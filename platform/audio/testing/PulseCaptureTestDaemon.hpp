#pragma once

// Test support, header-only and never part of the library: a private sound-server daemon in a
// temporary folder, with virtual devices, started by a test fixture and stopped by its process
// id. While it lives, PULSE_SERVER points this process (and the helpers it runs) at it.
//
//   PulseCaptureTestDaemon daemon;        // "meeting" output, "mic" input (fed by "micsink")
//   daemon.play("meeting", tone, 48'000, 1);
//
// The default devices:
//   meeting  null output, 48 kHz stereo, float: the desktop's output; "meeting.monitor" records it
//   micsink  null output, 48 kHz mono, float: what is played into it comes out of "mic"
//   mic      input device (a remap of micsink.monitor), description "TestMic": the microphone

#include "platform/audio/AudioCaptureError.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace platform::audio::testing {

inline const char* const kDefaultTestDevices =
    "load-module module-null-sink sink_name=meeting rate=48000 channels=2 format=float32le\n"
    "load-module module-null-sink sink_name=micsink rate=48000 channels=1 format=float32le\n"
    "load-module module-remap-source master=micsink.monitor source_name=mic "
    "source_properties=device.description=TestMic\n"
    "set-default-sink meeting\n"
    "set-default-source mic\n";

class PulseCaptureTestDaemon {
public:
    // `devices`: configuration lines that load the devices and set the defaults. Throws
    // std::runtime_error when the daemon does not come up.
    explicit PulseCaptureTestDaemon(const std::string& devices = kDefaultTestDevices) {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorabeni-pulse-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "run");
        const std::string socket = (folder_ / "native").string();
        {
            std::ofstream config(folder_ / "default.pa");
            // The socket comes last: once clients can connect, every device exists.
            config << devices << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
                   << "\n";
        }
        if (const char* old = std::getenv("PULSE_SERVER")) oldServer_ = old;
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);

        // Daemonized, the starting process exits only once the configuration is loaded and the
        // socket listens, so its exit is the signal that the daemon is ready.
        const int status = run({"pulseaudio", "-n", "-F", (folder_ / "default.pa").string(),
                                "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
                                "--use-pid-file=yes", "--log-target=file:" + (folder_ / "log").string()},
                               {"XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "HOME=" + folder_.string()});
        std::ifstream pidFile(folder_ / "run" / "pulse" / "pid");
        long pid = 0;
        if (status != 0 || !(pidFile >> pid) || pid <= 0) {
            cleanUp();
            throw std::runtime_error("the test sound server did not start (status " + std::to_string(status) +
                                     ")");
        }
        pid_ = static_cast<pid_t>(pid);
    }

    ~PulseCaptureTestDaemon() { cleanUp(); }
    PulseCaptureTestDaemon(const PulseCaptureTestDaemon&) = delete;
    PulseCaptureTestDaemon& operator=(const PulseCaptureTestDaemon&) = delete;

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

    // Plays interleaved float samples into `sink` and returns when they have been played. Several
    // threads may play at once.
    // Returns the player's exit status (0 on success).
    int play(const std::string& sink, std::span<const float> samples, int64_t sampleRate, int64_t channels) {
        const auto file = folder_ / ("play-" + std::to_string(plays_++) + ".raw");
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size_bytes()));
        }
        return run({"pacat", "--playback", "--raw", "-d", sink, "--format=float32le",
                    "--rate=" + std::to_string(sampleRate), "--channels=" + std::to_string(channels),
                    file.string()},
                   {});
    }

    // Runs the server's command-line tool with `arguments`; returns its exit status.
    int pactl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "pactl");
        return run(std::move(arguments), {});
    }

    // Runs the server's command-line tool with `arguments`; returns what it printed, or nullopt
    // when it failed.
    std::optional<std::string> pactlOutput(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "pactl");
        const auto file = folder_ / ("pactl-" + std::to_string(plays_++) + ".txt");
        if (run(std::move(arguments), {}, file) != 0) return std::nullopt;
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Stops the server by its id, as a crash or a restart would, and waits (with a generous
    // limit) until it is gone. Clients see their connection end.
    void stopServer() noexcept {
        if (pid_ <= 0) return;
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(pid_, SIGTERM);
        if (handle >= 0) {
            pollfd gone{handle, POLLIN, 0};
            if (::poll(&gone, 1, 10'000) == 0) ::kill(pid_, SIGKILL);
            ::close(handle);
        }
        pid_ = 0;
    }

private:
    // Runs a program found on PATH with this process's environment plus `extraEnvironment`,
    // output to `outputFile` (by default the folder's log); returns its exit status, or -1 when it
    // cannot run.
    int run(std::vector<std::string> arguments, const std::vector<std::string>& extraEnvironment,
            const std::filesystem::path& outputFile = {}) {
        std::vector<std::string> environment(extraEnvironment);
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (outputFile.empty() ? folder_ / "tools.log" : outputFile).string();
        const std::string errors = (folder_ / "tools.log").string();
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t child = 0;
        const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Stops the daemon by its id and waits (with a generous limit) until it is gone, then
    // removes the folder.
    void cleanUp() noexcept {
        stopServer();
        if (oldServer_) {
            ::setenv("PULSE_SERVER", oldServer_->c_str(), 1);
        } else {
            ::unsetenv("PULSE_SERVER");
        }
        std::error_code ignored; // a folder left behind in the temporary folder harms nothing
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path folder_;
    std::optional<std::string> oldServer_;
    pid_t pid_ = 0;
    std::atomic<int> plays_ = 0; // play() may run on several threads at once
};

// Takes the end a capture reports, for the test's thread to wait on.
class CaptureEnd {
public:
    // The handler to give the capture; it must not outlive this object.
    [[nodiscard]] std::function<void(std::exception_ptr)> handler() {
        return [this](std::exception_ptr error) {
            const std::scoped_lock lock(mutex_);
            if (calls_++ == 0) error_ = std::move(error);
            changed_.notify_all();
        };
    }

    // The first end reported, waiting up to a minute for it; null when none came.
    [[nodiscard]] std::exception_ptr wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_ > 0; });
        return error_;
    }

    // The kind of the first end reported, waiting up to a minute for it; nullopt when none came
    // or it was no AudioCaptureError.
    [[nodiscard]] std::optional<AudioCaptureError::Kind> waitForKind() {
        try {
            if (const std::exception_ptr error = wait()) std::rethrow_exception(error);
        } catch (const AudioCaptureError& failure) {
            return failure.kind();
        } catch (...) {
        }
        return std::nullopt;
    }

    [[nodiscard]] int calls() const {
        const std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_; // guards calls_, error_
    std::condition_variable changed_;
    int calls_ = 0;
    std::exception_ptr error_;
};

} // namespace platform::audio::testing

#if defined(__SANITIZE_THREAD__)
// The sound-server client library is not instrumented, and it hands its own objects between its
// loop thread and the caller through file-descriptor signals that ThreadSanitizer cannot see.
// Check memory accesses only from instrumented code; pthread synchronisation is still seen. Weak,
// so a test program that sets its own options keeps them.
extern "C" __attribute__((weak)) const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif
