#include "app/testing/QtTesting.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThreadPool>
#include <QtCore/qtestsupport_core.h>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <memory>

namespace sorabeni::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

bool waitUntilLaidOut(const QQuickWindow& window, std::chrono::milliseconds limit) {
    return QQuickTest::qWaitForPolish(&window, static_cast<int>(limit.count()));
}

bool isLaidOut(const QQuickWindow& window) {
    return !QQuickTest::qIsPolishScheduled(&window);
}

std::vector<std::unique_ptr<QAbstractItemModelTester>>
checkItemModels(std::initializer_list<QAbstractItemModel*> models) {
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    for (QAbstractItemModel* model : models) {
        testers.push_back(std::make_unique<QAbstractItemModelTester>(
            model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    }
    return testers;
}

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Tests never open a real window.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        application_ = std::make_unique<QGuiApplication>(argc_, argv_);
    }

    void TearDown() override {
        // Background jobs may still post back; let them finish while the application exists.
        QThreadPool::globalInstance()->waitForDone();
        application_.reset();
    }

private:
    char name_[16] = "sorabeni-tests";
    char* argv_[2] = {name_, nullptr};
    int argc_ = 1;
    std::unique_ptr<QGuiApplication> application_;
};

// gtest owns the environment once added.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace
} // namespace sorabeni::testing

// Under ThreadSanitizer: Qt is not instrumented, and its lock-free and futex-based internals
// (thread pool, event queue) show up as races in the memory functions Qt calls. Check memory
// accesses only from instrumented code; Qt's synchronisation through the pthread calls it makes
// is still seen. Unused in other builds.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
