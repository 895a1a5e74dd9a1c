// A member's walk through the built app in a real X window (a private Xvfb), driven with native
// mouse and key events (XTest) and checked through the app's UI probe and the screen's pixels.
// The steps run in order in one app process; a failed step leaves its screenshot and the app's log
// in the failures folder and the next step starts a fresh app (same data, so the member stays signed in).
//
//   build/tests/real_window_tests                                   the whole walk
//   PENDRAKE_WALK_SHOTS=/tmp/shots build/tests/real_window_tests    and a screenshot of every step
//   PENDRAKE_WALK_APP=<program> build/tests/real_window_tests       another build of the app
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/json.h"
#include "real_window/walk_session.h"
#include "support/open_connections.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

namespace rw = real_window;

namespace {

const rw::Member kWalkAnna{"Anna Rossi", "anna.rossi@pendrake.demo", "anna-demo-1"};
const rw::Member kWalkBruno{"Bruno Bianchi", "bruno.bianchi@pendrake.demo", "bruno-demo-2"};
constexpr const char* kWalkText = "Hello from the real window";
constexpr const char* kWalkEngineText = "Engine hello from the real window";
constexpr const char* kWalkCity = "Bergamo";
constexpr const char* kWalkPictureName = "walk-picture.png";
// The test picture: its left half orange, its right half blue, so a screen shows it or does not.
constexpr QRgb kWalkOrange = 0xffff8c00;
constexpr QRgb kWalkBlue = 0xff0050dc;
// The app's green (bars and buttons).
constexpr QRgb kWalkAppGreen = 0xff74bd91;

std::unique_ptr<rw::WalkSession> g_walk;
std::string g_walkStartError;
// Step 4 measures, while the file picker is open, the share of the app's green in the regions of the
// "Add media" buttons below it; step 10 judges it.
std::vector<std::pair<std::string, double>> g_pickerShowThrough;
constexpr double kWalkShowThroughLimit = 0.05;

bool showsWalkPicture(const QImage& image) {
    return rw::pixelShare(image, [](QRgb p) { return rw::nearColour(p, kWalkOrange, 60); }) > 0.03 &&
           rw::pixelShare(image, [](QRgb p) { return rw::nearColour(p, kWalkBlue, 60); }) > 0.03;
}

// Something drawn: more than a sliver differs from the picture's first pixel.
bool showsAPicture(const QImage& image) {
    if (image.isNull()) return false;
    QRgb first = image.pixel(0, 0);
    return rw::pixelShare(image, [&](QRgb p) { return !rw::nearColour(p, first, 24); }) > 0.2;
}

// Text or lines on a light page.
bool showsDarkMarks(const QImage& image) {
    return rw::pixelShare(image, [](QRgb p) { return qGray(p) < 110; }) > 0.002;
}

// The number in a count label such as "(3)" or "♥ (3)".
int shownCount(const std::string& text) {
    auto open = text.find('(');
    return open == std::string::npos ? 0 : std::atoi(text.c_str() + open + 1);
}

bool isInside(const rw::ShownView& inner, const rw::ShownView& outer) {
    return outer.frame.contains(inner.frame);
}

rw::ViewMatch withTextLabel(const std::string& text) {
    return [text](const rw::ShownView& v) { return v.text == text || v.label == text; };
}

// The enabled match nearest the top (or the bottom) of the screen.
const rw::ShownView* topMost(const rw::Screen& s, const rw::ViewMatch& match, bool fromBottom = false) {
    const rw::ShownView* best = nullptr;
    for (const auto& v : s.views) {
        if (!v.clickable() || !match(v)) continue;
        if (!best || (fromBottom ? v.shown.y() > best->shown.y() : v.shown.y() < best->shown.y())) best = &v;
    }
    return best;
}

// A view with that identifier in the bottom-most (newest) message cell that matches.
const rw::ShownView* inNewestCell(const rw::Screen& s, const rw::ViewMatch& cell, const std::string& id) {
    const rw::ShownView* newest = topMost(s, cell, true);
    return newest ? s.find([&](const rw::ShownView& v) { return v.id == id && !v.hidden && isInside(v, *newest); })
                  : nullptr;
}

QRect newestThumbnail(const rw::Screen& s, const rw::ViewMatch& cell) {
    const rw::ShownView* thumbnail = inNewestCell(s, cell, "thumbnail");
    return thumbnail && thumbnail->enabled ? thumbnail->shown : QRect();  // not under a presented screen
}

QRect shownOf(const rw::Screen& s, const std::string& id) {
    const rw::ShownView* v = s.byId(id);
    return v && !v->hidden ? v->shown : QRect();
}

// A picture viewer in front: its picture and its Done button.
bool pictureViewerShown(const rw::Screen& s) {
    const rw::ShownView* close = s.byId("pictureClose");
    return close && close->clickable() && !shownOf(s, "picture").isEmpty();
}

// The live room from the conversation's header, once the hub has taken the member in (the own camera
// shows). The room asks the back end for a session and a token first.
::testing::AssertionResult openLiveRoom(rw::WalkSession& w) {
    if (auto r = w.open("the live video button", rw::withId("videoCallButton"), "MyLiveStreamingViewController",
                        rw::WalkSession::kSlowStepMs);
        !r)
        return r;
    return w.untilPixels(
        "the own camera's picture in the live room", [](const rw::Screen& s) { return shownOf(s, "my_stream_view"); },
        [](const QImage& image) { return rw::pixelShare(image, [](QRgb p) { return qGray(p) > 30; }) > 0.5; },
        rw::WalkSession::kSlowStepMs);
}

// A member's profile in front, with or without its "Send a message" row.
rw::ScreenCheck memberProfileOf(const std::string& name, bool withSendRow) {
    return [name, withSendRow](const rw::Screen& s) {
        const rw::ShownView* shown = s.byId("profileName");
        return s.top == "MyContactProfileViewController" && shown && shown->text == name &&
               (s.byText("Send a message") != nullptr) == withSendRow;
    };
}

// A conversation in front, its header naming the member or the group.
rw::ScreenCheck conversationNamed(const std::string& name) {
    return [name](const rw::Screen& s) {
        const rw::ShownView* up = s.byId("titleUp");
        const rw::ShownView* centred = s.byId("titleCentered");
        return s.top == "MyConversationChatViewController" &&
               ((up && !up->hidden && up->text == name) || (centred && !centred->hidden && centred->text == name));
    };
}

// The place of a view with that identifier (empty: the cell itself) inside the front-most cell of that
// class that holds a view with the text (a row found by what it shows).
rw::WalkSession::Place inCellShowing(const std::string& cellClass, const std::string& text, const std::string& id) {
    return [=](const rw::Screen& s) {
        for (const auto& cell : s.views) {
            if (cell.cls != cellClass || !cell.clickable()) continue;
            auto inside = [&](const rw::ShownView& v) { return !v.hidden && isInside(v, cell); };
            if (!s.find([&](const rw::ShownView& v) { return v.text == text && inside(v); })) continue;
            if (id.empty()) return cell.shown;
            const rw::ShownView* target = s.find([&](const rw::ShownView& v) { return v.id == id && inside(v); });
            return target && target->clickable() ? target->shown : QRect();
        }
        return QRect();
    };
}

void writeWalkPicture(const std::string& path) {
    QImage picture(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, x < picture.width() / 2 ? kWalkOrange : kWalkBlue);
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG")) << path;
}

class RealWindowWalk : public ::testing::Test {
public:
    // One X server and one app for the whole walk.
    static void SetUpTestSuite() {
        try {
            g_walk = std::make_unique<rw::WalkSession>();
        } catch (const std::exception& e) {
            g_walkStartError = e.what();
        }
    }
    static void TearDownTestSuite() { g_walk.reset(); }

protected:
    void SetUp() override { ASSERT_NE(g_walk, nullptr) << "the real window could not be set up: " << g_walkStartError; }

