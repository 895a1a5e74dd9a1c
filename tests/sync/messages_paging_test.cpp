// A group's backlog larger than one listen takes, against a served back end: the message list listens to a
// window of the newest messages, and what it passed over is read in pages, newest first, into the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "backend/lost_answer.h"
#include "backend/served_wire.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace sync_testing;

pf::Json groupText(const std::string& id, std::int64_t created, std::size_t bytes, const std::string& sender,
                   const std::string& conversation = "g1") {
    return {{"details",
             {{"messageId", id}, {"conversationId", conversation}, {"conversation_type", "PRIVATE_GROUP"},
              {"message_type", "TEXT"}, {"senderId", sender}, {"text", std::string(bytes, 'x')},
              {"timestamp_creation", created}}},
            {"media", {{"file_type", "TEXT"}}}};
}

// The 70 texts of 1 MB past a listen's 64 MiB, scaled down: 120 texts of 3 KiB past 256 KiB (the
// window's 64 of them fit). Before, the list listened to every message after the newest stored one: one
// first event past the bound, cut and asked again for ever, and the next message never came.
TEST(MessagesPagingServed, ABacklogPastWhatAListenTakesIsReadInPagesAndTheNextMessageStillComes) {
    served_wire::ServedFixture f({}, served_wire::ServedData::OpenToMembers);
    testing_support::TempDir dir;
    auto db = served_wire::connectedNetworkMember(
        f.baseUrl(), f.annaUid, f.annaToken, [](cloud::NetworkOptions& o) { o.maxListenEventBytes = 256 * 1024; });
    ASSERT_TRUE(db);
    {
        MemberDevice carla(dir.path(), f.annaUid, db);
        // The device has read the group up to its first text.
        carla.db->messagesDBManager()->insertUpdateMessage_withDictionary("m1000", groupText("m1000", 1000, 10, "mallory"));
        pf::Json texts = pf::Json::object();
        for (int t = 1001; t <= 1120; ++t) {
            const std::string id = "m" + std::to_string(t);
            texts[id] = groupText(id, t, 3 * 1024, "mallory");
        }
        const auto messages = *pf::tree::Path::parse("demo/conversations/g1/messages");
        f.backend().database().setValue(messages, texts);
        f.backend().database().flush();

        carla.network->messagesNetworkManager()->synchConversation("g1");
        auto stored = [&] {
            std::map<std::string, int> times;
            for (const auto& call : carla.managers->calls())
                if (call.rfind("saveMessage:m", 0) == 0) ++times[call.substr(12)];
            return times;
        };
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return stored().size() >= 120; }, std::chrono::seconds(60)))
            << stored().size() << " stored";
        f.backend().database().setValue(messages.child("m2000"), groupText("m2000", 2000, 5, "anna-friend"));
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return stored().count("m2000") == 1; }, std::chrono::seconds(60)))
            << "hello never came";
        ASSERT_TRUE(pf::MainRunLoop::runUntil(
            [&] { return carla.db->messagesDBManager()->getMessageGaps("g1").empty(); }, std::chrono::seconds(60)));
        carla.network->waitForDeliveries();
        const auto times = stored();
        EXPECT_EQ(times.size(), 121u);
        for (const auto& [id, count] : times) EXPECT_EQ(count, 1) << id << " stored again";
        EXPECT_FALSE(times.count("m1000")) << "the message held is not read again";
        for (int t = 1001; t <= 1120; ++t) EXPECT_TRUE(carla.db->messagesDBManager()->getMessageById("m" + std::to_string(t)));
    }
    db.reset();
    pf::MainRunLoop::drain();
}

