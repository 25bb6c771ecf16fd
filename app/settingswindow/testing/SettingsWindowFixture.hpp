#pragma once

// The settings window tests' fixture: the session fixture with its state object made, the
// Japanese catalogue installed, and the window's environment over the fixture's objects.

#include "app/i18n/StringCatalogue.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/settingswindow/SettingsViewModel.hpp"

#include <QCoreApplication>

#include <memory>

namespace sorabeni::testing {

class SettingsWindowFixture : public SessionFixture {
protected:
    void SetUp() override {
        // The window's texts as a user reads them; one catalogue for the whole program.
        static const bool installed = [] {
            installStringCatalogue(*QCoreApplication::instance());
            return true;
        }();
        static_cast<void>(installed);
        state = std::make_unique<AppState>(services(), environment());
    }

    [[nodiscard]] SettingsWindowEnvironment windowEnvironment() {
        return {.appState = *state,
                .settings = *settings,
                .dictionary = userDictionary,
                .authManager = authManager,
                .version = {.shortVersion = "1.4.2", .buildNumber = "87"}};
    }
};

} // namespace sorabeni::testing