    void TearDown() override {
        if (!g_walk) return;
        std::string step = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_TRUE(g_walk->app().alive())
            << "the app died during " << step << " (" << g_walk->app().howItEnded() << ")";
        if (HasFailure())
            g_walk->stepFailed(step);
        else
            g_walk->shot(step);
    }

    rw::WalkSession& w() { return *g_walk; }

    ::testing::AssertionResult openEchoLab() {
        if (auto r = w().click("the Echo lab row", withTextLabel("Echo lab")); !r) return r;
        return w().until("the Echo lab conversation", [](const rw::Screen& s) {
            const rw::ShownView* title = s.byId("titleUp");
            return s.top == "MyConversationChatViewController" && title && title->text == "Echo lab";
        });
    }

    // Clicks the enabled match nearest the top (or bottom) of the screen.
    ::testing::AssertionResult clickTopMost(const std::string& what, const rw::ViewMatch& match,
                                            bool fromBottom = false) {
        return w().clickPlace(what, [&](const rw::Screen& s) {
            const rw::ShownView* v = topMost(s, match, fromBottom);
            return v ? v->shown : QRect();
        });
    }

    // The picture viewer in front, showing a picture (the walk's own one when `ownPicture`); then Done.
    ::testing::AssertionResult viewPictureAndClose(const std::string& shot, bool ownPicture, const std::string& below) {
        if (auto r = w().until("the picture viewer", pictureViewerShown); !r) return r;
        auto shown = w().untilPixels(
            ownPicture ? "the viewer to show the walk's picture" : "the viewer to show a picture",
            [](const rw::Screen& s) { return pictureViewerShown(s) ? shownOf(s, "picture") : QRect(); },
            ownPicture ? showsWalkPicture : showsAPicture);
        if (!shown) return shown;
        w().shot(shot);
        if (auto r = w().click("the viewer's Done", rw::withId("pictureClose")); !r) return r;
        return w().until(below + " after the viewer closed", rw::topIs(below));
    }

    // The app log's lines from the given one on.
    std::vector<std::string> appLogFrom(std::size_t first) {
        std::ifstream in(w().app().logPath());
        std::vector<std::string> lines;
        std::size_t n = 0;
        for (std::string line; std::getline(in, line); ++n)
            if (n >= first) lines.push_back(std::move(line));
        return lines;
    }
};

// 1. The login screen, the member's e-mail and password typed, Login: the tab bar.
TEST_F(RealWindowWalk, Step01_SignIn) {
    ASSERT_TRUE(w().until("the login screen", rw::topIs("MyLoginViewController"), rw::WalkSession::kSlowStepMs));
    w().shot("login");
    ASSERT_TRUE(w().signIn(kWalkAnna));
    for (int tab = 0; tab < 6; ++tab) {
        const rw::ShownView* button = w().last().byId("tab" + std::to_string(tab));
        EXPECT_TRUE(button && button->clickable()) << "tab " << tab << "\n" << w().last().describe();
    }
}

// 2. Every tab shows its first screen and its content.
TEST_F(RealWindowWalk, Step02_EveryTab) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    struct TabCase {
        int index;
        const char* root;
        const char* content;  // a row or text the tab shows
    };
    const TabCase tabs[] = {
        {0, "MyNewsViewController", "An unusual echo finding"},
        {1, "MySectionsViewController", "My posts"},
        {2, "MyChatsViewController", "Echo lab"},
        {3, "MyContactsViewController", "Edit profile"},
        {4, "MySponsorViewController", "Useful links"},
        {5, "ChatConversationsVC", "Bruno Bianchi"},
    };
    for (const auto& tab : tabs) {
        ASSERT_TRUE(w().openTab(tab.index, tab.root));
        auto content = withTextLabel(tab.content);
        EXPECT_TRUE(w().until(std::string("\"") + tab.content + "\" on tab " + std::to_string(tab.index),
                              [&](const rw::Screen& s) { return s.find(content) != nullptr; }));
        w().shot(std::string("tab-") + tab.root);
    }
}

// 3. The news feed's first post: liked, its picture and its PDF opened and closed.
TEST_F(RealWindowWalk, Step03_Post) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(0, "MyNewsViewController"));
    ASSERT_TRUE(w().until("a post in the feed",
                          [](const rw::Screen& s) { return topMost(s, rw::withId("labelTitle")) != nullptr; }));
    std::string title = topMost(w().last(), rw::withId("labelTitle"))->text;
    ASSERT_TRUE(clickTopMost("the first post's title", rw::withId("labelTitle")));
    ASSERT_TRUE(w().until("the post \"" + title + "\"", [&](const rw::Screen& s) {
        const rw::ShownView* t = s.byId("labelTitle");
        return s.top == "MyPostDetailsViewController" && t && t->text == title;
    }));

    const rw::ShownView* likes = w().last().byId("likesLabel");
    ASSERT_NE(likes, nullptr) << w().last().describe();
    const std::string likedCount = "(" + std::to_string(shownCount(likes->text) + 1) + ")";
    ASSERT_TRUE(w().click("the heart (like)", rw::withId("buttonLikeNo")));
    ASSERT_TRUE(w().until("the heart to show the like, and " + likedCount + " likes", [&](const rw::Screen& s) {
        const rw::ShownView* liked = s.byId("buttonLikeYes");
        const rw::ShownView* count = s.byId("likesLabel");
        return liked && liked->clickable() && !s.byId("buttonLikeNo") && count && count->text == likedCount;
    }));
    w().shot("post-liked");

    ASSERT_TRUE(clickTopMost("the post's first media (its picture)", rw::withId("buttonOpenMedia")));
    ASSERT_TRUE(viewPictureAndClose("post-picture", false, "MyPostDetailsViewController"));

    ASSERT_TRUE(clickTopMost("the post's last media (its PDF)", rw::withId("buttonOpenMedia"), true));
    ASSERT_TRUE(w().until("the PDF reader", rw::topIs("MyPdfReader")));
    ASSERT_TRUE(w().untilPixels(
        "the PDF's page to be drawn", [](const rw::Screen& s) { return shownOf(s, "pdfPage"); }, showsDarkMarks));
    w().shot("post-pdf");
    ASSERT_TRUE(w().open("the PDF reader's Done", rw::withId("pdfClose"), "MyPostDetailsViewController"));
    ASSERT_TRUE(w().back("MyNewsViewController"));
    // The feed keeps the like (a count once fell back after the database's answer).
    ASSERT_TRUE(w().until("the first post's " + likedCount + " likes in the feed", [&](const rw::Screen& s) {
        const rw::ShownView* count = topMost(s, rw::withId("likesLabel"));
        return count && count->text == likedCount && topMost(s, rw::withId("buttonLikeYes"));
    }));
}

