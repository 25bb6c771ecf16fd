/*
 * Signs a user in through the browser and keeps the account across starts. signIn() opens the
 * provider's page with a random challenge, then a thread-pool job polls the backend with the same
 * challenge until it gets an answer, runs out of attempts or is stopped. The result is posted to
 * the main thread, where finishPoll() alone applies it. The token lives in the keychain and the
 * other account fields in the user defaults; a session is restored only when both the user id and
 * the token are found.
 */
#include "app/services/AuthManager.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/services/KeychainHelper.hpp"
#include "app/services/UserDictionary.hpp"
#include "platform/system/Base64.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/SecureRandom.hpp"

#include <QDesktopServices>
#include <QUrl>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "AuthManager";
// Names the token in the keychain and also in the user defaults, where migrateLegacyToken() looks
// for an older copy.
constexpr std::string_view kTokenKey = "auth_sessionToken";
constexpr std::string_view kUserIdKey = "auth_userId";
constexpr std::string_view kEmailKey = "auth_email";
constexpr std::string_view kNameKey = "auth_name";
constexpr std::string_view kPictureKey = "auth_pictureURL";

// A URL that the platform's URL type would accept: absolute, well formed.
std::optional<std::string> parsedURL(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // A relative reference such as "me.png" is valid for QUrl, so the scheme has to be checked as
    // well.
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return text;
}

// Characters that may stand unescaped in a query value. '&', '=', '+', '#' and '%' are left out on
// purpose: unescaped, they could split the value or change how it is read.
bool isQueryCharacter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

std::string percentEncoded(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // Where char is signed, a byte above 0x7F would be negative and index outside the table.
        // As unsigned, 0xC3 gives "%C3", and a space (0x20) gives "%20".
        const auto c = static_cast<unsigned char>(ch);
        if (isQueryCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

} // namespace

AuthManagerHooks AuthManagerHooks::system() {
    return {
        .openURL =
            [](const std::string& url) {
                // The address is already percent-encoded, so it is read as encoded text.
                QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(url)));
            },
        .sleep =
            [](std::chrono::nanoseconds duration, std::stop_token stop) {
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                // Nothing notifies this condition and its predicate stays false, so the wait ends
                // only when the time is up or a stop is requested. A plain sleep would hold a
                // cancelled poll for the rest of its interval.
                never.wait_for(lock, stop, duration, [] { return false; });
            },
        .secureRandomBytes = [](std::size_t count) { return platform::system::secureRandomBytes(count); },
    };
}

std::string makeChallenge(const std::function<std::vector<std::byte>(std::size_t)>& secureRandomBytes) {
    const auto bytes = secureRandomBytes(32);
    // A short result would make the challenge easier to guess, so it counts as a failure, which
    // signIn() handles like any other exception from here.
    if (bytes.size() != 32)
        throw platform::system::SecureRandomError(std::make_error_code(std::errc::io_error));
    return platform::system::base64UrlEncode(bytes);
}

AuthManager::AuthManager(platform::system::UserDefaults defaults, BackendConfig config,
                         AuthManagerHooks hooks, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), config_(std::move(config)), hooks_(std::move(hooks)) {
    announceKeychainStorage();
    // Must come before restoreSession(), which looks for the token in the keychain only.
    migrateLegacyToken();
    restoreSession();
    // The shared instance is never destroyed, and the program waits for its background jobs
    // after the event loop: a poll left running would keep it alive for minutes.
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            if (pollingTask_) pollingTask_->request_stop();
        });
    }
}

AuthManager::~AuthManager() {
    if (pollingTask_) pollingTask_->request_stop();
}

AuthManager& AuthManager::shared() {
    // Never destroyed: the backend clients reach the token through it until the process ends.
    static AuthManager* const instance = new AuthManager(platform::system::UserDefaults::standard(),
                                                         BackendConfig{}, AuthManagerHooks::system());
    return *instance;
}

// Each function looks up the shared objects when it is called, so building the account does not
// create them and a later sign-in or sign-out is seen.
BackendAccount sharedBackendAccount() {
    return {
        .sessionToken = [] { return AuthManager::shared().sessionToken(); },
        .recognitionPrompt = [] { return UserDictionary::shared().recognitionPrompt(); },
        .correctionPrompt = [] { return UserDictionary::shared().correctionPrompt(); },
    };
}

