#pragma once

// Test support for Qt code. Every test program that links app_testing runs its tests inside a
// QGuiApplication on the offscreen platform, made on the main thread before the first test.

#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <QAbstractItemModelTester>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QQuickWindow;

namespace sorabeni::testing {

// Runs the main thread's event loop until `condition` holds or `limit` has passed; returns
// whether it holds. The limit only guards against hangs: keep it generous.
[[nodiscard]] bool waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs the main thread's event loop until no item of `window` waits to be laid out (polished):
// sizes and positions that follow a change of the window's content are settled, so a point
// taken from an item then is where the item is drawn. Returns whether that came within `limit`.
[[nodiscard]] bool waitUntilLaidOut(const QQuickWindow& window,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60));
// Whether no item of `window` waits to be laid out now.
[[nodiscard]] bool isLaidOut(const QQuickWindow& window);

// Checks every change of each model against the rules of Qt's item models (rows inserted,
// moved and removed as announced, valid indexes, parents, roles) for as long as the result
// lives; a broken rule ends the test program with its message.
[[nodiscard]] std::vector<std::unique_ptr<QAbstractItemModelTester>>
checkItemModels(std::initializer_list<QAbstractItemModel*> models);

using platform::testing::ScopedEnvironmentVariable;

} // namespace sorabeni::testing
