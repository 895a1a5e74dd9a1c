// Who reads a private group, as served with the shipped rules: a member's entry status decides its REST
// reads and its event streams of the group's messages and info, also a stream open when the status changes;
// the group's media and the members' delivery states follow it; who may change whose entry.
#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedConversationAccess);

constexpr const char* kGroup = "/demo/conversations/-DemoConvGroup0001";  // Anna and Bruno active
// Anna administers the group, Bruno is a member, Carla is invited, Dario is in no conversation.
constexpr const char* kAnna = "demoAnnaRossi";
constexpr const char* kBruno = "demoBrunoBianchi";
constexpr const char* kCarla = "demoCarlaAdmin";
constexpr const char* kDario = "demoDarioNeri";

std::string asAuth(const std::string& token) { return ".json?auth=" + token; }

TEST_P(ServedConversationAccess, TheEntryStatusDecidesReadsAndStreamsOfMessagesAndInfo) {
    ServedFixture f({}, ServedData::Demo);
    const std::string anna = f.tokenOf("demoAnnaRossi");
    const std::string bruno = f.tokenOf(kBruno);
    const std::string entry = std::string(kGroup) + "/info/users/" + kBruno;
    auto& db = f.backend().database();
    struct Case {
        const char* status;  // nothing: no entry
        bool messages;
        bool info;
    };
    const Case cases[] = {
        {"ACTIVE", true, true}, {"PENDING", false, true}, {"LEFT", false, true},
        {"REJECT", false, true}, {nullptr, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string status = c.status ? c.status : "none";
        SCOPED_TRACE(status);
        ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse(entry.substr(1) + "/status"), "ACTIVE"));
        EventReader messages(f.port(), std::string(kGroup) + "/messages" + asAuth(bruno));
        EventReader info(f.port(), std::string(kGroup) + "/info" + asAuth(bruno));
        for (auto* stream : {&messages, &info}) {
            auto first = stream->nextData();
            ASSERT_TRUE(first);
            ASSERT_EQ(first->event, "put");
        }

        // An active member (Anna) writes Bruno's new status, then a message.
        auto changed = c.status ? request(f.port(), "PUT", entry + asAuth(anna),
                                          pf::Json{{"userId", kBruno}, {"status", c.status}}.dump())
                                : request(f.port(), "DELETE", entry + asAuth(anna));
        ASSERT_EQ(changed.status, 200) << changed.body;
        const std::string mid = "m" + std::to_string(++n);
        pf::Json message = {{"details",
                             {{"messageId", mid},
                              {"conversationId", "-DemoConvGroup0001"},
                              {"senderId", "demoAnnaRossi"},
                              {"message_type", "TEXT"},
                              {"text", "after " + status},
                              {"timestamp_creation", {{".sv", "timestamp"}}}}}};
        auto sent = request(f.port(), "PUT", std::string(kGroup) + "/messages/" + mid + asAuth(anna), message.dump());
        ASSERT_EQ(sent.status, 200) << sent.body;

        // The open streams: the message comes while the grant holds; otherwise a cancel, then the end.
        auto next = messages.nextData();
        ASSERT_TRUE(next);
        if (c.messages) {
            EXPECT_EQ(next->event, "put");
            EXPECT_EQ(next->json().value("path", ""), "/" + mid);
        } else {
            EXPECT_EQ(next->event, "cancel");
            EXPECT_TRUE(messages.endsWithin(std::chrono::seconds(5)));
        }
        auto infoNext = info.nextData();
        ASSERT_TRUE(infoNext);
        EXPECT_EQ(infoNext->event == "cancel", !c.info) << infoNext->event;

        // Reads and new streams in that status.
        for (const auto& [node, granted] : {std::pair{"/messages", c.messages}, std::pair{"/info", c.info}}) {
            auto read = request(f.port(), "GET", std::string(kGroup) + node + asAuth(bruno));
            EXPECT_EQ(read.status, granted ? 200 : 401) << node << ": " << read.body.substr(0, 200);
            if (!granted) {
                EXPECT_EQ(read.body.find("after"), std::string::npos) << node;
            }
            EventReader later(f.port(), std::string(kGroup) + node + asAuth(bruno));
            if (!granted) {
                EXPECT_EQ(later.head().status, 401) << node;
                continue;
            }
            auto first = later.nextData();
            ASSERT_TRUE(first) << node;
            EXPECT_EQ(first->event, "put") << node;
        }
    }
}