// 4. Echo lab: a text sent, a picture sent through the file picker and the crop screen, and the
// picture message opened in the picture viewer. While the picker is open, what shows of the
// "Add media" screen below it is measured (10).
TEST_F(RealWindowWalk, Step04_ConversationTextAndPicture) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(openEchoLab());

    ASSERT_TRUE(w().typeInto("the message input", rw::withId("inputField"), kWalkText));
    ASSERT_TRUE(w().click("Send", rw::withId("sendButton")));
    ASSERT_TRUE(w().until("the sent text in the conversation", [](const rw::Screen& s) {
        const rw::ShownView* input = s.byId("inputField");
        return s.find(rw::both(rw::ofClass("MyMessage_Text_Out_TableViewCell"), rw::withLabel(kWalkText))) && input &&
               input->text.empty();
    }));
    w().shot("text-sent");

    writeWalkPicture(w().home() + "/Pictures/" + kWalkPictureName);
    auto ownPicture = rw::ofClass("MyMessage_MediaImage_Out_TableViewCell");
    std::size_t picturesBefore = w().last().all(ownPicture).size();
    ASSERT_TRUE(w().click("Attach", rw::withId("attachButton")));
    ASSERT_TRUE(w().click("Photo from library", rw::withId("alertAction:Photo from library")));
    QRect pickerSeen;
    ASSERT_TRUE(w().until("the file picker, fully shown", [&](const rw::Screen& s) {
        QRect now = s.top == "FileDialogViewController" ? shownOf(s, "filePicker") : QRect();
        bool still = !now.isEmpty() && now == pickerSeen && now == s.window;
        pickerSeen = now;
        return still;
    }));

    // 10, measured while the picker is open and judged in its own step below.
    g_pickerShowThrough.clear();
    for (const char* below : {"confirmButton", "rightButton"}) {
        QRect region = shownOf(w().last(), below);
        ASSERT_FALSE(region.isEmpty()) << "no \"Add media\" " << below << " below the picker\n"
                                       << w().last().describe();
        double green =
            rw::pixelShare(w().x().grab(region), [](QRgb p) { return rw::nearColour(p, kWalkAppGreen, 30); });
        g_pickerShowThrough.emplace_back(below, green);
        if (green >= kWalkShowThroughLimit) w().failureShot("Step10_FilePickerOpaque-see-through");
    }
    w().shot("file-picker");

    std::optional<QRect> file;
    ASSERT_TRUE(w().until(std::string("\"") + kWalkPictureName + "\" in the file picker's list",
                          [&](const rw::Screen&) {
                              for (const auto& node : w().app().widgets("filePicker"))
                                  if (node.name == kWalkPictureName && !node.offscreen && !node.frame.isEmpty())
                                      file = node.frame;
                              return file.has_value();
                          }))
        << "the picker starts in " << w().home() << "/Pictures";
    w().x().doubleClick(file->center().x(), file->center().y());
    ASSERT_TRUE(w().until("the crop screen", rw::topIs("CropViewController")));
    ASSERT_TRUE(w().click("the crop screen's Done", rw::withId("cropDone")));
    ASSERT_TRUE(w().until("\"Add media\" with the picture", [](const rw::Screen& s) {
        return s.top == "MyMediaPickerViewController" && !shownOf(s, "mediaPreview").isEmpty();
    }));
    w().shot("add-media");
    ASSERT_TRUE(w().click("Send (\"Add media\")", rw::withId("confirmButton")));
    ASSERT_TRUE(w().until("the conversation with one more own picture", [&](const rw::Screen& s) {
        return s.top == "MyConversationChatViewController" && s.all(ownPicture).size() == picturesBefore + 1;
    }));
    auto ownThumbnail = [&](const rw::Screen& s) { return newestThumbnail(s, ownPicture); };
    ASSERT_TRUE(w().untilPixels("the sent picture in the conversation", ownThumbnail, showsWalkPicture));
    ASSERT_TRUE(w().until("the picture message's sent mark", [&](const rw::Screen& s) {
        return inNewestCell(s, ownPicture, "sentFlag1") && !inNewestCell(s, ownPicture, "sentActivityIndicator");
    }));
    w().shot("picture-sent");

    ASSERT_TRUE(w().clickPlace("the sent picture", ownThumbnail));
    ASSERT_TRUE(viewPictureAndClose("own-picture-viewer", true, "MyConversationChatViewController"))
        << "clicking one's own picture message must open the picture viewer";
    ASSERT_TRUE(w().back("MyChatsViewController"));
}

// 5. The live room from the conversation's header, and back twice.
TEST_F(RealWindowWalk, Step05_LiveRoom) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(openEchoLab());
    ASSERT_TRUE(openLiveRoom(w()));
    w().shot("live-room");
    ASSERT_TRUE(w().back("MyConversationChatViewController"));
    // A double click on the settings' Back leaves that screen only: its second click would land on the
    // conversation's Back, which lies at the same place.
    ASSERT_TRUE(w().open("the group settings", rw::withId("settingsButton"), "MyChatSettingsViewController"));
    const rw::ShownView* settingsBack = w().last().byId("backButton");
    ASSERT_TRUE(settingsBack) << w().last().describe();
    w().x().doubleClick(settingsBack->shown.left() + 20, settingsBack->shown.center().y());
    ASSERT_TRUE(w().until("the conversation", rw::topIs("MyConversationChatViewController")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(w().until("the conversation still, after the double click", rw::topIs("MyConversationChatViewController")));
    ASSERT_TRUE(w().back("MyChatsViewController"));
}

// 6. A web page from the sponsor area's useful links, and back: the app stays up and list rows
// still open, in that list and in another tab.
TEST_F(RealWindowWalk, Step06_WebPageAndBack) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(4, "MySponsorViewController"));
    ASSERT_TRUE(w().open("Useful links", rw::withLabel("Useful links"), "MySponsorUtilsViewController"));
    ASSERT_TRUE(clickTopMost("the first link", rw::ofClass("AutoSingleLabelTableViewCell")));
    ASSERT_TRUE(w().until("the web page screen", rw::topIs("MyWebViewViewController")));
    // The page, or the engine's error page without a network: either draws text.
    ASSERT_TRUE(w().untilPixels(
        "the web page to be drawn", [](const rw::Screen& s) { return shownOf(s, "webViewNew"); }, showsDarkMarks,
        rw::WalkSession::kSlowStepMs));
    w().shot("web-page");
    // A crash came a moment after the page opened (when the live room had been opened before).
    ASSERT_TRUE(w().staysAlive(3000)) << "after the web page opened";
    ASSERT_TRUE(w().back("MySponsorUtilsViewController"));
    ASSERT_TRUE(w().back("MySponsorViewController"));

    ASSERT_TRUE(w().open("Useful links again (list rows must still open after a web page)",
                         rw::withLabel("Useful links"), "MySponsorUtilsViewController"));
    ASSERT_TRUE(w().back("MySponsorViewController"));
    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(openEchoLab()) << "a row of another tab after a web page was shown";
    ASSERT_TRUE(w().back("MyChatsViewController"));
    ASSERT_TRUE(w().staysAlive(1000));
}

