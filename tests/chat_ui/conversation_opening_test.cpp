// Opening the conversation screen on many unread messages, and with a messages manager that answers its
// pages later (as the database side does) instead of before the call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "conversation_fixture.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/navigation_controller.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using chat_testing::kBrunoId;
using Messages = MyConversationChatViewController::Messages;

// Answers every page on a later turn of the main queue.
class LaterAnsweringMessagesManager : public MyHV_Messages_Manager {
public:
    using MyHV_Messages_Manager::MyHV_Messages_Manager;
    void getPreviousMessages(const std::string& conversationId, const MessagePtr& firstMessage, std::int64_t limit,
                             bool onlyOnDB, ListCompletion completion) override {
        MyHV_Messages_Manager::getPreviousMessages(conversationId, firstMessage, limit, onlyOnDB,
                                                   later(std::move(completion)));
    }
    void getNextMessages(const std::string& conversationId, const MessagePtr& lastMessage, std::int64_t limit,
                         ListCompletion completion) override {
        MyHV_Messages_Manager::getNextMessages(conversationId, lastMessage, limit, later(std::move(completion)));
    }
    std::atomic<int> answered{0};
    std::atomic<int> delayMillis{5};

private:
    ListCompletion later(ListCompletion completion) {
        return [this, keep = shared_from_this(), completion](std::optional<Messages> found, pf::OptError error) {
            pf::after(pf::Millis(delayMillis.load()), pf::mainQueue(), [this, keep, completion, found, error] {
                ++answered;
                completion(found, error);
            });
        };
    }
};

// Runs `beforeFirstPage` once, as the screen asks for its first page: what the store holds changes between
// the screen's start and its reading of the rows.
class ArrivingWhileOpeningMessagesManager : public MyHV_Messages_Manager {
public:
    using MyHV_Messages_Manager::MyHV_Messages_Manager;
    void getPreviousMessages(const std::string& conversationId, const MessagePtr& firstMessage, std::int64_t limit,
                             bool onlyOnDB, ListCompletion completion) override {
        if (auto arrive = std::exchange(beforeFirstPage, nullptr)) arrive();
        MyHV_Messages_Manager::getPreviousMessages(conversationId, firstMessage, limit, onlyOnDB,
                                                   std::move(completion));
    }
    std::function<void()> beforeFirstPage;
};

// Runs the change set with changeAfterNextRead once, on the reading thread, after a page of newer messages
// is read and before it is answered: what the store holds changes while the page is on its way to the screen.
class ChangingAfterNextReadMessagesManager : public MyHV_Messages_Manager {
public:
    using MyHV_Messages_Manager::MyHV_Messages_Manager;
    void getNextMessages(const std::string& conversationId, const MessagePtr& lastMessage, std::int64_t limit,
                         ListCompletion completion) override {
        MyHV_Messages_Manager::getNextMessages(
            conversationId, lastMessage, limit,
            [this, keep = shared_from_this(), completion](std::optional<Messages> found, pf::OptError error) {
                std::function<void()> change;
                {
                    std::lock_guard lock(mutex_);
                    change = std::exchange(change_, nullptr);
                }
                if (change) change();
                completion(std::move(found), std::move(error));
            });
    }
    void changeAfterNextRead(std::function<void()> change) {
        std::lock_guard lock(mutex_);
        change_ = std::move(change);
    }
    bool changed() {
        std::lock_guard lock(mutex_);
        return !change_;
    }

private:
    std::mutex mutex_;
    std::function<void()> change_;
};