void AuthManager::setCurrentUser(std::optional<SorabeniUser> user) {
    // Setting an equal user emits nothing, so listeners hear of real changes only.
    if (user == currentUser_) return;
    currentUser_ = std::move(user);
    Q_EMIT currentUserChanged();
}

void AuthManager::setIsLoggingIn(bool value) {
    if (value == isLoggingIn_) return;
    isLoggingIn_ = value;
    Q_EMIT isLoggingInChanged();
}

std::optional<std::string> AuthManager::sessionToken() const {
    return keychainLoadString(kTokenKey);
}

// Shows the signing-in state first; the early returns take it back, and otherwise finishPoll()
// does once the poll has ended.
void AuthManager::signIn() {
    setIsLoggingIn(true);
    std::string challenge;
    try {
        challenge = makeChallenge(hooks_.secureRandomBytes);
    } catch (const std::exception&) {
        // A guessable challenge would let someone else complete this sign-in: stop here.
        setIsLoggingIn(false);
        return;
    }
    const QUrl provider(QString::fromStdString(config_.authorizationURL), QUrl::StrictMode);
    if (!provider.isValid() || provider.scheme().isEmpty()) {
        setIsLoggingIn(false);
        return;
    }
    const std::pair<std::string, std::string> items[] = {
        {"client_id", config_.clientId},
        {"redirect_uri", config_.baseURL + "/auth/callback"},
        {"response_type", "code"},
        {"scope", "openid email profile"},
        {"state", challenge},
        {"access_type", "offline"},
        {"prompt", "select_account"},
    };
    std::string address = config_.authorizationURL;
    // Cuts off a fragment and an existing query, so the parameters below start the only query:
    // "auth?x=1#top" becomes "auth", then "auth?client_id=...".
    if (const auto fragment = address.find('#'); fragment != std::string::npos) address.resize(fragment);
    if (const auto query = address.find('?'); query != std::string::npos) address.resize(query);
    char separator = '?';
    for (const auto& [name, value] : items) {
        address += separator;
        address += name + "=" + percentEncoded(value);
        separator = '&';
    }
    if (hooks_.openURL) hooks_.openURL(address);
    startPolling(challenge);
}

// Dropping the stop source marks the poll as cancelled but leaves its generation current, so its
// finishPoll() ignores an answer already on its way and still ends the signing-in state.
void AuthManager::signOut() {
    if (pollingTask_) {
        pollingTask_->request_stop();
        pollingTask_.reset();
    }
    setCurrentUser(std::nullopt);
    clearStoredSession();
}

void AuthManager::startPolling(const std::string& challenge) {
    if (pollingTask_) pollingTask_->request_stop();
    pollingTask_.emplace();
    // Tells the polls apart: if a second sign-in starts while poll 1 runs, the counter becomes 2
    // and the result of poll 1 is dropped, leaving the signing-in state to poll 2.
    const auto generation = ++pollGeneration_;
    // The job works on copies and passes this pointer on; it is tested on the main thread, as the
    // object may be gone by then.
    QPointer<AuthManager> self(this);
    auto job = [self, generation, challenge, config = config_, sleep = hooks_.sleep,
                stop = pollingTask_->get_token()]() {
        std::optional<PollAnswer> answer;
        for (int attempt = 0; attempt < kMaxPollAttempts && !answer; ++attempt) {
            // Waits before the first attempt too, since the user has only just been sent to the
            // browser. A stop cuts the wait short, hence the check right after it.
            if (sleep) sleep(kPollInterval, stop);
            if (stop.stop_requested()) break;
            answer = pollOnce(config, challenge, stop);
        }
        // Posted without an answer as well, because finishPoll() has to end the signing-in state
        // after a timeout or a stop.
        postToMainThread(QCoreApplication::instance(), [self, generation, answer] {
            if (self) self->finishPoll(generation, answer);
        });
    };
    startOnThreadPool(std::move(job));
}