// 7. The second engine's "Chat" tab: the conversation with Bruno, a text sent.
TEST_F(RealWindowWalk, Step07_EngineChat) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(5, "ChatConversationsVC"));
    ASSERT_TRUE(w().click("the conversation with Bruno",
                          rw::both(rw::ofClass("ChatConversationCell"), rw::withLabel("Bruno Bianchi"))));
    ASSERT_TRUE(w().until("the engine's conversation with Bruno", rw::topIs("ChatMessagesVC")));
    ASSERT_TRUE(w().typeInto("the engine's message field", rw::withId("messageTextField"), kWalkEngineText));
    ASSERT_TRUE(w().click("the engine's Send", rw::withId("sendButton")));
    ASSERT_TRUE(w().until("the sent text in the engine's conversation", [](const rw::Screen& s) {
        const rw::ShownView* field = s.byId("messageTextField");
        return s.find(rw::withLabel(std::string("mine: ") + kWalkEngineText)) && field && field->text.empty();
    }));
    w().shot("engine-text-sent");
    ASSERT_TRUE(w().back("ChatConversationsVC"));
}

// 8. The own profile: the city changed through its editor and saved; it shows, also when opened again.
TEST_F(RealWindowWalk, Step08_OwnProfile) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    ASSERT_TRUE(w().openTab(3, "MyContactsViewController"));
    ASSERT_TRUE(w().open("the own profile row", rw::withLabel("Edit profile"), "MyProfileViewController"));
    ASSERT_TRUE(w().open("the city row", rw::withLabelPrefix("City: "), "MyModifierStringOneLineViewController"));
    ASSERT_TRUE(w().typeInto("the city field", rw::withId("inputField"), kWalkCity));
    ASSERT_TRUE(w().click("the editor's Save", rw::withId("saveButton")));
    const std::string cityRow = std::string("City: ") + kWalkCity;
    ASSERT_TRUE(w().until("the profile with the new city", [&](const rw::Screen& s) {
        return s.top == "MyProfileViewController" && s.byLabel(cityRow);
    }));
    ASSERT_TRUE(w().click("the profile's Save", rw::withId("saveButton")));
    ASSERT_TRUE(w().open("the saved message's Ok", rw::withId("alertAction:Ok"), "MyProfileViewController"));
    w().shot("profile-saved");
    ASSERT_TRUE(w().back("MyContactsViewController"));
    ASSERT_TRUE(w().click("the own profile row again", rw::withLabel("Edit profile")));
    ASSERT_TRUE(w().until("the saved city in the profile opened again", [&](const rw::Screen& s) {
        return s.top == "MyProfileViewController" && s.byLabel(cityRow);
    }));
    ASSERT_TRUE(w().back("MyContactsViewController"));
}

// 9. Signed out (the login screen), signed in as Bruno: Anna's picture message opens the picture viewer.
TEST_F(RealWindowWalk, Step09_SignOutAndAnotherMembersPicture) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    const std::size_t logBefore = appLogFrom(0).size();
    ASSERT_TRUE(w().signOut());
    w().shot("signed-out");
    ASSERT_TRUE(w().signIn(kWalkBruno));
    // Nothing of Anna's (her listeners, reads, the chat engine's push instance) ran under Bruno's
    // credentials or after hers were dropped.
    ASSERT_TRUE(w().staysAlive(2000));
    for (const auto& line : appLogFrom(logBefore)) EXPECT_EQ(line.find("Permission denied"), std::string::npos) << line;
    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(openEchoLab());
    auto annasPicture =
        rw::both(rw::ofClass("MyMessage_MediaImage_In_TableViewCell"), rw::withLabelPrefix("Anna Rossi"));
    ASSERT_TRUE(w().clickPlace("Anna's picture (sent in step 4)",
                               [&](const rw::Screen& s) { return newestThumbnail(s, annasPicture); }));
    ASSERT_TRUE(viewPictureAndClose("others-picture-viewer", true, "MyConversationChatViewController"))
        << "clicking another member's picture message must open the picture viewer";
    ASSERT_TRUE(w().back("MyChatsViewController"));
}

// 10. The file picker (opened in step 4) is drawn opaque: none of the green bar and buttons of the
// "Add media" screen below it shows through.
TEST_F(RealWindowWalk, Step10_FilePickerIsOpaque) {
    ASSERT_FALSE(g_pickerShowThrough.empty()) << "step 4 did not get as far as the open file picker";
    for (const auto& [below, green] : g_pickerShowThrough)
        EXPECT_LT(green, kWalkShowThroughLimit)
            << "the file picker is see-through: " << int(green * 100) << " % of the \"Add media\" " << below
            << " region below it shows the app's green (screenshot Step10_FilePickerOpaque-see-through.png)";
}