class ConversationOpening : public chat_testing::ConversationFixture {
protected:
    void TearDown() override {
        later.reset();
        ConversationFixture::TearDown();
    }
    // Anna signed in on a client of her own with the messages manager Manager (its data in folder), in a
    // conversation with Bruno; `made` is her manager.
    template <class Manager>
    void startWith(const std::string& folder, std::shared_ptr<Manager>& made) {
        MyPendrake::Options options;
        options.dataFolder = dir.path() + "/" + folder;
        options.backend = server;
        options.factories.messages = [](const MyHV_SessionRef& session) { return std::make_shared<Manager>(session); };
        later = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }));
        signIn();
        startConversationWithBruno();
        made = std::dynamic_pointer_cast<Manager>(manager());
        ASSERT_TRUE(made);
    }
    std::string idAt(int i) const { return "m" + std::to_string(1000 + i); }
    // One a second, or all stamped with one millisecond (written together), ordered by their ids.
    void storeTexts(int first, int count, const std::string& status = MyHV_Message::kStatusRead,
                    bool oneMillisecond = false) {
        for (int i = first; i < first + count; ++i)
            storeMessage(conversationId, idAt(i), base + (oneMillisecond ? first : i) * 1000,
                         "message " + std::to_string(i), kBrunoId, status);
    }
    std::shared_ptr<MyHV_Messages_Manager> manager() {
        return std::dynamic_pointer_cast<MyHV_Messages_Manager>(MyPendrake::dataManager()->messagesManager());
    }
    // The ids of every stored message of the conversation, oldest first.
    std::vector<std::string> storedIds() {
        auto all = manager()->getMessagesForConversation(conversationId, -1);
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return isCreatedBefore(*a, *b); });
        std::vector<std::string> ids;
        for (const auto& m : all) ids.push_back(MyConversationMessageList::idOf(*m));
        return ids;
    }
    static std::vector<std::string> shownIds(const MyConversationChatViewController& chat) {
        std::vector<std::string> ids;
        for (const auto& m : chat.getAllMessagesShown()) ids.push_back(MyConversationMessageList::idOf(*m));
        return ids;
    }
    // The rows are a stretch of the stored messages with nothing left out in between.
    static ::testing::AssertionResult contiguous(const std::vector<std::string>& shown,
                                                 const std::vector<std::string>& stored) {
        if (shown.empty()) return ::testing::AssertionFailure() << "no rows";
        auto at = std::find(stored.begin(), stored.end(), shown.front());
        if (at == stored.end()) return ::testing::AssertionFailure() << shown.front() << " is not stored";
        for (std::size_t i = 0; i < shown.size(); ++i, ++at) {
            if (at == stored.end() || *at != shown[i])
                return ::testing::AssertionFailure()
                       << "row " << i << " shows " << shown[i] << " where " << (at == stored.end() ? "nothing" : *at)
                       << " comes next";
        }
        return ::testing::AssertionSuccess();
    }
    bool pull(MyConversationChatViewController& chat) {
        driver.pullToRefresh(chat.tableView());
        return driver.runUntil([&] { return !chat.isFetchingPrevious(); }, pf::Millis(15000));
    }

    std::unique_ptr<MyPendrake::Instance> later;
};

// 600 unread after 30 read: the conversation opens at the first unread, the rows shown never leave a gap,
// scrolling down reaches the newest and pulling every older message, and opening reads all 600 (also
// those not shown) in one batch off the main thread. The 600 one a second, or written in one write (one
// millisecond: the newest page has the first unread's time without reaching it).
class ManyUnreadOpening : public ConversationOpening, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Stamped, ManyUnreadOpening, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InOneMillisecond" : "OneASecond"; });

