#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fixtures/XServer.h"

namespace parlo::testing {

// Tests on a private X server (with a system tray) that the program starts once, before its first test, with
// the program's QApplication connected to it; both go after the last test, the application first.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override;
    static const fixtures::XServer& server();
    // Runs a command line against the server, failing the test when it fails.
    static void run(const std::string& command);
};

}  // namespace parlo::testing