// 11. Every route between the screen libraries that the steps above do not take, as a member takes it,
// each closed again with a double click on Back (only the screen in front goes): a post's discussion,
// a member's profile from a message in it and from that member's own conversation, the author's profile
// from the news feed, a profile from the member directory, the shared media from the live room, and
// the member pickers of the group settings and of a new group.
TEST_F(RealWindowWalk, Step11_EveryRoute) {
    ASSERT_TRUE(w().ready(kWalkAnna));
    const std::string post = "An unusual echo finding";
    ASSERT_TRUE(w().openTab(0, "MyNewsViewController"));
    ASSERT_TRUE(w().click("the post \"" + post + "\"", rw::both(rw::withId("labelTitle"), rw::withText(post))));
    ASSERT_TRUE(w().until("the post's details", rw::topIs("MyPostDetailsViewController")));
    ASSERT_TRUE(w().click("Discussion", rw::withId("conversationButton")));
    ASSERT_TRUE(w().until("the post's discussion", conversationNamed(post)));
    ASSERT_TRUE(w().click("Bruno's message in the discussion",
                          rw::both(rw::ofClass("MyMessage_Text_In_TableViewCell"), rw::withLabelPrefix("Bruno Bianchi"))));
    ASSERT_TRUE(w().click("the sheet's \"Profile of Bruno Bianchi\"", rw::withId("alertAction:Profile of Bruno Bianchi")));
    ASSERT_TRUE(w().until("Bruno's profile with its send row", memberProfileOf("Bruno Bianchi", true)));
    w().shot("route-profile-from-discussion");
    ASSERT_TRUE(w().click("Send a message", rw::withText("Send a message")));
    ASSERT_TRUE(w().until("the conversation with Bruno", conversationNamed("Bruno Bianchi")));
    ASSERT_TRUE(w().click("the conversation's header", rw::withId("profileButton")));
    ASSERT_TRUE(w().until("Bruno's profile without a send row", memberProfileOf("Bruno Bianchi", false)));
    ASSERT_TRUE(w().doubleBack("MyConversationChatViewController"));
    ASSERT_TRUE(w().until("the conversation with Bruno again", conversationNamed("Bruno Bianchi")));
    ASSERT_TRUE(w().back("MyContactProfileViewController"));
    ASSERT_TRUE(w().doubleBack("MyConversationChatViewController"));
    ASSERT_TRUE(w().until("the discussion again", conversationNamed(post)));
    ASSERT_TRUE(w().doubleBack("MyPostDetailsViewController"));
    ASSERT_TRUE(w().back("MyNewsViewController"));

    ASSERT_TRUE(w().clickPlace("Carla's picture on her post in the feed",
                               inCellShowing("MyPostPreviewProfileTableViewCell", "Carla Verdi", "profileImage")));
    ASSERT_TRUE(w().until("Carla's profile from the feed", memberProfileOf("Carla Verdi", true)));
    ASSERT_TRUE(w().doubleBack("MyNewsViewController"));

    ASSERT_TRUE(w().openTab(3, "MyContactsViewController"));
    ASSERT_TRUE(w().open("Find members", rw::withLabel("Find members"), "MyContactSearchViewController"));
    ASSERT_TRUE(w().click("Carla in the directory",
                          rw::both(rw::ofClass("MyContactProfileTableViewCell"), rw::withLabel("Carla Verdi"))));
    ASSERT_TRUE(w().until("Carla's profile from the directory", memberProfileOf("Carla Verdi", true)));
    ASSERT_TRUE(w().click("Send a message", rw::withText("Send a message")));
    ASSERT_TRUE(w().until("the conversation with Carla", conversationNamed("Carla Verdi")));
    w().shot("route-conversation-from-directory");
    ASSERT_TRUE(w().doubleBack("MyContactProfileViewController"));
    ASSERT_TRUE(w().doubleBack("MyContactSearchViewController"));
    ASSERT_TRUE(w().back("MyContactsViewController"));

    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(openEchoLab());
    ASSERT_TRUE(w().open("the live video button", rw::withId("videoCallButton"), "MyLiveStreamingViewController",
                         rw::WalkSession::kSlowStepMs));
    ASSERT_TRUE(w().open("the live room's Media", rw::withLabel("Media"), "MyChatMediaViewController"));
    w().shot("route-media-from-live-room");
    ASSERT_TRUE(w().doubleBack("MyLiveStreamingViewController"));
    ASSERT_TRUE(w().back("MyConversationChatViewController"));
    ASSERT_TRUE(w().open("the group settings", rw::withId("settingsButton"), "MyChatSettingsViewController"));
    ASSERT_TRUE(w().open("Invite people", rw::withLabel("Invite people"), "MyContactsInviteViewController"));
    ASSERT_TRUE(w().doubleBack("MyChatSettingsViewController"));
    ASSERT_TRUE(w().back("MyConversationChatViewController"));
    ASSERT_TRUE(w().back("MyChatsViewController"));
    ASSERT_TRUE(w().open("New group", rw::withId("createThreadButton"), "MyChatCreatorViewController"));
    ASSERT_TRUE(w().open("Add people", rw::withLabel("Add people"), "MyContactsInviteViewController"));
    ASSERT_TRUE(w().doubleBack("MyChatCreatorViewController"));
    ASSERT_TRUE(w().back("MyChatsViewController"));
}

