/*
 * Derives the strip's state from the signed-in user each time it is asked for; the model itself
 * only relays the session's change signal.
 */
#include "app/ui/AccountSectionModel.hpp"

namespace sorabeni {

AccountSectionState accountSectionState(const std::optional<SorabeniUser>& user) {
    if (!user) return {};
    AccountSectionState state{.isSignedIn = true, .name = QString::fromStdString(user->name)};
    if (user->pictureURL) state.pictureUrl = QUrl(QString::fromStdString(*user->pictureURL));
    return state;
}

AccountSectionModel::AccountSectionModel(AuthManager& authManager, QObject* parent)
    : QObject(parent), authManager_(authManager) {
    // One signal serves all four properties, so views read each of them afresh.
    connect(&authManager_, &AuthManager::currentUserChanged, this, &AccountSectionModel::changed);
}

} // namespace sorabeni
