#include <gtest/gtest.h>

#include <stdexcept>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_ServerValue.h"
#include "model/MyHV_User_Private.h"
#include "model_fakes.h"
#include "platform/foundation/string_table.h"
#include "support/test_support.h"

using model_test::ScopedHook;
using pf::Json;

namespace {

TEST(ConversationDetails, PostIdIsNeverReset) {
    MyHV_Conversation_Details d;
    for (MyHV_Mode mode : model_test::allModes()) EXPECT_FALSE(d.getDictionary(mode).contains("postId"));
    d.setFromDictionary({{"postId", "p1"}, {"name", "Talk"}});
    EXPECT_EQ(d.postId(), "p1");
    d.setFromDictionary({{"name", "Other"}});
    EXPECT_EQ(d.postId(), "p1");
    d.setFromDictionary({{"postId", ""}});
    EXPECT_EQ(d.postId(), "p1");
    d.setFromDictionary({{"postId", "null"}});
    EXPECT_EQ(d.postId(), "p1");
    d.reset();
    EXPECT_EQ(d.postId(), "p1");
    EXPECT_EQ(d.name(), "");
    d.setFromDictionary({{"postId", "p2"}});
    EXPECT_EQ(d.postId(), "p2");
}

TEST(ConversationDetails, WithAdminDefaultsToEnabled) {
    struct Case {
        const char* name;
        Json dictionary;
        Json withAdmin;
        std::optional<std::string> user;
        bool admin;
    };
    const Case cases[] = {
        {"absent with_admin, the admin", {{"adminId", "a"}}, "ENABLED", "a", true},
        {"absent with_admin, another member", {{"adminId", "a"}}, "ENABLED", "b", false},
        {"absent with_admin, no user", {{"adminId", "a"}}, "ENABLED", std::nullopt, false},
        {"empty with_admin: everybody", {{"adminId", "a"}, {"with_admin", ""}}, "", "b", true},
        {"empty with_admin: even no user", {{"adminId", "a"}, {"with_admin", ""}}, "", std::nullopt, true},
        {"disabled: everybody", {{"adminId", "a"}, {"with_admin", "DISABLED"}}, "DISABLED", "z", true},
        {"enabled in small letters: everybody", {{"adminId", "a"}, {"with_admin", "enabled"}}, "enabled", "z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyHV_Conversation conversation;
        conversation.setFromDictionary({{"details", c.dictionary}});
        EXPECT_EQ(conversation.details()->with_admin(), c.withAdmin);
        EXPECT_EQ(conversation.isAdmin(c.user), c.admin);
    }
}

TEST(ConversationDetails, TypeIsTakenWhenPresentButIdsOnlyWhenNotEmpty) {
    MyHV_Conversation_Details d;
    d.setFromDictionary(
        {{"conversation_type", ""}, {"conversationId", "NULL"}, {"streamingId", ""}, {"timestamp_creation", 0}});
    EXPECT_EQ(d.conversation_type(), "");
    EXPECT_EQ(d.conversationId(), "");
    EXPECT_EQ(d.streamingId(), "");
    EXPECT_EQ(d.timestamp_creation(), 0);
    d.setFromDictionary({{"conversation_type", "null"}});
    EXPECT_EQ(d.conversation_type(), "null");
}

TEST(Conversation, LastMessageOnlyInTheStoreMode) {
    MyHV_Conversation c;
    c.setFromDictionary({{"details", {{"conversationId", "c1"}}}, {"last_message", {{"messageId", "m1"}}}});
    for (MyHV_Mode mode : model_test::allModes()) {
        Json d = c.getDictionary(mode);
        EXPECT_TRUE(d.contains("details"));
        EXPECT_TRUE(d.contains("counters"));
        EXPECT_TRUE(d.contains("users"));
        EXPECT_EQ(d.contains("last_message"), mode == MyHV_Mode::Database) << MyHV_ModeName(mode);
    }
    // A server dictionary never holds the summary, so filling from one leaves it alone.
    c.setFromDictionary({{"details", {{"conversationId", "c1"}}}, {"counters", {{"counter_messages", 4}}}});
    EXPECT_EQ(c.last_message()->messageId(), "m1");
}

TEST(Conversation, TraceLabelsKeepTheColon) {
    testing_support::LogCapture log;
    MyHV_Conversation c;
    c.setFromJson(c.getJson(MyHV_Mode::Database));
    for (const char* label :
         {"MyHV_Conversation:setFromDictionary:", "MyHV_Conversation:getDictionary:", "MyHV_Conversation:setFromJson:",
          "MyHV_Conversation:getJson:", "MyHV_Conversation_Details:setFromDictionary"}) {
        EXPECT_TRUE(log.contains(std::string("method:") + label)) << label;
    }
    EXPECT_FALSE(log.contains("MyHV_Conversation_Details:setFromDictionary:"));
}

TEST(ConversationCounters, SetSingleCounter) {
    MyHV_Conversation_Counters c;
    c.setSingleCounter("counter_messages", 3);
    c.setSingleCounter("counter_messages", 0);
    c.setSingleCounter("counter_messages", nullptr);
    c.setSingleCounter("counter_likes", 8);
    c.setSingleCounter("timestamp_update", 77);
    EXPECT_EQ(c.getDictionary(MyHV_Mode::Database), (Json{{"counter_messages", 3}, {"timestamp_update", 77}}));
}

std::shared_ptr<MyHV_Message> message(const std::string& id, const Json& ts, const std::string& type,
                                      const std::string& fileType = "") {
    auto m = std::make_shared<MyHV_Message>();
    m->setFromDictionary({{"details",
                           {{"messageId", id},
                            {"timestamp_creation", ts},
                            {"message_type", type},
                            {"text", "text of " + id},
                            {"senderId", "s"},
                            {"sender_fullname", "Sender"}}},
                          {"media", {{"file_type", fileType}}}});
    return m;
}

TEST(ConversationLastMessage, OnlyMovesForward) {
    MyHV_Conversation_LastMessage last;
    EXPECT_TRUE(last.setLastMessage(message("m1", 100, "MEDIA", "PDF")));
    EXPECT_EQ(last.file_type(), "PDF");
    EXPECT_FALSE(last.setLastMessage(message("m0", 99, "TEXT")));
    EXPECT_EQ(last.messageId(), "m1");
    EXPECT_TRUE(last.setLastMessage(message("m2", 100, "TEXT")));  // the same time replaces
    EXPECT_EQ(last.messageId(), "m2");
    EXPECT_EQ(last.text(), "text of m2");
    EXPECT_EQ(last.file_type(), "PDF");  // kept from the earlier media message
    EXPECT_TRUE(last.setLastMessage(message("m3", "200", "TEXT")));
    EXPECT_EQ(last.timestamp_creation(), "200");  // taken as it is
    EXPECT_FALSE(last.setLastMessage(message("m4", "150", "TEXT")));
    EXPECT_FALSE(last.setLastMessage(nullptr));
    EXPECT_EQ(last.messageId(), "m3");
}

TEST(ConversationLastMessage, PreviewTexts) {
    std::string ninetyNine(99, 'a');
    std::string oneFifty(150, 'b');
    // 99 units then a character outside the basic plane: cutting at 100 would split its surrogate pair.
    std::string splitPair = std::string(99, 'c') + "\xF0\x9F\x98\x80" + "tail";
    struct Case {
        const char* name;
        Json type;
        Json text;
        Json fileType;
        std::string expected;
        Json sender = nullptr;  // the sender's name
    };
    const Case cases[] = {
        {"short text", "TEXT", ninetyNine, "", ninetyNine},
        {"long text cut", "TEXT", oneFifty, "", std::string(100, 'b')},
        {"no split surrogate pair", "TEXT", splitPair, "", std::string(99, 'c')},
        {"text of the wrong kind", "TEXT", 42, "", ""},
        {"system text whole", "SYSTEM", oneFifty, "", oneFifty},
        // A notice is made from its kind and its sender; another text is its sender's own words.
        {"a notice about its sender", "SYSTEM", "Mallory Nero joined the conversation", "",
         "Mallory Nero joined the conversation", "Mallory Nero"},
        {"a notice about another", "SYSTEM", "Bruno Bianchi left the group", "",
         "Mallory Nero: Bruno Bianchi left the group", "Mallory Nero"},
        {"words of its sender", "SYSTEM", "The exam moved to room 4", "", "Mallory Nero: The exam moved to room 4",
         "Mallory Nero"},
        {"pdf", "MEDIA", "", "PDF", "strloc_myhv_Message_Media_Preview_Pdf"},
        {"ppt", "MEDIA", "", "PPT", "strloc_myhv_Message_Media_Preview_Ppt"},
        {"xls", "MEDIA", "", "XLS", "strloc_myhv_Message_Media_Preview_Xls"},
        {"audio", "MEDIA", "", "AUDIO", "strloc_myhv_Message_Media_Preview_Audio"},
        {"video", "MEDIA", "", "VIDEO", "strloc_myhv_Message_Media_Preview_Video"},
        {"image", "MEDIA", "", "IMAGE", "Picture"},
        {"other", "MEDIA", "", "OTHER", "strloc_myhv_Message_Media_Preview_Document"},
        {"no file type", "MEDIA", "", "", "strloc_myhv_Message_Media_Preview_Document"},
        {"fresh summary", "", "", "", "strloc_myhv_Message_No_Message"},
    };
    // The session's own table: a record reads its member's texts, never another table.
    auto services = std::make_shared<MyHV_RecordServices>();
    services->wireStrings(
        std::make_shared<pf::StringTable>(Json{{"strloc_myhv_Message_Media_Preview_Image", "Picture"},
                                               {"strloc_myhv_Message_System_Join", "%@ joined the conversation"},
                                               {"strloc_myhv_Message_System_Left", "%@ left the group"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyHV_Conversation_LastMessage last;
        last.setRecordServices(services);
        last.setMessage_type(c.type);
        last.setText(c.text);
        last.setFile_type(c.fileType);
        last.setSender_fullname(c.sender);
        EXPECT_EQ(last.getPreview(), c.expected);
    }
}

TEST(ConversationLastMessage, CreationDate) {
    pf::setNowSource([] { return pf::Date::fromMillis(1'700'000'000'000); });
    MyHV_Conversation_LastMessage last;
    for (const Json& ts : {Json(0), Json(-5), Json(nullptr), Json("x")}) {
        last.setTimestamp_creation(ts);
        EXPECT_FALSE(last.timestamp_creation_asDate());
        EXPECT_EQ(last.timestamp_creation_asString(), "");
    }
    last.setTimestamp_creation(1'700'000'000'999 - 120'000);
    ASSERT_TRUE(last.timestamp_creation_asDate());
    EXPECT_EQ(last.timestamp_creation_asDate()->millis, 1'699'999'880'000);
    EXPECT_EQ(last.timestamp_creation_asString().size(), 5u);  // "HH:mm"
    pf::setNowSource({});
}

struct FakeServices : MyHV_RecordInterfaces::UnreadMessagesCounter,
                      MyHV_RecordInterfaces::ConversationsManager,
                      MyHV_RecordInterfaces::UserLoggedManager,
                      MyHV_RecordInterfaces::MessagesStore {
    std::int64_t getUnreadMessages_Conversation(const std::string& id) override { return id == "c1" ? 4 : 0; }
    bool isToSynch(const std::string& id) override { return id == "c1"; }
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(const std::string&) override {
        return nullptr;
    }
    void enableNotificationForConversation(const std::string& id) override { calls.push_back("enable " + id); }
    void disableNotificationForConversation(const std::string& id) override { calls.push_back("disable " + id); }
    bool isAdmin() override { return false; }
    bool isSponsor() override { return false; }
    std::vector<std::shared_ptr<MyHV_Message>> getMessagesForConversation(const std::string& id,
                                                                          std::int64_t limit) override {
        calls.push_back("messages " + id + " " + std::to_string(limit));
        return {std::make_shared<MyHV_Message>()};
    }
    std::vector<std::string> calls;
};

TEST(Conversation, QuestionsToTheManagers) {
    MyHV_Conversation c;
    c.details()->setConversationId("c1");
    // A record nothing wired fails loudly, never answers "nothing found".
    EXPECT_THROW(c.getUnreadMessagesNum(), std::logic_error);
    model_test::wire(c);
    // Wired to a session that lacks the managers: just as loud.
    EXPECT_THROW(c.getUnreadMessagesNum(), std::logic_error);
    EXPECT_THROW(c.isToSynch(), std::logic_error);
    EXPECT_THROW(c.messages(), std::logic_error);
    EXPECT_THROW(c.enableNotification(), std::logic_error);

    auto services = std::make_shared<FakeServices>();
    ScopedHook<MyHV_RecordInterfaces::UnreadMessagesCounter> h1(services);
    ScopedHook<MyHV_RecordInterfaces::ConversationsManager> h2(services);
    ScopedHook<MyHV_RecordInterfaces::UserLoggedManager> h3(services);
    ScopedHook<MyHV_RecordInterfaces::MessagesStore> h4(services);
    EXPECT_EQ(c.getUnreadMessagesNum(), 4);
    EXPECT_TRUE(c.isToSynch());
    EXPECT_EQ(c.messages().size(), 1u);
    c.enableNotification();
    c.disableNotification();
    EXPECT_EQ(services->calls, (std::vector<std::string>{"messages c1 100", "enable c1", "disable c1"}));

    c.details()->setConversationId("c2");
    EXPECT_EQ(c.getUnreadMessagesNum(), 0);
    EXPECT_FALSE(c.isToSynch());
}

class ConversationPicture : public ::testing::Test {
protected:
    std::shared_ptr<model_test::FakeMediaManager> media = std::make_shared<model_test::FakeMediaManager>();
    ScopedHook<MyHV_RecordInterfaces::MediaManager> hook{media};
    model_test::EventRecorder events{"MyHV_EVENT_CONVERSATION_UPDATED_DETAILS_MEDIA"};
};

TEST_F(ConversationPicture, ThumbnailDownloadPostsTheConversationEvent) {
    media->add("conversation_details_c1");
    MyHV_Conversation_Details d;
    model_test::wire(d);
    d.setFromDictionary({{"conversationId", "c1"}, {"thumbnail_url", "https://x/t"}});
    std::shared_ptr<const MyHV_Picture> picture;
    d.getThumbnailWithCompletion([&](auto p, pf::OptError e) {
        picture = p;
        EXPECT_FALSE(e);
    });
    ASSERT_EQ(media->downloads.size(), 1u);
    EXPECT_TRUE(media->downloads[0].thumbnail);
    media->finish(model_test::gifBytes(4, 4));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 4);
    ASSERT_EQ(events.userInfos.size(), 1u);
    EXPECT_EQ(events.userInfos[0], (Json{{"MyHV_EVENT_USERINFO_CONVERSATION_ID", "c1"}}));
}

TEST_F(ConversationPicture, ImageUsesTheImageAddressAndTheData) {
    media->add("conversation_details_c1", model_test::gifBytes(8, 6));
    MyHV_Conversation_Details d;
    model_test::wire(d);
    d.setFromDictionary({{"conversationId", "c1"}, {"thumbnail_url", "https://x/t"}});
    pf::OptError error;
    d.getImageWithCompletion([&](auto, pf::OptError e) { error = e; });
    EXPECT_EQ(error, pf::Error::generic(0));  // no image_url
    d.setImage_url("https://x/i");
    std::shared_ptr<const MyHV_Picture> picture;
    d.getImageWithCompletion([&](auto p, pf::OptError e) { picture = p; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 8);
    EXPECT_TRUE(events.userInfos.empty());
}

}  // namespace

namespace {

using model_test::FakeUserLoggedManager;
using model_test::FakeUsersPublicManager;
using model_test::SignedIn;

class ConversationNameAndIcon : public ::testing::Test {
protected:
    SignedIn session{"me"};
    std::shared_ptr<FakeUsersPublicManager> users = std::make_shared<FakeUsersPublicManager>();
    ScopedHook<MyHV_RecordInterfaces::UsersPublicManager> usersHook{users};
    std::shared_ptr<model_test::FakeMediaManager> media = std::make_shared<model_test::FakeMediaManager>();
    ScopedHook<MyHV_RecordInterfaces::MediaManager> mediaHook{media};
    MyHV_Conversation conversation;

    ConversationNameAndIcon() { model_test::wire(conversation); }

    void make(const std::string& type, const std::vector<std::string>& memberIds) {
        Json members = Json::object();
        for (const auto& id : memberIds) members[id] = {{"userId", id}, {"status", "ACTIVE"}};
        conversation.setFromDictionary({{"details",
                                         {{"conversationId", "c1"},
                                          {"conversation_type", type},
                                          {"name", "Stored"},
                                          {"thumbnail_url", "https://x/ct"}}},
                                        {"users", members}});
    }
};

TEST_F(ConversationNameAndIcon, GroupNameComesAtOnce) {
    make("PRIVATE_GROUP", {"me", "you"});
    std::optional<std::string> name;
    EXPECT_EQ(conversation.getNameWithCompletion([&](auto n, pf::OptError e) {
        name = n;
        EXPECT_FALSE(e);
    }),
              "Stored");
    EXPECT_EQ(name, "Stored");
    EXPECT_TRUE(users->asked.empty());
}

TEST_F(ConversationNameAndIcon, OneToOneNameIsTheOtherMembersFullName) {
    users->add("you", "Yo", "Una");
    make("1_V_1", {"me", "you"});
    std::optional<std::string> name;
    EXPECT_EQ(conversation.getNameWithCompletion([&](auto n, pf::OptError) { name = n; }), "Stored");
    EXPECT_EQ(name, "Yo Una");
    EXPECT_EQ(users->asked, std::vector<std::string>{"you"});
}

TEST_F(ConversationNameAndIcon, OneToOneWithUnknownOrMissingMemberIsCode0) {
    for (const auto& ids : std::vector<std::vector<std::string>>{{"me", "ghost"}, {"me"}}) {
        make("1_V_1", ids);
        pf::OptError error;
        std::optional<std::string> name = "unset";
        conversation.getNameWithCompletion([&](auto n, pf::OptError e) {
            name = n;
            error = e;
        });
        EXPECT_FALSE(name);
        EXPECT_EQ(error, pf::Error::generic(0));
        pf::OptError iconError;
        conversation.getIconThumbnailWithCompletion([&](auto, pf::OptError e) { iconError = e; });
        EXPECT_EQ(iconError, pf::Error::generic(0));
    }
}

TEST_F(ConversationNameAndIcon, IconOfAOneToOneIsTheOtherMembersThumbnail) {
    users->add("you", "Yo", "Una");
    media->add("user_details_you", std::nullopt, model_test::gifBytes(5, 5));
    media->add("conversation_details_c1", std::nullopt, model_test::gifBytes(9, 9));
    make("1_V_1", {"you", "me"});
    std::shared_ptr<const MyHV_Picture> picture;
    conversation.getIconThumbnailWithCompletion([&](auto p, pf::OptError) { picture = p; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 5);

    make("PUBLIC_GROUP", {"you", "me"});
    conversation.getIconThumbnailWithCompletion([&](auto p, pf::OptError) { picture = p; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 9);
}

TEST(ConversationMembership, StatusAndNotifications) {
    MyHV_Conversation c;
    model_test::wire(c);
    c.details()->setConversationId("c1");
    EXPECT_THROW(c.status(), std::logic_error);  // no signed-in member manager wired

    auto logged = std::make_shared<FakeUserLoggedManager>();
    ScopedHook<MyHV_RecordInterfaces::UserLoggedManager> hook(logged);
    EXPECT_EQ(c.status(), "ARCHIVED");
    auto m = std::make_shared<MyHV_User_Private_Conversation>();
    m->setStatus("LEFT");
    m->setStatus_notifications("ENABLED");
    logged->memberships["c1"] = m;
    EXPECT_EQ(c.status(), "LEFT");
    EXPECT_EQ(c.status_notification(), "ENABLED");
    logged->memberships.clear();
    EXPECT_EQ(c.status_notification(), "DISABLED");
}

}  // namespace