// A walk with an app of its own beside the main one: a temp folder for what it needs, its session, and
// on a failure its screenshot and log.
class OwnAppWalk : public ::testing::Test {
protected:
    void makeFolder(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void startWalk(const std::map<std::string, std::string>& env, const std::string& subfolder) {
        try {
            session_ = std::make_unique<rw::WalkSession>(env, subfolder);
        } catch (const std::exception& e) {
            FAIL() << "the real window could not be set up: " << e.what();
        }
    }
    // The app ended (its screenshot and log kept when the test failed); the folder stays.
    void endWalk() {
        if (session_) {
            EXPECT_TRUE(session_->app().alive()) << "the app died (" << session_->app().howItEnded() << ")";
            if (HasFailure()) session_->stepFailed(::testing::UnitTest::GetInstance()->current_test_info()->name());
        }
        session_.reset();
    }
    void TearDown() override {
        endWalk();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    rw::WalkSession& w() { return *session_; }

    std::string folder_;
    std::unique_ptr<rw::WalkSession> session_;
};

// The lateral-menu layout, which a back end chooses with its "ARCHITECTURE_MODE" constant: a second app
// on demo data that says "LATERAL_MENU". The menu opens from each row's screen with its rows whole, each
// row puts its screen in front, and the settings row's sponsor area opens its useful links and comes back.
class RealWindowLateralMenu : public OwnAppWalk {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        ASSERT_NO_FATAL_FAILURE(makeFolder("pendrake-menu-walk"));
        const std::string& resources = folder_;
        const char* given = std::getenv("PENDRAKE_RESOURCES_DIR");
        fs::copy(given && *given ? given : PENDRAKE_WALK_RESOURCES, resources, fs::copy_options::recursive);
        const std::string treePath = resources + "/demo/tree.json";
        std::ifstream in(treePath);
        pf::Json tree = pf::Json::parse(in, nullptr, false);
        in.close();
        ASSERT_FALSE(tree.is_discarded()) << treePath;
        tree["tree"]["constants"]["ARCHITECTURE_MODE"]["details"]["value"] = "LATERAL_MENU";
        std::ofstream(treePath) << tree.dump(1);
        startWalk({{"PENDRAKE_RESOURCES_DIR", resources}}, "lateral-menu");
    }
};

// The menu in front with its five rows, none of them cut by the bar above or the screen's edge.
bool menuShownWhole(const rw::Screen& s) {
    auto rows = s.all(rw::ofClass("MyLateralMenuMainTableViewCell"));
    return s.top == "MyLateralMenuViewController" && s.animations == 0 && rows.size() == 5 &&
           std::all_of(rows.begin(), rows.end(), [](const rw::ShownView* row) {
               return row->clickable() && row->shown == row->frame;
           });
}

// The root's screen in front of the reveal container, the menu closed.
rw::ScreenCheck menuRowInFront(const std::string& rootClass) {
    return [rootClass](const rw::Screen& s) {
        return !s.stack.empty() && s.stack[0] == "RevealViewController" && s.top == rootClass && s.animations == 0;
    };
}

TEST_F(RealWindowLateralMenu, EveryRowAndBack) {
    // The first start, before any constant is stored, has the tab bar; the next one follows the constant.
    ASSERT_TRUE(w().until("the login screen", rw::topIs("MyLoginViewController"), rw::WalkSession::kSlowStepMs));
    ASSERT_TRUE(w().signIn(kWalkAnna));
    ASSERT_TRUE(w().restartApp());
    ASSERT_TRUE(w().until("the news behind the lateral menu (the saved login signs in)",
                          menuRowInFront("MyNewsViewController"), rw::WalkSession::kSlowStepMs));
    struct MenuRow {
        const char* title;
        const char* root;
    };
    const MenuRow rows[] = {{"Discussions", "MySectionsViewController"},
                            {"Chats", "MyChatsViewController"},
                            {"Members", "MyContactsViewController"},
                            {"Sponsor", "MySponsorViewController"},
                            {"News", "MyNewsViewController"}};
    for (const auto& row : rows) {
        ASSERT_TRUE(w().click("the menu button", rw::withLabel("Menu")));
        ASSERT_TRUE(w().until("the lateral menu with its five rows whole", menuShownWhole));
        w().shot(std::string("menu-before-") + row.title);
        ASSERT_TRUE(w().clickPlace(std::string("the menu row \"") + row.title + "\"",
                                   inCellShowing("MyLateralMenuMainTableViewCell", row.title, "")));
        ASSERT_TRUE(w().until(std::string(row.root) + " from the menu row " + row.title, menuRowInFront(row.root)));
        if (std::string(row.root) == "MySponsorViewController") {
            ASSERT_TRUE(w().open("Useful links", rw::withLabel("Useful links"), "MySponsorUtilsViewController"));
            ASSERT_TRUE(w().doubleBack("MySponsorViewController"));
            ASSERT_TRUE(w().until("the sponsor area in front, the menu closed", menuRowInFront(row.root)));
        }
    }
}

// A community served on this machine with a certificate made for "localhost" by its own members (no
// authority the system knows): the server's address typed into the login screen's Server field, the app
// started again on it, a sign-in refused with an alert that names the untrusted certificate, then the
// certificate given with the button beside the field (through the file picker), and the sign-in reaches
// the tabs. No environment variable names the server or its certificate.
class RealWindowServedCommunity : public OwnAppWalk {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(makeFolder("pendrake-served-walk"));
        certificate_ = tls_files::makeSelfSignedCertificate(folder_, "community", "DNS:localhost");
        ASSERT_FALSE(certificate_.certificate.empty());
        // The demo community, made by a first run of the app on the server's folder (as the README says).
        const char* resources = std::getenv("PENDRAKE_RESOURCES_DIR");
        std::string make =
            std::string(resources && *resources ? "PENDRAKE_RESOURCES_DIR='" + std::string(resources) + "' " : "") +
            "PENDRAKE_DATA_DIR='" + folder_ + "/server' QT_QPA_PLATFORM=offscreen '" + PENDRAKE_APP_PROGRAM +
            "' cli dump >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        std::string port = std::to_string(testing_support::freeLoopbackPort());
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"PENDRAKE_LOG", "off"}};
        if (resources && *resources) env["PENDRAKE_RESOURCES_DIR"] = resources;
        server_ = std::make_unique<rw::AppProcess>(
            PENDRAKE_BACKEND_PROGRAM,
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + port, "--tls-cert", certificate_.certificate,
                                     "--tls-key", certificate_.key, folder_ + "/server/backend"},
            std::move(env), folder_ + "/serve.log", "");
        server_->start();
        // The line to paste into the Server field: the address the certificate names (other lines, on
        // standard error, may come first).
        std::string line;
        for (int waited = 0; waited < 60000 && line.empty(); waited += 100) {
            std::ifstream log(folder_ + "/serve.log");
            for (std::string next; line.empty() && std::getline(log, next);)
                if (next.rfind("listening on ", 0) == 0) line = next;
            if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(line.find("(members: https://localhost:" + port + ")"), std::string::npos)
            << line << "\n"
            << server_->logTail();
        members_ = "https://localhost:" + port;
        port_ = std::stoi(port);
        // The hub's own listener, on loopback (the served port relays the members' hub connections to it).
        std::ifstream settings(folder_ + "/server/backend/settings.json");
        pf::Json kept = pf::Json::parse(settings, nullptr, false);
        if (kept.is_object() && kept.contains("video_hub")) hubPort_ = kept["video_hub"].value("port", 0);
        ASSERT_GT(hubPort_, 0) << "no video hub port in " << folder_ << "/server/backend/settings.json\n"
                               << server_->logTail();
        startWalk({}, "served-community");
    }

    void TearDown() override {
        endWalk();
        server_.reset();
        OwnAppWalk::TearDown();
    }

    // An alert whose text holds `part`, then its Ok.
    ::testing::AssertionResult alertSaying(const std::string& what, const std::string& part, int timeoutMs,
                                           const std::string& shot) {
        auto shown = w().until(
            what,
            [&](const rw::Screen& s) {
                return s.byId("alertAction:Ok") &&
                       s.find([&](const rw::ShownView& v) { return v.text.find(part) != std::string::npos; });
            },
            timeoutMs);
        if (!shown) return shown;
        w().shot(shot);
        return w().click(what + ": Ok", rw::withId("alertAction:Ok"));
    }

    ::testing::AssertionResult typeCredentialsAndLogin() {
        if (auto r = w().typeInto("the e-mail field", rw::withId("usernameField"), kWalkAnna.email); !r) return r;
        if (auto r = w().typeInto("the password field", rw::withId("passwordField"), kWalkAnna.password); !r) return r;
        return w().click("Login", rw::withId("loginButton"));
    }

    // The member received the certificate from the community and gives it with the Certificate button.
    ::testing::AssertionResult chooseCertificate(const std::string& keptFor, const std::string& shot) {
        std::filesystem::create_directories(w().home() + "/Documents");
        std::filesystem::copy_file(certificate_.certificate, w().home() + "/Documents/community.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        if (auto r = w().click("Certificate", rw::withId("serverCertificateButton")); !r) return r;
        if (auto r = w().until("the file picker", rw::topIs("FileDialogViewController")); !r) return r;
        std::optional<QRect> file;
        auto listed = w().until("\"community.pem\" in the file picker's list", [&](const rw::Screen&) {
            for (const auto& node : w().app().widgets("filePicker"))
                if (node.name == "community.pem" && !node.offscreen && !node.frame.isEmpty()) file = node.frame;
            return file.has_value();
        });
        if (!listed) return listed;
        w().x().doubleClick(file->center().x(), file->center().y());
        return alertSaying("the certificate kept for this device", "Kept for this device and trusted for " + keptFor,
                           rw::WalkSession::kStepMs, shot);
    }

    // The Server field showing exactly that text.
    ::testing::AssertionResult serverFieldShows(const std::string& what, const std::string& text) {
        return w().until(what, [&](const rw::Screen& s) {
            const rw::ShownView* field = s.byId("serverField");
            return s.top == "MyLoginViewController" && field && field->text == text;
        });
    }

    // What the data folder remembers for the next start: the server and the certificate kept for it.
    ::testing::AssertionResult remembersServerAndCertificate() {
        std::string folder = w().dataFolder();
        std::ifstream in(folder + "/UserDefaults.json");
        pf::Json defaults = pf::Json::parse(in, nullptr, false);
        std::string kept = folder + "/private/server-certificate.pem";
        if (defaults.is_discarded() || defaults.value("PENDRAKE_SERVER_URL", "") != members_ ||
            defaults.value("PENDRAKE_SERVER_CA", "") != kept || defaults.value("PENDRAKE_SERVER_CA_FOR", "") != members_)
            return ::testing::AssertionFailure() << "UserDefaults.json holds " << defaults.dump();
        if (!std::filesystem::exists(kept)) return ::testing::AssertionFailure() << kept << " is missing";
        return ::testing::AssertionSuccess();
    }

    // The chats tab shows the demo group's last message (not "No messages yet" nor an older one).
    ::testing::AssertionResult chatsShowLastMessages(const std::string& shot) {
        if (auto r = w().openTab(2, "MyChatsViewController"); !r) return r;
        auto shown = w().until("Echo lab's last message in the chats list", [](const rw::Screen& s) {
            return s.find([](const rw::ShownView& v) { return v.text == "Thanks, I will bring the strain cases."; }) &&
                   !s.find([](const rw::ShownView& v) { return v.text == "No messages yet"; });
        });
        if (shown) w().shot(shot);
        return shown;
    }

    std::string members_;
    int port_ = 0;
    int hubPort_ = 0;
    tls_files::CertificateFiles certificate_;
    std::unique_ptr<rw::AppProcess> server_;
};

