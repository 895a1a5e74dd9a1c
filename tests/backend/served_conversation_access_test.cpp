// Who reads a private group, as served with the shipped rules: a member's entry status decides its REST
// reads and its event streams of the group's messages and info, also a stream open when the status changes.
#include <gtest/gtest.h>

#include "served_wire.h"

using namespace served_wire;

namespace {

constexpr const char* kGroup = "/demo/conversations/-DemoConvGroup0001";  // Anna and Bruno active
constexpr const char* kBruno = "demoBrunoBianchi";

std::string asAuth(const std::string& token) { return ".json?auth=" + token; }

TEST(ServedConversationAccess, TheEntryStatusDecidesReadsAndStreamsOfMessagesAndInfo) {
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
            if (!granted) EXPECT_EQ(read.body.find("after"), std::string::npos) << node;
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

}  // namespace
