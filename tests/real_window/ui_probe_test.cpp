// The UI probe in this process (headless): nothing without its variable; with it, an owner-only
// socket that answers what the key window shows, a password as marks only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QApplication>
#include <QLocalServer>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "platform/ui/ui_probe.h"
#include "platform/ui/view_controller.h"
#include "real_window/app_process.h"
#include "support/test_support.h"

namespace {

// A member's megabyte, its 4,096th byte inside a character.
std::string longText() {
    std::string text = "a";
    for (int i = 0; i < 500'000; ++i) text += "\u00e9";
    return text;
}

class ProbedScreen : public ui::ViewController {
public:
    void viewDidLoad() override {
        setTitle("Probed");
        auto label = std::make_shared<ui::Label>(ui::Rect(10, 100, 200, 30), "Shown text");
        label->setAccessibilityIdentifier("probedLabel");
        view()->addSubview(label);
        auto password = std::make_shared<ui::TextField>(ui::Rect(10, 150, 200, 30));
        password->setAccessibilityIdentifier("probedPassword");
        password->setSecureTextEntry(true);
        password->setText("s3cret-pw");
        view()->addSubview(password);
        auto row = std::make_shared<ui::Label>(ui::Rect(10, 200, 200, 30), longText());
        row->setAccessibilityIdentifier("probedRow");
        row->setAccessibilityLabel("Mallory: " + longText());
        view()->addSubview(row);
    }
};

// Asks on a thread of its own while this (the main) thread runs the app's events.
std::optional<pf::Json> askWhileRunning(ui::TestDriver& driver, const std::string& path, const std::string& command) {
    std::optional<pf::Json> answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
        answer = real_window::askProbe(path, command, 5000);
        done = true;
    });
    driver.runUntil([&] { return done.load(); }, pf::Millis(6000));
    client.join();
    return answer;
}

const pf::Json* probedView(const pf::Json& answer, const std::string& id) {
    for (const auto& v : answer["views"])
        if (v.value("id", "") == id) return &v;
    return nullptr;
}

// Runs first: the probe starts once per process.
TEST(UiProbe, WithoutItsVariableStartsNothing) {
    ::unsetenv("PENDRAKE_UI_PROBE");
    ui::Application::shared();
    ui::startUiProbeFromEnvironment();
    EXPECT_TRUE(QApplication::instance()->findChildren<QLocalServer*>().isEmpty());
}

TEST(UiProbe, AnswersWhatTheWindowShowsOnAnOwnerOnlySocket) {
    testing_support::TempDir dir;
    const std::string path = dir.file("probe.sock");
    ::setenv("PENDRAKE_UI_PROBE", path.c_str(), 1);
    ui::TestDriver driver;
    driver.showWindow(std::make_shared<ProbedScreen>());
    ui::startUiProbeFromEnvironment();
    ::unsetenv("PENDRAKE_UI_PROBE");

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u) << "the socket is the user's only";

    auto answer = askWhileRunning(driver, path, "views");
    ASSERT_TRUE(answer && answer->value("ok", false)) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ((*answer)["top"]["title"], "Probed");
    const pf::Json* label = probedView(*answer, "probedLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ((*label)["text"], "Shown text");
    const pf::Json& window = (*answer)["window"];  // frames are on the screen, the window's origin added
    EXPECT_EQ((*label)["frame"], pf::Json::array({window[0].get<int>() + 10, window[1].get<int>() + 100, 200, 30}));
    EXPECT_EQ((*label)["hidden"], false);
    const pf::Json* password = probedView(*answer, "probedPassword");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ((*password)["text"], "*********");
    EXPECT_EQ(answer->dump().find("s3cret-pw"), std::string::npos);
    auto widgets = askWhileRunning(driver, path, "widgets probedPassword");
    ASSERT_TRUE(widgets && widgets->value("ok", false));
    EXPECT_EQ(widgets->dump().find("s3cret-pw"), std::string::npos) << widgets->dump();

    // A long text goes out as its start, whole characters only, and its length: not escaped whole at each look.
    const pf::Json* row = probedView(*answer, "probedRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["text"], longText().substr(0, 4095));
    EXPECT_EQ((*row)["textLength"], longText().size());
    EXPECT_EQ((*row)["label"].get<std::string>().rfind("Mallory: a\u00e9", 0), 0u);
    EXPECT_LE((*row)["label"].get<std::string>().size(), 4096u);
    EXPECT_EQ((*label)["textLength"], 10);
    EXPECT_LT(answer->dump().size(), 64u * 1024) << "the answer holds the starts of texts only";
    auto rowWidgets = askWhileRunning(driver, path, "widgets probedRow");
    ASSERT_TRUE(rowWidgets && rowWidgets->value("ok", false));
    EXPECT_LT(rowWidgets->dump().size(), 64u * 1024);

    auto unknown = askWhileRunning(driver, path, "click probedLabel");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->value("ok", true)) << "the probe only reads";
}

}  // namespace