TEST_P(ManyUnreadOpening, ShowContiguousRowsAllReadInOneBatch) {
    signIn();
    startConversationWithBruno();
    storeTexts(0, 30);
    storeTexts(30, 600, MyHV_Message::kStatusReceived, GetParam());
    const auto stored = storedIds();
    ASSERT_EQ(stored.size(), 632u) << "with the conversation's two system messages";

    testing_support::LogCapture log;
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return manager()->getFirstUnreadMessageForConversation(conversationId) == nullptr; },
                                pf::Millis(15000)))
        << "every unread message is read, shown or not";
    settleNetwork();
    auto shown = shownIds(*chat);
    EXPECT_TRUE(contiguous(shown, stored));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), idAt(30)) << "from the first unread";
    EXPECT_EQ(shown.size(), 525u) << "the most an opening shows";
    auto inView = [&](const std::string& id) {
        for (const auto& ip : chat->tableView().indexPathsForVisibleRows())
            if (std::size_t(ip.row) < shown.size() && shown[std::size_t(ip.row)] == id) return true;
        return false;
    };
    EXPECT_TRUE(inView(idAt(30))) << "the first unread in view";
    EXPECT_EQ(log.callsOf("MyHV_Messages_Manager:readMessage", true), 0) << "no read of one message at a time";
    EXPECT_EQ(log.callsOf("MyHV_Messages_DBManager:saveStatus", true), 0) << "no status written on the main thread";
    EXPECT_EQ(log.callsOf("MyHV_Messages_Manager:readBatch", false), 1);
    EXPECT_EQ(log.callsOf("MyHV_Messages_Manager:readBatch", true), 0);

    // Down to the newest: the next rows are read as the last ones come into view.
    for (int scrolls = 0; scrolls < 400 && shown.back() != stored.back(); ++scrolls) {
        driver.scroll(chat->tableView(), chat->tableView().frame().height());
        ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext(); }, pf::Millis(15000)));
        shown = shownIds(*chat);
        ASSERT_TRUE(contiguous(shown, stored)) << "after scroll " << scrolls + 1;
    }
    EXPECT_EQ(shown.back(), stored.back()) << "scrolling reaches the newest";
    for (int pulls = 0; pulls < 10 && shown.size() < stored.size(); ++pulls) {
        ASSERT_TRUE(pull(*chat));
        shown = shownIds(*chat);
        ASSERT_TRUE(contiguous(shown, stored)) << "after pull " << pulls + 1;
    }
    EXPECT_EQ(shown, stored) << "pulling reaches every message";
}

// Bruno's text arrives while Anna opens the conversation, after its unread messages were looked up and before
// the rows are read: its row shows it read, so it is read in the store too (no badge left behind).
TEST_F(ConversationOpening, AMessageArrivingWhileTheConversationOpensIsReadLikeTheRowsShown) {
    std::shared_ptr<ArrivingWhileOpeningMessagesManager> arriving;
    ASSERT_NO_FATAL_FAILURE(startWith("arriving", arriving));
    storeTexts(0, 3, MyHV_Message::kStatusReceived);
    const std::string late = idAt(3);
    arriving->beforeFirstPage = [&] {
        // A read of the unread ones that had started already is let finish first (bounded: one that has not
        // started by then finds the late text whenever it runs).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until && manager()->getFirstUnreadMessageForConversation(conversationId))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        storeTexts(3, 1, MyHV_Message::kStatusReceived);
        MyPendrake::notificationCenter()->post(
            MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr,
            pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, late},
                     {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
    };
    auto chat = open(conversationId);
    ASSERT_FALSE(arriving->beforeFirstPage) << "the screen asked for its first page";
    ASSERT_TRUE(driver.runUntil([&] { return !shownIds(*chat).empty() && shownIds(*chat).back() == late; },
                                pf::Millis(15000)));
    EXPECT_TRUE(driver.runUntil(
        [&] { return manager()->getMessageById(late)->status() == MyHV_Message::kStatusRead; }, pf::Millis(15000)))
        << "shown read, stored " << manager()->getMessageById(late)->status();
    EXPECT_EQ(manager()->getFirstUnreadMessageForConversation(conversationId), nullptr);
}

// Anna's own message is told stored again (sent, its receipts) while the page that first brings its row is
// on its way to the screen, read before the change: the row shows what the store holds last. The event
// found no row to read again and the next read started after the row, so the picture kept its sending
// mark for good.
TEST_F(ConversationOpening, AMessageStoredAgainWhileItsFirstPageIsOnItsWayShowsAsStoredLast) {
    std::shared_ptr<ChangingAfterNextReadMessagesManager> changing;
    ASSERT_NO_FATAL_FAILURE(startWith("changing", changing));
    storeTexts(0, 3);
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return !chat->isFetchingNext() && shownIds(*chat).back() == idAt(2); }));
    auto statusShown = [&](const std::string& id) {
        for (const auto& m : chat->getAllMessagesShown())
            if (MyConversationMessageList::idOf(*m) == id) return m->status();
        return std::string("<not shown>");
    };
    auto tell = [&](const char* event, const std::string& id) {
        MyPendrake::notificationCenter()->post(event, nullptr,
                                               pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_MESSAGE_ID, id},
                                                        {MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, conversationId}});
    };
    int next = 3;
    for (const char* event : {MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, MyHV_Events::MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS}) {
        SCOPED_TRACE(event);
        const std::string own = idAt(next);
        const std::int64_t at = base + 1000 * next++;
        storeMessage(conversationId, own, at, "own text", app_testing::kAnnaId, MyHV_Message::kStatusSending);
        changing->changeAfterNextRead([&, own, at, event] {
            storeMessage(conversationId, own, at, "own text", app_testing::kAnnaId, MyHV_Message::kStatusSent);
            tell(event, own);
        });
        tell(MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, own);
        ASSERT_TRUE(driver.runUntil([&] { return changing->changed() && statusShown(own) != "<not shown>"; }));
        EXPECT_TRUE(driver.runUntil([&] { return statusShown(own) == MyHV_Message::kStatusSent && !chat->isFetchingNext(); },
                                    pf::Millis(5000)))
            << "shown " << statusShown(own);
    }
}