// One member's REST calls, with its ID token.
struct Member {
    ServedFixture& f;
    std::string uid;
    std::string token;

    Reply db(const char* method, const std::string& path, const pf::Json& value = nullptr) {
        return request(f.port(), method, path + asAuth(token), value.is_null() ? "" : value.dump());
    }
    // Its own entry in the group, as leaving, accepting and declining write it: one update of its
    // membership and the entry.
    Reply answer(const char* membershipStatus, const char* entryStatus) {
        const std::string cid = std::string(kGroup).substr(std::string("/demo/conversations/").size());
        return db("PATCH", "/demo",
                  {{"users/" + uid + "/private/conversations/" + cid + "/status", membershipStatus},
                   {"conversations/" + cid + "/info/users/" + uid + "/status", entryStatus}});
    }
    // Of's entry in the group: PUT writes it whole, PATCH its status, DELETE removes it.
    Reply entry(const char* method, const std::string& of, const char* status = nullptr) {
        const std::string path = std::string(kGroup) + "/info/users/" + of;
        if (!status) return db(method, path);
        return db(method, path,
                  std::string(method) == "PATCH" ? pf::Json{{"status", status}}
                                                 : pf::Json{{"userId", of}, {"status", status}});
    }
    // A stored object: POST uploads it, GET reads its metadata (with "?alt=media" its bytes).
    Reply storage(const char* method, const std::string& object, const std::string& query = "",
                  const std::string& body = "") {
        const std::string bucket = f.backend().services().storage().defaultBucket();
        const std::string target = std::string(method) == "POST"
                                       ? "/v0/b/" + bucket + "/o?name=" + pf::http::percentEncode(object)
                                       : "/v0/b/" + bucket + "/o/" + pf::http::percentEncode(object) + query;
        return request(f.port(), method, target, body, {{"Authorization", "Bearer " + token}});
    }
};

// A member who left (Bruno) or declined (Carla) gets neither the bytes nor the metadata (with its download
// token) of a picture stored in the group after it went, and writes no delivery state, with the same
// answer for a message that exists and one that does not; a member who joined (Dario) reads it.
TEST_P(ServedConversationAccess, MembersWhoLeftOrDeclinedGetNoMediaAndWriteNoDeliveryState) {
    ServedFixture f({}, ServedData::Demo);
    f.carryServedRoutes();
    Member anna{f, kAnna, f.tokenOf(kAnna)}, bruno{f, kBruno, f.tokenOf(kBruno)};
    Member carla{f, kCarla, f.tokenOf(kCarla)}, dario{f, kDario, f.tokenOf(kDario)};
    ASSERT_EQ(bruno.answer("LEFT", "LEFT").status, 200);
    ASSERT_EQ(carla.answer("REJECTED", "REJECT").status, 200);
    ASSERT_EQ(anna.entry("PUT", kDario, "PENDING").status, 200);
    ASSERT_EQ(dario.answer("OPEN", "ACTIVE").status, 200);

    const std::string picture = std::string(kGroup).substr(1) + "/media/media/conversation_media_m9_1.jpg";
    auto stored = anna.storage("POST", picture, "", "PICTUREBYTES");
    ASSERT_EQ(stored.status, 200) << stored.body;
    const std::string downloadToken = pf::Json::parse(stored.body).value("downloadTokens", "");
    ASSERT_FALSE(downloadToken.empty());

    for (Member* gone : {&bruno, &carla}) {
        SCOPED_TRACE(gone->uid);
        auto meta = gone->storage("GET", picture);
        EXPECT_EQ(meta.status, 403);
        EXPECT_EQ(meta.body.find(downloadToken), std::string::npos);
        auto bytes = gone->storage("GET", picture, "?alt=media");
        EXPECT_EQ(bytes.status, 403);
        EXPECT_EQ(bytes.body.find("PICTUREBYTES"), std::string::npos);

        const std::string mine = "/recipients/" + gone->uid;
        const pf::Json state = {{"userId", gone->uid}, {"status", "READ"}};
        auto existing = gone->db("PUT", std::string(kGroup) + "/messages/-DemoMsgGroup000001" + mine, state);
        auto missing = gone->db("PUT", std::string(kGroup) + "/messages/-NoSuchMessage0001" + mine, state);
        EXPECT_EQ(existing.status, 401) << existing.body;
        EXPECT_EQ(existing.status, missing.status);
        EXPECT_EQ(existing.body, missing.body);
    }
    EXPECT_EQ(dario.storage("GET", picture, "?alt=media").body, "PICTUREBYTES");
    auto meta = dario.storage("GET", picture);
    EXPECT_EQ(meta.status, 200);
    EXPECT_NE(meta.body.find(downloadToken), std::string::npos);
    auto state = dario.db("PUT", std::string(kGroup) + "/messages/-DemoMsgGroup000001/recipients/" + kDario,
                          {{"userId", kDario}, {"status", "READ"}});
    EXPECT_EQ(state.status, 200) << state.body;
}