// The most connections a process held to some ports in all while it was watched, looked at every 50 ms
// on a thread of its own (a connection held for less than that may go unseen).
class ConnectionWatch {
public:
    ConnectionWatch(pid_t pid, std::vector<int> ports)
        : watcher_([this, process = std::to_string(pid), ports = std::move(ports)] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  lock.unlock();
                  std::size_t now = 0;
                  for (int port : ports) now += testing_support::connectionsTo(port, process);
                  lock.lock();
                  most_ = std::max(most_, now);
                  stopped_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; });
              }
          }) {}
    ~ConnectionWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        watcher_.join();
    }
    std::size_t most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::size_t most_ = 0;
    std::thread watcher_;
};

TEST_F(RealWindowServedCommunity, TheServerFieldAndTheCertificateButtonSignIn) {
    ASSERT_TRUE(w().until("the login screen", rw::topIs("MyLoginViewController"), rw::WalkSession::kSlowStepMs));
    ASSERT_TRUE(w().typeInto("the Server field", rw::withId("serverField"), members_));
    // The first Login goes to the server just named, without a restart: within the promised 20 s, not
    // trusted, and which certificate.
    ASSERT_TRUE(typeCredentialsAndLogin());
    std::string fingerprint = tls_files::sha256Fingerprint(certificate_.certificate);
    ASSERT_FALSE(fingerprint.empty());
    ASSERT_TRUE(
        alertSaying("the alert naming the untrusted certificate", "is not trusted", 20000, "certificate-refused"));
    EXPECT_TRUE(w().last().find([&](const rw::ShownView& v) { return v.text.find(fingerprint) != std::string::npos; }))
        << "the alert names the refused certificate's fingerprint " << fingerprint << "\n"
        << w().last().describe();

    // The member received the certificate from the community and gives it here.
    std::filesystem::create_directories(w().home() + "/Documents");
    std::filesystem::copy_file(certificate_.certificate, w().home() + "/Documents/community.pem");
    ASSERT_TRUE(w().click("Certificate", rw::withId("serverCertificateButton")));
    ASSERT_TRUE(w().until("the file picker", rw::topIs("FileDialogViewController")));
    std::optional<QRect> file;
    ASSERT_TRUE(w().until("\"community.pem\" in the file picker's list", [&](const rw::Screen&) {
        for (const auto& node : w().app().widgets("filePicker"))
            if (node.name == "community.pem" && !node.offscreen && !node.frame.isEmpty()) file = node.frame;
        return file.has_value();
    }));
    w().x().doubleClick(file->center().x(), file->center().y());
    ASSERT_TRUE(alertSaying("the certificate kept for this device", "Kept for this device", rw::WalkSession::kStepMs,
                            "certificate-kept"));

    ASSERT_TRUE(w().click("Login", rw::withId("loginButton")));
    ASSERT_TRUE(w().until("the tab bar on the served community", rw::atTabRoot, rw::WalkSession::kSlowStepMs));
    w().shot("served-tabs");

    ASSERT_TRUE(w().restartApp());
    ASSERT_TRUE(w().until("the tab bar again on the remembered server (the saved login signs in)", rw::atTabRoot,
                          rw::WalkSession::kSlowStepMs));
}

// A new device, each order on a fresh data folder: the server typed and the certificate given (server
// first, or certificate first) are both remembered, the field keeps what was typed across the picker, the
// first Login signs in there, and the chats list shows the last messages after that sign-in and after a
// restart.
TEST_F(RealWindowServedCommunity, EitherOrderOnANewDeviceSignsInAtTheFirstLogin) {
    for (bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server, then certificate" : "certificate, then server");
        const std::string order = serverFirst ? "server-first" : "certificate-first";
        if (!serverFirst) {
            endWalk();
            startWalk({}, "served-community-" + order);
        }
        ASSERT_TRUE(w().until("the login screen", rw::topIs("MyLoginViewController"), rw::WalkSession::kSlowStepMs));
        if (serverFirst) {
            ASSERT_TRUE(w().typeInto("the Server field", rw::withId("serverField"), members_));
            ASSERT_TRUE(chooseCertificate(members_, order + "-certificate-kept"));
            ASSERT_TRUE(serverFieldShows("the typed server kept across the picker", members_));
        } else {
            ASSERT_TRUE(chooseCertificate("the server you name next", order + "-certificate-kept"));
            ASSERT_TRUE(w().typeInto("the Server field", rw::withId("serverField"), members_));
        }
        ASSERT_TRUE(typeCredentialsAndLogin());
        ASSERT_TRUE(w().until("the tab bar on the served community at the first Login", rw::atTabRoot,
                              rw::WalkSession::kSlowStepMs));
        EXPECT_TRUE(remembersServerAndCertificate());
        ASSERT_TRUE(chatsShowLastMessages(order + "-chats-first-sign-in"));

        ASSERT_TRUE(w().restartApp());
        ASSERT_TRUE(w().until("the tab bar again (the saved login signs in)", rw::atTabRoot,
                              rw::WalkSession::kSlowStepMs));
        ASSERT_TRUE(chatsShowLastMessages(order + "-chats-after-restart"));
    }
}

