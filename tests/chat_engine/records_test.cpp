/*
 * Checks the chat's plain value types and helpers: settings, tree paths, messages, conversations,
 * picture addresses and member strings. Each test builds its input in place, passes it to a reader
 * or formatter and compares the result, with no server or run loop involved. The tests share no
 * state, so they can run in any order. Only the settings test touches the disk, through a
 * temporary folder, and only the validation test looks at the log.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "chat_engine/chat_info.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "support/test_support.h"

namespace {

using chat::ChatMessage;

TEST(ChatInfoTest, DefaultsAndOverrides) {
    chat::ChatInfo d;
    EXPECT_EQ(d.tenant, "chat");
    EXPECT_TRUE(d.groupsMode);
    EXPECT_EQ(d.tabBarIndex, 0);
    EXPECT_EQ(d.archiveConversationURI, "/api/%@/conversations/%@");
    EXPECT_EQ(d.archiveAndCloseSupportConversationURI, "/supportapi/%@/groups/%@");
    EXPECT_EQ(d.deleteProfilePhotoURI, "");

    // Only the tenant given: every other key keeps its default.
    auto onlyTenant = chat::ChatInfo::fromDictionary({{"tenant", "acme"}});
    EXPECT_EQ(onlyTenant.tenant, "acme");
    EXPECT_TRUE(onlyTenant.groupsMode);
    EXPECT_EQ(onlyTenant.archiveConversationURI, d.archiveConversationURI);

    // Values of the wrong type leave the default in place.
    auto wrong = chat::ChatInfo::fromDictionary(
        {{"groups-mode", "no"}, {"conversations-tabbar-index", 2}, {"base-url", 5}, {"delete-profile-photo-uri", "/x"}});
    // Keys are judged one by one. The string "no" is not a boolean and 5 is not a string, so those
    // two fall back, while the valid index and photo address beside them are still taken.
    EXPECT_TRUE(wrong.groupsMode);
    EXPECT_EQ(wrong.tabBarIndex, 2);
    EXPECT_EQ(wrong.baseURL, "");
    EXPECT_EQ(wrong.deleteProfilePhotoURI, "/x");

    // A missing file and one that does not parse both end in the defaults, so a caller gets a
    // usable ChatInfo either way.
    testing_support::TempDir dir;
    EXPECT_EQ(chat::ChatInfo::fromFile(dir.file("missing.json")).tenant, "chat");
    // The unnamed stream is destroyed at the end of this statement, which closes the file, so the
    // text is on disk before fromFile opens it.
    std::ofstream(dir.file("bad.json")) << "{not json";
    EXPECT_EQ(chat::ChatInfo::fromFile(dir.file("bad.json")).tenant, "chat");
    std::ofstream(dir.file("ok.json")) << R"({"groups-mode": false, "base-url": "https://f.example"})";
    auto fromFile = chat::ChatInfo::fromFile(dir.file("ok.json"));
    EXPECT_FALSE(fromFile.groupsMode);
    EXPECT_EQ(fromFile.baseURL, "https://f.example");

    // forAppId does not start from the same defaults as ChatInfo{}: groups are off and the archive
    // address is empty, where d has groups on and a filled-in address.
    auto app = chat::ChatInfo::forAppId("acme");
    EXPECT_EQ(app.tenant, "acme");
    EXPECT_FALSE(app.groupsMode);
    EXPECT_EQ(app.baseURL, "");
    EXPECT_EQ(app.archiveConversationURI, "");
    EXPECT_EQ(app.tabBarIndex, 0);
}

// A status that is absent, not a number or below 100 reads as 100. Higher values pass unchanged,
// even ones between the round steps: 50 gives 100, but 250 stays 250.
TEST(ChatRecordsTest, StatusReadFromTree) {
    struct Case {
        pf::Json value;
        int expected;
    } cases[] = {
        {{{"status", 0}}, 100},   {{{"status", 50}}, 100},  {{{"status", 100}}, 100}, {pf::Json::object(), 100},
        {{{"status", "x"}}, 100}, {{{"status", -100}}, 100}, {{{"status", 200}}, 200}, {{{"status", 250}}, 250},
        {{{"status", 300}}, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::statusFromTreeValue(c.value), c.expected) << c.value.dump();
}

TEST(ChatRecordsTest, PathsAndSanitizing) {
    chat::ChatPaths p{"chat"};
    // The first two paths have no leading slash and the ones after them do. The comparison is by
    // exact string, so code that joins or compares these paths has to allow for both forms.
    EXPECT_EQ(p.conversationPath("u", "c"), "apps/chat/users/u/conversations/c");
    EXPECT_EQ(p.conversationMessagesPath("me", "c"), "apps/chat/users/me/messages/c");
    EXPECT_EQ(p.conversationsPath("u"), "/apps/chat/users/u/conversations");
    EXPECT_EQ(p.archivedConversationsPath("u"), "/apps/chat/users/u/archived_conversations");
    EXPECT_EQ(p.mainGroupsPath(), "/apps/chat/groups");
    EXPECT_EQ(p.groupsPath("me"), "/apps/chat/users/me/groups");
    EXPECT_EQ(p.contactPath("u"), "/apps/chat/contacts/u");
    EXPECT_EQ(p.userPath("u"), "/apps/chat/users/u");
    // The characters . # $ [ ] and - each become an underscore, but the slash stays, so the result
    // can still span more than one tree level.
    EXPECT_EQ(chat::sanitizedNode("a.b#c$d[e]f-g/h"), "a_b_c_d_e_f_g/h");

    // A name that is empty, is "." or "..", or holds a slash or control character is refused
    // outright, not cleaned up. Dots and dashes inside a name are fine, as "alice.b-1" shows.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a\nb", "a\x01"}) {
        EXPECT_FALSE(chat::safeFileComponent(bad)) << bad;
    }
    EXPECT_EQ(chat::safeFileComponent("alice.b-1"), "alice.b-1");
}

TEST(ChatRecordsTest, MessageFromTree) {
    auto m = ChatMessage::fromTree("m1", {{"type", "image"},
                                          {"text", "  "},
                                          {"sender", "a"},
                                          {"timestamp", 1500},
                                          {"metadata", {{"src", "http://x/p"}, {"width", 640}, {"height", 480}}},
                                          {"attributes", {{"subtype", "info/joined"}}}});
    EXPECT_EQ(m.messageId, "m1");
    // The value has no channel_type, and a message without one counts as direct.
    EXPECT_TRUE(m.isDirect());
    EXPECT_EQ(m.mtype, "info");  // attributes' subtype wins
    // Of "info/joined" only the part before the slash is used, as the message type; the subtype
    // field itself stays unset.
    EXPECT_FALSE(m.subtype);
    // Tree timestamps are in milliseconds and date is in seconds with the fraction kept, so 1500
    // becomes 1.5.
    EXPECT_DOUBLE_EQ(m.date, 1.5);
    EXPECT_EQ(m.status, 100);
    EXPECT_EQ(m.metadata->width, 640);
    EXPECT_EQ(m.conversationId(), std::nullopt);

    // An image whose text is only white space gets "Image: " plus its source as text, so it does
    // not show up blank.
    auto image = ChatMessage::fromTree("m2", {{"type", "image"}, {"text", " \n"}, {"metadata", {{"src", "S"}}}});
    EXPECT_EQ(image.text, "Image: S");
    EXPECT_TRUE(image.media);

    ChatMessage text;
    text.text = "hi";
    text.channel_type = "direct";
    text.senderFullname = "A";
    text.recipientFullName = "B";
    text.mtype = "text";
    auto dict = text.asFirebaseMessage();
    std::vector<std::string> keys;
    for (auto& [k, v] : dict.items()) keys.push_back(k);
    // Fields left unset, such as the sender and recipient ids, are not written at all. Metadata is
    // the exception: it is written even when empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"channel_type", "metadata", "recipient_fullname", "sender_fullname",
                                              "text", "timestamp", "type"}));
    // This is the database's server-value placeholder: the server puts in its own time on writing,
    // so the sender's clock does not decide the message's date.
    EXPECT_EQ(dict["timestamp"], (pf::Json{{".sv", "timestamp"}}));
    EXPECT_TRUE(dict["metadata"].empty());
}

TEST(ChatRecordsTest, APicturesFolderIsTheConversationItWasReadIn) {
    // The sender names another group (and conversation) than the one her message is stored in.
    const pf::Json forged = {{"type", "image"}, {"recipient", "g2"}, {"conversationId", "g3"},
                             {"metadata", {{"src", "https://h.example/p.png"}}}};
    // The conversation in the path the message was read from wins over the fields inside it. With
    // path .../messages/g1/m1 the folder is g1, although the message names g2 and g3. Without a
    // path, conversationId g3 is used ahead of recipient g2.
    struct Case {
        const char* name;
        std::optional<std::string> refPath;
        std::optional<std::string> folder;
    } cases[] = {
        {"group", "apps/chat/users/me/messages/g1/m1", "g1"},
        {"direct", "apps/chat/users/me/messages/bob/m1", "bob"},
        {"not read from a conversation", std::nullopt, "g3"},
    };
    for (const auto& c : cases) {
        auto m = ChatMessage::fromTree("m1", forged, c.refPath);
        // The expected folder comes from the same helper the code offers, so this test pins which
        // id is chosen and not how folders are laid out. The file is named after the message id,
        // not after the "p.png" in the source address.
        auto expected = chat::mediaFolderPathOfRecipient("/docs", *c.folder);
        ASSERT_TRUE(expected) << c.name;
        EXPECT_EQ(m.imagePathFromMediaFolder("/docs"), *expected + "/m1.png") << c.name;
    }
    // With neither a path nor a conversationId, the recipient alone is not enough to yield a file
    // path.
    auto unknown = ChatMessage::fromTree("m1", {{"type", "image"}, {"recipient", "g2"}});
    EXPECT_EQ(unknown.imagePathFromMediaFolder("/docs"), std::nullopt);
}

TEST(ChatRecordsTest, ValidationLogsFirstMissingKey) {
    struct Case {
        pf::Json value;
        const char* line;
    } cases[] = {
        {{{"text", "t"}, {"sender", "s"}, {"timestamp", 1}}, "MSG:TYPE is mandatory. Discarding message."},
        {{{"type", "text"}, {"sender", "s"}, {"timestamp", 1}}, "MSG:TEXT is mandatory. Discarding message."},
        {{{"type", "text"}, {"text", "t"}, {"timestamp", 1}}, "MSG:SENDER is mandatory. Discarding message."},
        {{{"type", "text"}, {"text", "t"}, {"sender", "s"}}, "MSG:TIMESTAMP is mandatory. Discarding message."},
        {"just text", "MSG:TYPE is mandatory. Discarding message."},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        testing_support::LogCapture log;
        // A value that is not an object, like "just text", is rejected without throwing and
        // reported as lacking its type, the first key checked.
        EXPECT_FALSE(chat::isValidMessageValue(c.value));
        EXPECT_TRUE(log.contains(c.line)) << c.value.dump();
    }
    EXPECT_TRUE(chat::isValidMessageValue({{"type", "text"}, {"text", "t"}, {"sender", "s"}, {"timestamp", 1}}));
}

TEST(ChatRecordsTest, ConversationOtherParty) {
    pf::Json v = {{"sender", "me"}, {"recipient", "you"}, {"recipient_fullname", "You"}, {"sender_fullname", "Me"},
                  {"timestamp", 1500}, {"is_new", true}, {"status", 2}};
    auto c = chat::ChatConversation::fromTree("you", v, "me");
    // In a direct conversation conversWith is whichever side is not the current user, so the same
    // value gives "you" to "me" and "me" to "you".
    EXPECT_EQ(c.conversWith, "you");
    EXPECT_TRUE(c.isDirect());
    EXPECT_DOUBLE_EQ(c.date, 1.5);
    auto other = chat::ChatConversation::fromTree("me", v, "you");
    EXPECT_EQ(other.conversWith, "me");
    v["channel_type"] = "group";
    // For a group conversWith is the recipient, whoever reads it: "you" gets "you" here, where the
    // direct form gave "me".
    EXPECT_EQ(chat::ChatConversation::fromTree("g", v, "you").conversWith, "you");
}

TEST(ChatProfileTest, PhotoAddressesAndConversationPlaces) {
    chat::ChatInfo info;
    // Without a base address there is no picture address at all, rather than a broken one.
    EXPECT_FALSE(chat::profileImageURLOf(info, "U"));
    info.profileImageBaseURL = "https://files.example/v0/b/%@/o";
    info.storageBucket = "B";
    EXPECT_EQ(chat::profileImagePathOf("U"), "profiles/U/photo.jpg");
    // The bucket replaces %@, and the slashes of the storage path are escaped as %2F so that the
    // whole path stays one segment after /o/.
    EXPECT_EQ(chat::profileImageURLOf(info, "U"), "https://files.example/v0/b/B/o/profiles%2FU%2Fphoto.jpg?alt=media");
    EXPECT_EQ(chat::profileThumbImageURLOf(info, "U"),
              "https://files.example/v0/b/B/o/profiles%2FU%2Fthumb_photo.jpg?alt=media");

    auto direct = chat::ChatConversation::fromTree("bob", {{"sender", "bob"}, {"recipient", "me"}}, "me");
    EXPECT_EQ(chat::thumbImageURL(info, direct), chat::profileThumbImageURLOf(info, "bob"));
    auto group = chat::ChatConversation::fromTree(
        "g1", {{"sender", "me"}, {"recipient", "g1"}, {"channel_type", "group"}}, "me");
    // A group's picture is looked up under the group id, through the same address scheme as a
    // user's.
    EXPECT_EQ(chat::thumbImageURL(info, group), chat::profileThumbImageURLOf(info, "g1"));

    chat::ChatPaths paths{"chat"};
    EXPECT_EQ(chat::conversationRefPath(paths, direct), "/apps/chat/users/me/conversations/bob");
    direct.archived = true;
    // Only the archived flag changed, and it alone moves the conversation to the other folder. The
    // "me" in the path is the current user passed to fromTree.
    EXPECT_EQ(chat::conversationRefPath(paths, direct), "/apps/chat/users/me/archived_conversations/bob");
}

TEST(ChatProfileTest, MemberStrings) {
    chat::ChatUser a("a", "alpha beta gamma"), d("d", "  delta  epsilon"), z("z", "zeta");
    // Only the first word of each full name is kept, and leading spaces are skipped: "  delta
    // epsilon" gives "delta". Names are joined by a bare comma here, while
    // groupMembersAsStringForUI joins whole ids with a comma and a space.
    EXPECT_EQ(chat::groupMembersFullnamesAsStringForUI({a, d, z}), "alpha,delta,zeta");
    EXPECT_EQ(chat::groupMembersFullnamesAsStringForUI({}), "");
    EXPECT_EQ(chat::groupMembersAsStringForUI({"only"}), "only");
    EXPECT_EQ(chat::groupMembersAsStringForUI({"a", "b"}), "a, b");
}

}  // namespace
