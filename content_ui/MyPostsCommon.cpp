#include "content_ui/MyPostsCommon.h"

#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/MyScreenNavigation.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/table_view.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

namespace content_ui {

StoreReads::StoreReads() : queue_(pf::makeSerialQueue("screen store reads")) {}

bool StoreReads::waiting() const {
    std::lock_guard lock(latest_->mutex);
    return !latest_->byKey.empty();
}

void StoreReads::answered(const std::string& key, std::uint64_t ticket) {
    std::lock_guard lock(latest_->mutex);
    if (auto at = latest_->byKey.find(key); at != latest_->byKey.end() && at->second == ticket) latest_->byKey.erase(at);
}

std::shared_ptr<MyHV_Posts_Manager> postsManager() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data->postsManager()) : nullptr;
}

std::shared_ptr<MyHV_Sections_Manager> sectionsManager() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Sections_Manager>(data->sectionsManager()) : nullptr;
}

std::shared_ptr<MyHV_UnreadMessagesCounter_Manager> unreadManager() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager()) : nullptr;
}

std::shared_ptr<MyHV_Conversations_Manager> conversationsManager() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
}

std::shared_ptr<MyHV_Constants_Manager> constantsManager() {
    auto data = MyPendrake::dataManager();
    return data ? data->constantsManager() : nullptr;
}

std::shared_ptr<MyHV_User_Logged_Manager> userLoggedManager() {
    auto data = MyPendrake::dataManager();
    return data ? data->userLoggedManager() : nullptr;
}

std::string loggedUserId() {
    auto data = MyPendrake::dataManager();
    auto id = data ? data->getUserLoggedId() : std::nullopt;
    return id.value_or("");
}

std::string constantValue(const std::string& name) {
    auto constants = constantsManager();
    return constants ? constants->getConstantValue(name).value_or("") : "";
}

namespace {

// Empty or "null", looked at in place: a title or message may be a megabyte, and the feed asks for each of a
// post's rows (it was copied and lower-cased at every ask).
bool postTextEmptyOrNull(const std::string& text) { return text.size() <= 4 && MyUtils::isStringEmptyOrNull(text); }

}  // namespace

std::vector<PostRow> postRowsInFeed(const MyHV_Post& post) {
    std::vector<PostRow> rows{PostRow::Profile};
    if (const auto& main = post.main()) {
        if (!postTextEmptyOrNull(MyHV_Json::text(main->title()))) rows.push_back(PostRow::Title);
        if (!postTextEmptyOrNull(MyHV_Json::text(main->message()))) rows.push_back(PostRow::Message);
        if (main->medias() && !main->medias()->elements().empty()) rows.push_back(PostRow::Media);
    }
    rows.push_back(PostRow::Footer);
    return rows;
}

double feedRowHeight(PostRow row, FeedKind kind) {
    switch (row) {
        case PostRow::Profile:
            return 60;
        case PostRow::Media:
            return 160;
        case PostRow::Footer:
            return kind == FeedKind::News ? 40 : 30;
        default:
            return ui::TableView::automaticDimension;
    }
}

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(text[i]));
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string previewText(const std::string& message) {
    constexpr std::size_t kLimit = 200;
    // Only as far as the limit: a message may be a megabyte, previewed at every fill of its row.
    std::size_t units = 0, i = 0;
    while (i < message.size()) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(message[i]));
        std::size_t width = n == 4 ? 2 : 1;
        // A character beyond the limit, or a pair that would be split by it, is left out whole.
        if (units + width > kLimit) return message.substr(0, i) + "...";
        units += width;
        i += n;
    }
    return message;
}

std::string sponsorNewsTitle(const std::string& environment) {
    return environment == "demo" ? "Sponsor News" : ui::Localized("strlocSponsor_News");
}

void alertConnectionError() {
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
}

void openPostConversation(ui::ViewController& from, const std::string& conversationId, std::function<void()> ended) {
    auto conversations = conversationsManager();
    if (!conversations || conversationId.empty()) {
        if (ended) ended();
        return;
    }
    std::weak_ptr<ui::ViewController> weak = from.weak_from_this();
    auto push = [weak, ended](std::shared_ptr<MyHV_Conversation> conversation) {
        pf::mainQueue().async([weak, conversation, ended] {
            auto self = weak.lock();
            if (!self) return;
            if (!conversation) {
                alertConnectionError();
            } else if (auto navigation = screenNavigation()) {
                navigation->openConversation(*self, conversation);
            }
            if (ended) ended();
        });
    };
    conversations->getConversation(conversationId, [push](auto conversation, pf::OptError) { push(conversation); });
}

std::optional<ui::Image> pictureOrFilled(const std::string& name, unsigned rgb) {
    if (auto named = ui::Image::named(name)) return named;
    return ui::Image::filled(ui::Size{24, 24}, ui::Color::rgb(rgb));
}

}  // namespace content_ui
