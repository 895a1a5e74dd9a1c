#pragma once
// A navigation for screen tests: writes down what the screens ask for, one line per request
// ("web page https://a.org A"), and passes each request on to the navigation it wraps, when given one.
// Main thread only.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_User_Public.h"
#include "screen_parts/MyScreenNavigation.h"

namespace testing_support {

class RecordingNavigation : public MyScreenNavigation {
public:
    explicit RecordingNavigation(std::shared_ptr<MyScreenNavigation> next = nullptr) : next_(std::move(next)) {}

    std::vector<std::string> requests;

    void openConversation(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) override {
        requests.push_back("conversation " +
                           (conversation && conversation->details() ? MyHV_Json::text(conversation->details()->conversationId())
                                                                    : std::string("(none)")));
        if (next_) next_->openConversation(from, conversation);
    }
    void openConversationSettings(ui::ViewController& from, const std::string& conversationId) override {
        requests.push_back("settings " + conversationId);
        if (next_) next_->openConversationSettings(from, conversationId);
    }
    void openConversationMedia(ui::ViewController& from, const std::string& conversationId) override {
        requests.push_back("media " + conversationId);
        if (next_) next_->openConversationMedia(from, conversationId);
    }
    void openLiveRoom(ui::ViewController& from, const std::string& conversationId) override {
        requests.push_back("live room " + conversationId);
        if (next_) next_->openLiveRoom(from, conversationId);
    }
    void openMemberProfile(ui::ViewController& from, std::shared_ptr<MyHV_User_Public> user, bool sendEnabled) override {
        requests.push_back("profile " +
                           (user && user->details() ? MyHV_Json::text(user->details()->userId()) : std::string("(none)")) +
                           (sendEnabled ? " with send" : ""));
        if (next_) next_->openMemberProfile(from, std::move(user), sendEnabled);
    }
    void openWebPage(ui::ViewController& from, const std::string& url, const std::string& title) override {
        requests.push_back("web page " + url + " " + title);
        if (next_) next_->openWebPage(from, url, title);
    }
    void pickMembers(ui::ViewController& from, MemberPick mode, std::vector<std::string> ids,
                     std::function<void(const std::vector<std::string>& ids)> picked) override {
        std::string line = mode == MemberPick::Group ? "members for a group" : "members to invite";
        for (const auto& id : ids) line += " " + id;
        requests.push_back(line);
        if (next_) next_->pickMembers(from, mode, std::move(ids), std::move(picked));
    }
    void pickMessageMedia(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                          std::function<void(std::shared_ptr<MyHV_Media> media)> picked) override {
        requests.push_back("message media " + mediaType + (withCamera ? " from the camera" : ""));
        if (next_) next_->pickMessageMedia(from, mediaType, withCamera, std::move(picked));
    }
    void openLateralMenu() override {
        requests.push_back("lateral menu");
        if (next_) next_->openLateralMenu();
    }
    void setSystemDialogShown(bool shown) override {
        requests.push_back(shown ? "system dialog shown" : "system dialog gone");
        if (next_) next_->setSystemDialogShown(shown);
    }

private:
    std::shared_ptr<MyScreenNavigation> next_;
};

}  // namespace testing_support
