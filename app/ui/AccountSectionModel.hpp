#pragma once

// What the account strip at the bottom of the sidebar shows: the signed-in user's name and
// picture address, or the sign-in prompt. It follows the account session and keeps nothing of
// its own; the picture itself is loaded by the view. Main thread only.

#include "app/services/AuthManager.hpp"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace sorabeni {

struct AccountSectionState {
    bool isSignedIn = false;
    QString name{};
    // Empty when nobody is signed in or the user has no picture: the placeholder alone.
    QUrl pictureUrl{};
    bool operator==(const AccountSectionState&) const = default;
};
[[nodiscard]] AccountSectionState accountSectionState(const std::optional<SorabeniUser>& user);

class AccountSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QUrl pictureUrl READ pictureUrl NOTIFY changed)
    Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY changed)

public:
    // `authManager` must outlive the model.
    explicit AccountSectionModel(AuthManager& authManager, QObject* parent = nullptr);

    [[nodiscard]] bool isSignedIn() const { return state().isSignedIn; }
    [[nodiscard]] QString name() const { return state().name; }
    [[nodiscard]] QUrl pictureUrl() const { return state().pictureUrl; }
    [[nodiscard]] bool hasPicture() const { return !state().pictureUrl.isEmpty(); }

Q_SIGNALS:
    void changed();

private:
    [[nodiscard]] AccountSectionState state() const {
        return accountSectionState(authManager_.currentUser());
    }

    AuthManager& authManager_;
};

} // namespace sorabeni
