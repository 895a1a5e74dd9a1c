#pragma once
// The shell's navigation: each request opens the screen of the library that has it (the chat, content and
// people screens), and the lateral menu and the window's tint are the shell's own. Main thread only.
#include "screen_parts/MyScreenNavigation.h"

class MyShellNavigation : public MyScreenNavigation {
public:
    void openConversation(ui::ViewController& from, const std::shared_ptr<MyHV_Conversation>& conversation) override;
    void openConversationSettings(ui::ViewController& from, const std::string& conversationId) override;
    void openConversationMedia(ui::ViewController& from, const std::string& conversationId) override;
    void openLiveRoom(ui::ViewController& from, const std::string& conversationId) override;
    void openMemberProfile(ui::ViewController& from, std::shared_ptr<MyHV_User_Public> user, bool sendEnabled) override;
    void openWebPage(ui::ViewController& from, const std::string& url, const std::string& title) override;
    void pickMembers(ui::ViewController& from, MemberPick mode, std::vector<std::string> ids,
                     std::function<void(const std::vector<std::string>& ids)> picked) override;
    void pickMessageMedia(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                          std::function<void(std::shared_ptr<MyHV_Media> media)> picked) override;
    void openLateralMenu() override;
    void setSystemDialogShown(bool shown) override;
};