// Only the administrator changes or removes another member's entry; any active member invites; each
// member accepts, declines and leaves for itself.
TEST_P(ServedConversationAccess, OnlyTheAdministratorChangesAnotherMembersEntry) {
    ServedFixture f({}, ServedData::Demo);
    Member anna{f, kAnna, f.tokenOf(kAnna)}, bruno{f, kBruno, f.tokenOf(kBruno)};
    Member carla{f, kCarla, f.tokenOf(kCarla)}, dario{f, kDario, f.tokenOf(kDario)};
    auto statusOf = [&](const char* uid) {
        auto read = anna.db("GET", std::string(kGroup) + "/info/users/" + uid + "/status");
        return read.status == 200 ? read.body : "answered " + std::to_string(read.status);
    };

    // Bruno, a member, against the administrator and an invitee.
    EXPECT_EQ(bruno.entry("PATCH", kAnna, "LEFT").status, 401);
    EXPECT_EQ(bruno.entry("PUT", kAnna, "LEFT").status, 401);
    EXPECT_EQ(bruno.entry("DELETE", kAnna).status, 401);
    EXPECT_EQ(bruno.entry("PATCH", kCarla, "REJECT").status, 401);
    EXPECT_EQ(statusOf(kAnna), "\"ACTIVE\"");
    EXPECT_EQ(statusOf(kCarla), "\"PENDING\"");

    // Any active member invites; the invitee answers for itself, and only for itself.
    EXPECT_EQ(bruno.entry("PUT", kDario, "PENDING").status, 200);
    EXPECT_EQ(bruno.entry("DELETE", kDario).status, 401);
    EXPECT_EQ(dario.answer("REJECTED", "REJECT").status, 200);
    EXPECT_EQ(dario.entry("PATCH", kDario, "ACTIVE").status, 401);
    EXPECT_EQ(bruno.entry("PUT", kDario, "PENDING").status, 200);
    EXPECT_EQ(dario.answer("OPEN", "ACTIVE").status, 200);
    EXPECT_EQ(carla.answer("OPEN", "ACTIVE").status, 200);
    EXPECT_EQ(statusOf(kDario), "\"ACTIVE\"");
    EXPECT_EQ(statusOf(kCarla), "\"ACTIVE\"");

    // The administrator changes and removes; a member leaves for itself.
    EXPECT_EQ(anna.entry("PATCH", kDario, "LEFT").status, 200);
    EXPECT_EQ(bruno.answer("LEFT", "LEFT").status, 200);
    EXPECT_EQ(anna.entry("DELETE", kBruno).status, 200);
    EXPECT_EQ(statusOf(kDario), "\"LEFT\"");
    EXPECT_EQ(statusOf(kBruno), "null");
}

}  // namespace