// Makes one attempt on the pool thread, using only its arguments. No value means "not yet" as well
// as "failed": the caller treats both as a reason to try again.
std::optional<AuthManager::PollAnswer>
AuthManager::pollOnce(const BackendConfig& config, const std::string& challenge, std::stop_token stop) {
    // The challenge is base64url text, so it goes into the query without escaping.
    const std::string address = config.baseURL + "/auth/poll?challenge=" + challenge;
    if (!QUrl(QString::fromStdString(address), QUrl::StrictMode).isValid()) return std::nullopt;
    try {
        const auto response = platform::net::send(
            {.url = address, .method = "GET", .idleTimeout = config.timeouts.poll}, std::move(stop));
        if (response.status != 200) return std::nullopt;
        const auto document = platform::system::parseJson(response.body);
        if (!document.is_object() || document.empty()) return std::nullopt;
        // The user id is the one member an answer must have; a missing email or name becomes
        // empty, and a picture that is no absolute URL is left out.
        auto id = textMember(document, "user_id");
        if (!id) return std::nullopt;
        PollAnswer answer{
            .user = {.id = std::move(*id),
                     .email = textMember(document, "email").value_or(""),
                     .name = textMember(document, "name").value_or(""),
                     .pictureURL = parsedURL(textMember(document, "picture").value_or(""))},
            .sessionToken = textMember(document, "session_token"),
        };
        return answer;
    } catch (const platform::net::NetError&) {
        return std::nullopt; // every failure is one more attempt
    } catch (const platform::system::CancellationError&) {
        return std::nullopt;
    } catch (const platform::system::JsonDecodingError&) {
        return std::nullopt;
    }
}

void AuthManager::finishPoll(std::uint64_t generation, const std::optional<PollAnswer>& answer) {
    // A poll replaced by a newer one, or stopped by sign-out, leaves the state to its successor.
    if (generation != pollGeneration_) return;
    // An answer can arrive just before a stop. No task means sign-out, a requested stop means the
    // application is quitting; in both cases the answer must not sign anybody in.
    const bool cancelled = !pollingTask_ || pollingTask_->stop_requested();
    pollingTask_.reset();
    if (answer && !cancelled) {
        if (answer->sessionToken && !keychainSaveString(*answer->sessionToken, kTokenKey)) {
            // Shown as signed in, the new user's requests would go out with no token or the
            // previous user's: the sign-in ends as one that failed, with the stored account as it was.
            logError(kCategory,
                     "Sign-in not completed: the session token could not be saved in the keychain");
        } else {
            // By now a token that came with the answer is in the keychain, so listeners told of
            // the new user can already load it.
            setCurrentUser(answer->user);
            saveUser(answer->user);
        }
    }
    setIsLoggingIn(false);
}

void AuthManager::setDefault(std::string_view key, const std::string& value) {
    try {
        defaults_.set(key, value);
    } catch (const std::exception&) {
        // Stored account data fails silently; the next start sees what was written.
    }
}

void AuthManager::removeDefault(std::string_view key) {
    try {
        defaults_.remove(key);
    } catch (const std::exception&) {
        // As above.
    }
}

void AuthManager::saveUser(const SorabeniUser& user) {
    setDefault(kUserIdKey, user.id);
    setDefault(kEmailKey, user.email);
    setDefault(kNameKey, user.name);
    if (user.pictureURL) {
        setDefault(kPictureKey, *user.pictureURL);
    } else {
        // Otherwise the picture of an earlier account would be restored with this one at the next
        // start.
        removeDefault(kPictureKey);
    }
}

void AuthManager::restoreSession() {
    const auto id = defaults_.value<std::string>(kUserIdKey);
    if (!id || id->empty()) return;
    const auto token = keychainLoadString(kTokenKey);
    if (!token || token->empty()) return;
    setCurrentUser(SorabeniUser{
        .id = *id,
        .email = defaults_.value<std::string>(kEmailKey).value_or(""),
        .name = defaults_.value<std::string>(kNameKey).value_or(""),
        .pictureURL = parsedURL(defaults_.value<std::string>(kPictureKey).value_or("")),
    });
}

void AuthManager::clearStoredSession() {
    // The token key is cleared here too: an old copy left in the defaults would be moved back into
    // the keychain at the next start.
    for (const auto key : {kUserIdKey, kEmailKey, kNameKey, kPictureKey, kTokenKey}) removeDefault(key);
    keychainDelete(kTokenKey);
}

void AuthManager::migrateLegacyToken() {
    const auto legacy = defaults_.value<std::string>(kTokenKey);
    // The save is tried only when there is an old token and the keychain has none. A token already
    // in the keychain wins, and the old copy is then removed below.
    if (legacy && !legacy->empty() && !keychainLoadString(kTokenKey) &&
        !keychainSaveString(*legacy, kTokenKey)) {
        return; // the old copy is the only one: it stays until a later start can move it
    }
    removeDefault(kTokenKey);
}

} // namespace sorabeni