// The app's connections to the server (its served port and the hub's own), counted from its sockets:
// signed in and at rest, in each of the member's conversations, in the group's live room and after it,
// and with the news feed's post picture downloaded and shown. The database's listens and writes, the
// storage's downloads and the live room's requests share one connection over HTTP/2; in the live room the
// hub's is the second. Watched all along too, so a burst between the counts shows.
TEST_F(RealWindowServedCommunity, TheAppHoldsOneConnectionToTheServerAndTheHubsInTheLiveRoom) {
    constexpr std::size_t kOutsideTheRoom = 1, kMost = 2;
    ASSERT_TRUE(w().until("the login screen", rw::topIs("MyLoginViewController"), rw::WalkSession::kSlowStepMs));
    ASSERT_TRUE(w().typeInto("the Server field", rw::withId("serverField"), members_));
    ASSERT_TRUE(chooseCertificate(members_, "connections-certificate-kept"));
    ASSERT_TRUE(typeCredentialsAndLogin());
    ASSERT_TRUE(w().until("the tab bar on the served community", rw::atTabRoot, rw::WalkSession::kSlowStepMs));
    const std::string app = std::to_string(w().app().pid());
    ConnectionWatch watch(w().app().pid(), {port_, hubPort_});
    auto held = [&] {
        auto connections = testing_support::openConnectionsTo(port_, app);
        connections.merge(testing_support::openConnectionsTo(hubPort_, app));
        return connections;
    };
    std::vector<std::pair<std::string, std::size_t>> counted;
    auto count = [&](const std::string& state, std::size_t most) {
        counted.emplace_back(state, held().size());
        EXPECT_LE(counted.back().second, most) << state;
        EXPECT_GE(counted.back().second, 1u) << state << ": the app holds no connection to the server";
    };

    ASSERT_TRUE(chatsShowLastMessages("connections-at-rest"));
    count("at rest after sign-in", kOutsideTheRoom);
    // The member's group (its messages shown) and her conversation with Bruno in the chat engine's tab.
    struct Conversation {
        const char* name;
        int tab;
        const char* list;
        rw::ViewMatch row;
        rw::ScreenCheck shown;
    };
    const Conversation conversations[] = {
        {"Echo lab", 2, "MyChatsViewController", withTextLabel("Echo lab"),
         [](const rw::Screen& s) {
             return conversationNamed("Echo lab")(s) &&
                    s.find([](const rw::ShownView& v) { return v.cls.rfind("MyMessage_", 0) == 0; });
         }},
        {"the engine's conversation with Bruno", 5, "ChatConversationsVC",
         rw::both(rw::ofClass("ChatConversationCell"), rw::withLabel("Bruno Bianchi")), rw::topIs("ChatMessagesVC")},
    };
    for (const auto& c : conversations) {
        ASSERT_TRUE(w().openTab(c.tab, c.list));
        ASSERT_TRUE(w().click(std::string("the row of ") + c.name, c.row));
        ASSERT_TRUE(w().until(c.name, c.shown));
        count(std::string("in ") + c.name, kOutsideTheRoom);
        ASSERT_TRUE(w().back(c.list));
    }

    // The group's live room: the hub's connection beside the others while it is open, gone once it is left.
    ASSERT_TRUE(w().openTab(2, "MyChatsViewController"));
    ASSERT_TRUE(w().click("the row of Echo lab", withTextLabel("Echo lab")));
    ASSERT_TRUE(w().until("Echo lab", conversationNamed("Echo lab")));
    const auto beforeRoom = held();
    ASSERT_TRUE(openLiveRoom(w()));
    ASSERT_TRUE(w().until("a connection of the hub's, not held before the room", [&](const rw::Screen&) {
        auto now = held();
        return std::any_of(now.begin(), now.end(), [&](std::uint64_t c) { return !beforeRoom.count(c); });
    }));
    count("in the live room", kMost);
    ASSERT_TRUE(w().back("MyConversationChatViewController"));
    // Leaving closes the hub's connection (its close may take the server a moment to see through).
    ASSERT_TRUE(w().until(
        "the hub's connection closed after the live room",
        [&](const rw::Screen&) { return held().size() <= beforeRoom.size(); }, rw::WalkSession::kSlowStepMs));
    count("back in the group after the live room", kOutsideTheRoom);
    ASSERT_TRUE(w().back("MyChatsViewController"));

    ASSERT_TRUE(w().openTab(0, "MyNewsViewController"));
    ASSERT_TRUE(w().until("a post in the feed",
                          [](const rw::Screen& s) { return topMost(s, rw::withId("labelTitle")) != nullptr; }));
    auto firstOf = [](const std::string& id, bool fromBottom = false) {
        return [id, fromBottom](const rw::Screen& s) {
            const rw::ShownView* v = topMost(s, rw::withId(id), fromBottom);
            return v ? v->shown : QRect();
        };
    };
    ASSERT_TRUE(w().clickPlace("the first post's title", firstOf("labelTitle")));
    ASSERT_TRUE(w().until("the post", rw::topIs("MyPostDetailsViewController")));
    ASSERT_TRUE(w().clickPlace("the post's first media (its picture)", firstOf("buttonOpenMedia")));
    ASSERT_TRUE(w().until("the picture viewer", pictureViewerShown));
    ASSERT_TRUE(w().untilPixels(
        "the viewer to show the downloaded picture",
        [](const rw::Screen& s) { return pictureViewerShown(s) ? shownOf(s, "picture") : QRect(); }, showsAPicture));
    count("with the post's picture downloaded and shown", kOutsideTheRoom);
    ASSERT_TRUE(w().click("the viewer's Done", rw::withId("pictureClose")));
    ASSERT_TRUE(w().until("the post after the viewer closed", rw::topIs("MyPostDetailsViewController")));
    count("back on the post", kOutsideTheRoom);

    for (const auto& [state, n] : counted) std::printf("connections to the server %s: %zu\n", state.c_str(), n);
    std::printf("most connections to the server seen while watched: %zu\n", watch.most());
    EXPECT_LE(watch.most(), kMost);
}

}  // namespace
