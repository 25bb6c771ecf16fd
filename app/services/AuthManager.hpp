#pragma once

// The signed-in account of the backend. Sign-in runs in the browser: a random challenge goes to
// the OAuth provider as "state", and the backend is polled with it until it answers with the user
// and a session token. The token lives in the keychain ("auth_sessionToken"), the profile in the
// user defaults; the next start restores both without a request. Sign-out is local.
//
// Confined to the main thread. The poll runs on the thread pool and hands every change back to
// the main thread.

#include "app/services/BackendClient.hpp"
#include "platform/system/UserDefaults.hpp"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sorabeni {

struct SorabeniUser {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> pictureURL; // a valid absolute URL's text
    bool operator==(const SorabeniUser&) const = default;
};

// What sign-in needs of the desktop; tests replace them.
struct AuthManagerHooks {
    // Hands the address to the desktop's URL opener (the default browser).
    std::function<void(const std::string& url)> openURL;
    // Waits `duration` or until a stop is requested, whichever comes first.
    std::function<void(std::chrono::nanoseconds duration, std::stop_token stop)> sleep;
    // Secure random bytes; throws when the source fails.
    std::function<std::vector<std::byte>(std::size_t count)> secureRandomBytes;

    // The desktop's URL opener, a cancellable wait and the kernel's random source.
    [[nodiscard]] static AuthManagerHooks system();
};

// A URL-safe Base64 text without padding of 32 bytes from `secureRandomBytes` (43 characters).
// Throws whatever the source throws: a zeroed buffer is never used as a challenge.
[[nodiscard]] std::string
makeChallenge(const std::function<std::vector<std::byte>(std::size_t)>& secureRandomBytes);

class AuthManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
    Q_PROPERTY(std::optional<sorabeni::SorabeniUser> currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY isLoggingInChanged)

public:
    static constexpr std::chrono::seconds kPollInterval{2};
    static constexpr int kMaxPollAttempts = 60;

    // Moves a token left in the user defaults into the keychain, then restores the stored
    // account. Call on the main thread. A poll stops when the application's event loop ends.
    AuthManager(platform::system::UserDefaults defaults, BackendConfig config, AuthManagerHooks hooks,
                QObject* parent = nullptr);
    // Cancels a running poll.
    ~AuthManager() override;
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // The application's one instance over the standard user defaults, made on first use on the
    // main thread and kept until the process ends.
    [[nodiscard]] static AuthManager& shared();

    [[nodiscard]] const std::optional<SorabeniUser>& currentUser() const { return currentUser_; }
    [[nodiscard]] bool isLoggingIn() const { return isLoggingIn_; }
    // Signals only a change.
    void setCurrentUser(std::optional<SorabeniUser> user);
    void setIsLoggingIn(bool value);

    // Read from the keychain on every call; nullopt when there is none.
    [[nodiscard]] std::optional<std::string> sessionToken() const;

    // Makes a challenge, opens the provider's page in the browser and starts polling. When no
    // challenge can be made, or the address is unusable, sign-in ends at once (isLoggingIn back
    // to false, no browser, no poll). An answer whose session token the keychain refuses signs
    // nobody in: the account stays as it was, and the log says why.
    Q_INVOKABLE void signIn();
    // Cancels the poll and forgets the stored account. The backend is not told.
    Q_INVOKABLE void signOut();
    // Cancels the running poll and polls for `challenge`.
    void startPolling(const std::string& challenge);
    void saveUser(const SorabeniUser& user);
    void restoreSession();
    void clearStoredSession();
    void migrateLegacyToken();

Q_SIGNALS:
    void currentUserChanged();
    void isLoggingInChanged();

private:
    struct PollAnswer {
        SorabeniUser user;
        std::optional<std::string> sessionToken;
    };
    static std::optional<PollAnswer> pollOnce(const BackendConfig& config, const std::string& challenge,
                                              std::stop_token stop);
    void finishPoll(std::uint64_t generation, const std::optional<PollAnswer>& answer);
    void setDefault(std::string_view key, const std::string& value);
    void removeDefault(std::string_view key);

    platform::system::UserDefaults defaults_;
    BackendConfig config_;
    AuthManagerHooks hooks_;
    std::optional<SorabeniUser> currentUser_;
    bool isLoggingIn_ = false;
    // The running poll: its stop source and its number. A poll that is no longer the current one
    // when it ends changes nothing.
    std::optional<std::stop_source> pollingTask_;
    std::uint64_t pollGeneration_ = 0;
};

} // namespace sorabeni
