#pragma once
// The Qt application object the Qt-backed stand-ins need, made once for the test program: a
// QCoreApplication, or the QGuiApplication that Qt's own picture conversions need (the test
// then includes its header).

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <type_traits>

template <class App>
class QtAppEnvironmentOf : public ::testing::Environment {
  public:
    void SetUp() override {
        if constexpr (!std::is_same_v<App, QCoreApplication>)
            if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "kestrel-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<App>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<App> app_;
};

using QtAppEnvironment = QtAppEnvironmentOf<QCoreApplication>;