// A manager that answers later: the first load, a newer-messages fetch and a pull all land, and a screen
// gone before its answer came is left alone.
TEST_F(ConversationOpening, AnswersThatComeLaterAreTakenOnTheMainQueue) {
    std::shared_ptr<LaterAnsweringMessagesManager> later_manager;
    ASSERT_NO_FATAL_FAILURE(startWith("later", later_manager));
    storeTexts(0, 40);
    storeTexts(40, 5, MyHV_Message::kStatusReceived);
    auto chat = open(conversationId);
    ASSERT_TRUE(driver.runUntil([&] { return !chat->getAllMessagesShown().empty() && !chat->isFetchingNext(); }));
    EXPECT_GT(later_manager->answered.load(), 0);
    auto shown = shownIds(*chat);
    EXPECT_TRUE(contiguous(shown, storedIds()));
    EXPECT_EQ(shown.size(), 25u);
    EXPECT_EQ(shown.back(), idAt(44));

    storeTexts(45, 2);
    chat->fetchNextMessages(-1);
    ASSERT_TRUE(driver.runUntil([&] { return shownIds(*chat).back() == idAt(46) && !chat->isFetchingNext(); }));
    EXPECT_EQ(chat->getAllMessagesShown().size(), 27u);
    ASSERT_TRUE(pull(*chat));
    EXPECT_EQ(shownIds(*chat), storedIds()) << "the older page, with the two system messages";

    // Gone while its first page is asked for: the answer finds no screen and does nothing.
    const int before = later_manager->answered.load();
    later_manager->delayMillis = 300;
    {
        auto gone = std::make_shared<MyConversationChatViewController>(conversationId);
        driver.showWindow(std::make_shared<ui::NavigationController>(gone));
        ASSERT_TRUE(driver.runUntil([&] { return gone->isLoaded(); }));
        ASSERT_EQ(later_manager->answered.load(), before) << "asked, not answered yet";
        driver.showWindow(std::make_shared<ui::ViewController>());
    }
    ASSERT_TRUE(driver.runUntil([&] { return later_manager->answered.load() > before; }));
    driver.runFor(0.2);
}

}  // namespace
