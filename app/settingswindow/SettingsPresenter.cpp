/*
 * Keeps at most one live view model, made by present() and let go by dismiss().
 */
#include "app/settingswindow/SettingsPresenter.hpp"

namespace sorabeni {

SettingsPresenter::SettingsPresenter(SettingsWindowEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

void SettingsPresenter::present() {
    if (viewModel_) return;
    viewModel_ = new SettingsViewModel(environment_, this);
    connect(viewModel_, &SettingsViewModel::dismissRequested, this, &SettingsPresenter::dismiss);
    viewModel_->appeared();
    Q_EMIT isPresentedChanged();
}

void SettingsPresenter::dismiss() {
    if (!viewModel_) return;
    SettingsViewModel* const leaving = viewModel_;
    // Cleared first, so a nested dismiss() returns at the guard.
    viewModel_ = nullptr;
    leaving->disappeared();
    Q_EMIT isPresentedChanged();
    // Deferred because this may run inside the model's own dismissRequested signal.
    leaving->deleteLater();
}

} // namespace sorabeni
