#pragma once
// The Qt application object the Qt-backed stand-ins need, made once for the test program.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

class QtAppEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "kestrel-platform-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QCoreApplication> app_;
};