// Gaps in 8 conversations (a burst into each of the member's groups): before, all 8 were read at once, up to
// 8 pages of 4 MiB from one device, and a pager waited behind them. Now at most kFillsAtOnce read, the
// others wait, a conversation whose pager waits first, and every fill still ends with each message stored once.
TEST(MessagesPagingServed, GapsOfManyConversationsAreReadAFewAtOnceAWaitingPagersFirst) {
    using Client = MyHV_Messages_NetworkManager;
    constexpr int kConversations = 8, kEach = 40;
    std::mutex mutex;
    std::size_t onTheWay = 0, most = 0;
    std::vector<std::string> started;
    std::atomic<bool> paged{false};
    served_wire::ServedFixture f({}, served_wire::ServedData::OpenToMembers);
    testing_support::TempDir dir;
    auto db = served_wire::connectedNetworkMember(f.baseUrl(), f.annaUid, f.annaToken);
    ASSERT_TRUE(db);
    {
        MemberDevice carla(dir.path(), f.annaUid, db);
        auto idOf = [](int c, int t) { return "g" + std::to_string(c) + "-" + std::to_string(t); };
        for (int c = 1; c <= kConversations; ++c) {
            const std::string conversation = "g" + std::to_string(c);
            pf::Json texts = pf::Json::object();
            for (int t = 1001; t <= 1000 + kEach; ++t) texts[idOf(c, t)] = groupText(idOf(c, t), t, 100, "mallory", conversation);
            f.backend().database().setValue(*pf::tree::Path::parse("demo/conversations/" + conversation + "/messages"), texts);
            // Left by an earlier session: all of them, below the newest held.
            carla.db->messagesDBManager()->insertMessageGap(conversation, {1000 + kEach + 1, idOf(c, 9999)}, {1001, ""});
        }
        f.backend().database().flush();
        auto client = carla.network->messagesNetworkManager();
        client->onGapRead = [&](const std::string& conversation, bool start) {
            std::lock_guard lock(mutex);
            if (!start) return void(--onTheWay);
            started.push_back(conversation);
            most = std::max(most, ++onTheWay);
        };
        // In one turn of the client's queue, so no page is stored between the asks.
        client->runInOrder([&] {
            for (int c = 1; c < kConversations; ++c) client->fillGaps("g" + std::to_string(c));
            client->fillGaps("g8", [&](pf::OptError error) {
                EXPECT_FALSE(error);
                paged = true;
            });
        });
        auto gapsLeft = [&] {
            for (int c = 1; c <= kConversations; ++c)
                if (!carla.db->messagesDBManager()->getMessageGaps("g" + std::to_string(c)).empty()) return true;
            return false;
        };
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return paged && !gapsLeft(); }, std::chrono::seconds(60)));
        carla.network->waitForDeliveries();
        std::lock_guard lock(mutex);
        EXPECT_LE(most, Client::kFillsAtOnce) << "page reads at once";
        EXPECT_EQ(onTheWay, 0u);
        const auto firstRead = [&](const std::string& conversation) {
            return std::find(started.begin(), started.end(), conversation) - started.begin();
        };
        EXPECT_LT(firstRead("g8"), firstRead("g4")) << "the pager's conversation waited behind the others";
        for (int c = 1; c <= kConversations; ++c)
            for (int t = 1001; t <= 1000 + kEach; ++t) EXPECT_EQ(carla.managers->count("saveMessage:" + idOf(c, t)), 1) << idOf(c, t);
        client->onGapRead = nullptr;
    }
    db.reset();
    pf::MainRunLoop::drain();
}

// A reader waiting below a gap of many pages (the open conversation going forward): its page is read beside
// the fill's page from the top, two at once, instead of one after the other; the two ends meet with every
// message stored once and the gap closed. Pages of about 4 MiB: 16 texts of 256 KiB to a page.
TEST(MessagesPagingServed, AReaderWaitingBelowAGapHasItsPageReadBesideTheTopOnesAndEachTextIsStoredOnce) {
    constexpr int kTexts = 72;
    std::mutex mutex;
    std::size_t onTheWay = 0, most = 0;
    served_wire::ServedFixture f({}, served_wire::ServedData::OpenToMembers);
    testing_support::TempDir dir;
    auto db = served_wire::connectedNetworkMember(f.baseUrl(), f.annaUid, f.annaToken);
    ASSERT_TRUE(db);
    {
        MemberDevice carla(dir.path(), f.annaUid, db);
        pf::Json texts = pf::Json::object();
        for (int t = 1001; t <= 1000 + kTexts; ++t) {
            const std::string id = "m" + std::to_string(t);
            texts[id] = groupText(id, t, 256 * 1024, "mallory");
        }
        f.backend().database().setValue(*pf::tree::Path::parse("demo/conversations/g1/messages"), texts);
        f.backend().database().flush();
        // Passed over by the window: every text, below the newest held.
        carla.db->messagesDBManager()->insertMessageGap("g1", {1000 + kTexts + 1, "m9999"}, {1001, ""});
        const auto gapId = carla.db->messagesDBManager()->getMessageGaps("g1").at(0).id;
        auto client = carla.network->messagesNetworkManager();
        client->onGapRead = [&](const std::string&, bool start) {
            std::lock_guard lock(mutex);
            if (!start) return void(--onTheWay);
            most = std::max(most, ++onTheWay);
        };
        // The reader asks again from below after each page, as the conversation screen does, until the
        // gap is gone.
        std::atomic<bool> done{false};
        std::function<void()> ask = [&] {
            client->fillGaps(
                "g1",
                [&](pf::OptError error) {
                    EXPECT_FALSE(error);
                    if (carla.db->messagesDBManager()->getMessageGaps("g1").empty()) return void(done = true);
                    ask();
                },
                gapId);
        };
        client->runInOrder(ask);
        // The other end's page may still be on its way when the gap closes: it stores nothing then.
        auto settled = [&] {
            std::lock_guard lock(mutex);
            return done && onTheWay == 0;
        };
        ASSERT_TRUE(pf::MainRunLoop::runUntil(settled, std::chrono::seconds(120)));
        carla.network->waitForDeliveries();
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(most, 2u) << "pages on their way at once";
        }
        for (int t = 1001; t <= 1000 + kTexts; ++t)
            EXPECT_EQ(carla.managers->count("saveMessage:m" + std::to_string(t)), 1) << "m" << t;
        EXPECT_TRUE(carla.db->messagesDBManager()->getMessageGaps("g1").empty());
        client->onGapRead = nullptr;
    }
    db.reset();
    pf::MainRunLoop::drain();
}

}  // namespace
