#pragma once
// Qt's application must exist before fonts are measured.
#include <gtest/gtest.h>

#include <QString>

#include "platform/ui/application.h"

namespace text_testing {

class TextTest : public ::testing::Test {
protected:
    void SetUp() override { ui::Application::shared(); }
};

}  // namespace text_testing
