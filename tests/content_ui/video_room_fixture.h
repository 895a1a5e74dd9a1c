#pragma once
// Anna signed in on the demo back end with a plain screen at the root of the window's navigation
// controller, and other members joining video sessions as in-process clients of the back end's hub,
// each publishing the synthetic camera (a colour of their own).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/member_fixture.h"
#include "platform/video/video_capture.h"
#include "video/video_test_support.h"

namespace content_testing {

class VideoRoomFixture : public app_testing::MemberFixture {
protected:
    void SetUp() override {
        pf::video::setForceSyntheticCapture(true);
        MemberFixture::SetUp();
        signIn();
        home = show(std::make_shared<ui::ViewController>());
    }
    void TearDown() override {
        others.clear();
        MemberFixture::TearDown();
    }
    pf::video::HubConfig hub() {
        return {server->services().videoHub().address(), server->services().videoHub().serviceKey(), ""};
    }
    // Another member joins the session with that token and publishes.
    video_test::Member& joinWith(const std::string& sessionId, const std::string& token, const std::string& uid) {
        others.push_back(std::make_unique<video_test::Member>(hub(), sessionId, uid));
        auto& member = *others.back();
        EXPECT_TRUE(member.join(token));
        EXPECT_TRUE(member.publish());
        return member;
    }
    // The frame view shown in the box, once it has drawn a picture; nothing when none comes.
    pf::video::VideoFrameView* shownIn(ui::View& box) {
        pf::video::VideoFrameView* view = nullptr;
        driver.runUntil(
            [&] {
                view = box.subviews().empty() ? nullptr
                                              : dynamic_cast<pf::video::VideoFrameView*>(box.subviews().front().get());
                return view && view->lastFrame().has_value();
            },
            pf::Millis(10000));
        return view && view->lastFrame() ? view : nullptr;
    }

    std::shared_ptr<ui::ViewController> home;
    std::vector<std::unique_ptr<video_test::Member>> others;
};

}  // namespace content_testing
