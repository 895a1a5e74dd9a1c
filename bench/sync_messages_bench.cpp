// Receiving messages: 10k messages already on the server delivered through a conversation's message
// observer into the local store (parse, store, event), against raw bound SQLite inserts of the same rows
// (one transaction per message, WAL, synchronous NORMAL) in the same run. Prints the ratio.
// Receipts: the member's own messages watched one after the other (each as it is shown) in a group whose
// receipts' window holds thousands of others' messages, against the database client's own read of each
// message's recipients.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "bench/raw_message_insert.h"
#include "bench/temp_folder.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/tree/path.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/store_schema.h"
#include "store/store_sqlite.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_NodeClients.h"
#include "sync/MyHV_StoreTables.h"

namespace {

using bench_support::TempFolder;

using Clock = std::chrono::steady_clock;

// Each id ends in a seven-digit number (i = 0 gives "-Nbench-1000000"), so for the counts used
// here ids sort in the same order as creation times, which rise by one millisecond per message.
// Bob is the sender and alice the only recipient.
pf::Json serverMessage(int i) {
    std::string id = "-Nbench-" + std::to_string(1'000'000 + i);
    return {{"details",
             {{"messageId", id},
              {"conversationId", "bench"},
              {"conversation_type", "PRIVATE_GROUP"},
              {"message_type", "TEXT"},
              {"senderId", "bob"},
              {"sender_fullname", "Bob Example"},
              {"timestamp_creation", 1'700'000'000'000LL + i},
              {"timestamp_update", 1'700'000'000'000LL + i},
              {"text", "A message of ordinary length, about one line of chat text."},
              {"availability_status", "ENABLED"}}},
            {"media", {{"file_type", "TEXT"}}},
            {"recipients", {{"alice", {{"userId", "alice"}, {"status", "PENDING"}, {"timestamp_update", 1}}}}}};
}

// Answers the node clients' questions about the member with fixed values. The id has to be the one
// Device gives the store as its logged user, so that the clients and the tables work for the same
// owner.
class SignedIn : public MyHV_RecordInterfaces::DataManager, public MyHV_RecordInterfaces::UserLoggedManager {
public:
    std::optional<std::string> getUserLoggedId() override { return std::string("alice"); }
    // No stored membership: the whole conversation is read.
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(const std::string&) override {
        return nullptr;
    }
    void enableNotificationForConversation(const std::string&) override {}
    void disableNotificationForConversation(const std::string&) override {}
    bool isAdmin() override { return false; }
    bool isSponsor() override { return false; }
};

// The messages manager's save, straight into the table; recipients counted.
class StoringMessages : public MyHV_NodeClientInterfaces::MessagesManager {
public:
    explicit StoringMessages(std::shared_ptr<MyHV_DBManager> db) : db_(std::move(db)) {}
    // No batch is opened around the insert, so messages are stored one call at a time, and the
    // caller gets back whatever the table returns.
    std::shared_ptr<MyHV_Message> saveMessage(std::shared_ptr<MyHV_Message> message) override {
        return db_->messagesDBManager()->insertUpdateMessage(*message);
    }
    // The recipient is counted but not stored. When the count reaches exactly `until`, an empty
    // block goes to the main queue, which gives a waiting run loop something to run so that it
    // tests its condition again.
    void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient>, const std::string&) override {
        if (++recipients == until) pf::mainQueue().async([] {});
    }
    std::atomic<int> recipients{0};
    // The count starts at 0 and only rises, so -1 matches nothing until a benchmark sets a target.
    std::atomic<int> until{-1};

private:
    std::shared_ptr<MyHV_DBManager> db_;
};

// An in-memory back end, without rules.
std::shared_ptr<backend::Backend> openServer(const TempFolder& folder) {
    backend::BackendOptions options;
    options.durable = false;
    options.rulesEnabled = false;
    return backend::Backend::open(folder.path(), options);
}

// Alice's device: her store in `folder`, the messages node client connected to `server`.
struct Device {
    // Leaves the constructor only when the network reports a connection, so callers that start
    // their clock afterwards do not time the set-up. `core` is declared before `db`, and is
    // therefore built before it and destroyed after it.
    Device(const TempFolder& folder, const std::shared_ptr<backend::Backend>& server)
        : core(folder.file("demo_MyPendrakeDataBase.sqlite")) {
        // The member's centre is the default one (never deleted).
        std::shared_ptr<pf::NotificationCenter> center(&pf::NotificationCenter::defaultCenter(),
                                                       [](pf::NotificationCenter*) {});
        db = std::make_shared<MyHV_DBManager>(core);
        db->setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        db->initialize();
        auto member = std::make_shared<SignedIn>();
        manager = std::make_shared<StoringMessages>(db);
        auto clientServices = std::make_shared<MyHV_NodeClientServices>();
        clientServices->set<MyHV_RecordInterfaces::DataManager>(member);
        clientServices->set<MyHV_RecordInterfaces::UserLoggedManager>(member);
        clientServices->set<MyHV_NodeClientInterfaces::MessagesManager>(manager);
        MyHV_NodeClientInterfaces::useStoreTables(*clientServices, db);
        clientServices->setNotificationCenter(center);
        MyHV_NetworkManager::Services services;
        services.database = cloud::Database::open(backend::inProcessDatabase(server));
        // Kept before `services` is moved into the network manager, so a benchmark can read
        // through the same database client that the observers use.
        database = services.database;
        services.notifications = center;
        network = MyHV_NetworkManager::create(std::move(services));
        network->initialize();
        MyHV_NodeClientInterfaces::installNodeClients(*network, clientServices,
                                                      {MyHV_NodeClientInterfaces::NodeClient::Messages});
        pf::MainRunLoop::runUntil([&] { return network->isConnected(); });
    }
    // The order matters: handlers go first so that they start nothing new, then deliveries under
    // way are waited for, then the network is released, and last the blocks still on the main
    // queue are run. The store and `manager` outlive all this, because members are destroyed only
    // after the destructor's body.
    ~Device() {
        network->removeAllHandlers();
        network->waitForDeliveries();
        network.reset();
        pf::MainRunLoop::drain();
    }
    MyHV_CoreDataManager core;
    std::shared_ptr<MyHV_DBManager> db;
    std::shared_ptr<StoringMessages> manager;
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<MyHV_NetworkManager> network;
};

double rawInsertSeconds(const std::string& path, const pf::Json& list) {
    // Sized once and never grown, since `raw` holds pointers to its elements.
    std::vector<MyHV_Message> parsed(list.size());
    std::vector<const MyHV_Message*> raw;
    std::size_t i = 0;
    for (const auto& [key, value] : list.items()) {
        parsed[i].setFromDictionary(value);
        raw.push_back(&parsed[i++]);
    }
    // The messages are parsed before this call, so the raw time does not include parsing, whereas
    // the observer's time does.
    return bench_support::rawInsertMessagesSeconds(path, raw, "bench");
}

// Fills the server once, then for each pass times the raw inserts, connects a new device with an
// empty store, and times from the request to synchronise until the last "message added" event.
// Only the observer's time is reported as the iteration time; the raw time appears in the
// counters.
void BM_ReceiveMessagesThroughObserverVsRawInsert(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto quiet = pf::setLogSink({});  // silenced: trace lines are not even formatted
    TempFolder serverFolder;
    auto server = openServer(serverFolder);
    pf::Json list = pf::Json::object();
    for (int i = 0; i < count; ++i) {
        pf::Json m = serverMessage(i);
        list[m["details"]["messageId"].get<std::string>()] = m;
    }
    server->database().setValue(*pf::tree::Path::parse("demo/conversations/bench/messages"), list);
    server->database().flush();

    std::atomic<int> added{0};
    // Registered on the default centre, the one Device hands to its services. Being declared after
    // `added`, the observer is removed before the counter it refers to goes away. The empty block
    // at the last message wakes the wait below.
    pf::ScopedObserver observer(pf::NotificationCenter::defaultCenter(),
                                pf::NotificationCenter::defaultCenter().addObserver(
                                    MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr, nullptr,
                                    [&](const pf::Notification&) {
                                        if (++added == count) pf::mainQueue().async([] {});
                                    }));
    for (auto _ : state) {
        TempFolder folder;
        double raw = rawInsertSeconds(folder.file("raw.sqlite"), list);

        double ours = 0;
        {
            Device device(folder, server);
            // Reset for each pass, before synchronising starts, so events of an earlier pass do
            // not count towards this one.
            added = 0;
            auto start = Clock::now();
            device.network->messagesNetworkManager()->synchConversation("bench");
            // Waits for at most 600,000 ms, ten minutes. On a timeout the benchmark is marked as
            // failed, but the rest of this pass still runs.
            bool done = pf::MainRunLoop::runUntil([&] { return added.load() >= count; }, pf::Millis(600'000));
            ours = std::chrono::duration<double>(Clock::now() - start).count();
            if (!done) state.SkipWithError("not every message arrived");
        }

        state.SetIterationTime(ours);
        // Seconds to microseconds per message: 0.5 s for 10,000 messages gives 50.
        state.counters["raw_us_per_msg"] = raw * 1e6 / count;
        state.counters["observer_us_per_msg"] = ours * 1e6 / count;
        state.counters["ratio_to_raw"] = ours / raw;
        std::printf("observer into store: %.3f s, raw SQLite insert: %.3f s, ratio %.2f\n", ours, raw, ours / raw);
    }
    // Puts back the sink that was in place before this benchmark silenced it.
    pf::setLogSink(quiet);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReceiveMessagesThroughObserverVsRawInsert)
    ->Arg(10'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// An own message watched an hour back, then `others` messages of the group, then `own` messages of hers,
// each watched once the one before has brought its receipt (as a screen shows them one after the other).
void BM_OwnMessagesWatchedOneAfterTheOtherVsReadingEach(benchmark::State& state) {
    const int others = static_cast<int>(state.range(0));
    const int own = static_cast<int>(state.range(1));
    auto quiet = pf::setLogSink({});
    TempFolder serverFolder;
    auto server = openServer(serverFolder);
    const std::int64_t start = 1'700'000'000'000LL;
    pf::Json list = pf::Json::object();
    std::vector<std::shared_ptr<MyHV_Message>> watched;
    // A message of hers gets alice as sender and bob as its single recipient, so each watched
    // message is expected to bring one receipt. `watched` keeps her messages in the order they
    // were added, with the old one at index 0.
    auto add = [&](int i, std::int64_t at, bool mine) {
        pf::Json m = serverMessage(i);
        m["details"]["timestamp_creation"] = at;
        if (mine) {
            m["details"]["senderId"] = "alice";
            m["recipients"] = {{"bob", {{"userId", "bob"}, {"status", "RECEIVED"}, {"timestamp_update", at + 1}}}};
            watched.push_back(std::make_shared<MyHV_Message>());
            watched.back()->setFromDictionary(m);
        }
        list[m["details"]["messageId"].get<std::string>()] = m;
    };
    add(0, start, true);
    // 3,600,000 ms is the hour's gap. With 5,000 others, theirs fall at 1 to 5,000 ms past it, and
    // her first later message is number 5,001, at 5,001 ms past it.
    for (int i = 1; i <= others; ++i) add(i, start + 3'600'000 + i, false);
    for (int i = 1; i <= own; ++i) add(others + i, start + 3'600'000 + others + i, true);
    server->database().setValue(*pf::tree::Path::parse("demo/conversations/bench/messages"), list);
    server->database().flush();

    for (auto _ : state) {
        TempFolder folder;
        Device device(folder, server);
        auto client = device.network->messagesNetworkManager();
        // `told` is the total number of receipts since the device was made, not the number for
        // this message. Returns false if that total is not reached within ten minutes.
        auto watchUntilTold = [&](const std::shared_ptr<MyHV_Message>& message, int told) {
            // Set before the watch starts; otherwise the receipt could be counted before the
            // target is known, and no block would wake the loop.
            device.manager->until = told;
            client->synchMessageRecipients(message);
            return pf::MainRunLoop::runUntil([&] { return device.manager->recipients.load() >= told; },
                                             pf::Millis(600'000));
        };
        // Watched before the clock starts, so the cost of the first watch is left out of the
        // measured time.
        if (!watchUntilTold(watched.front(), 1)) state.SkipWithError("the first receipt never came");
        auto begin = Clock::now();
        // The old message already brought receipt 1, so message 1 waits for a total of 2 and
        // message 200 for 201.
        for (int i = 1; i <= own; ++i)
            if (!watchUntilTold(watched[static_cast<std::size_t>(i)], i + 1)) state.SkipWithError("a receipt never came");
        const double ours = std::chrono::duration<double>(Clock::now() - begin).count();

        // The same receipts read by the database client itself, one message's recipients at a time.
        begin = Clock::now();
        // Waits for each read to be answered before asking for the next, to match the
        // one-after-the-other watching above.
        for (int i = 1; i <= own; ++i) {
            bool read = false;
            const std::string id = MyHV_Json::text(watched[static_cast<std::size_t>(i)]->details()->messageId());
            device.database->referenceWithPath("demo/conversations/bench/messages/" + id + "/recipients")
                .observeSingleEventOfType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { read = true; });
            pf::MainRunLoop::runUntil([&] { return read; }, pf::Millis(600'000));
        }
        const double raw = std::chrono::duration<double>(Clock::now() - begin).count();

        state.SetIterationTime(ours);
        state.counters["raw_us_per_msg"] = raw * 1e6 / own;
        state.counters["watch_us_per_msg"] = ours * 1e6 / own;
        state.counters["ratio_to_raw"] = ours / raw;
        std::printf("%d own after %d others: watched %.3f s, read by the client %.3f s, ratio %.2f\n", own, others,
                    ours, raw, ours / raw);
    }
    pf::setLogSink(quiet);
    state.SetItemsProcessed(state.iterations() * own);
}
// Her 200 messages stay the same while the others grow from 5,000 to 20,000, so comparing the two
// runs shows how far the cost of a watch depends on the others' messages.
BENCHMARK(BM_OwnMessagesWatchedOneAfterTheOtherVsReadingEach)
    ->Args({5'000, 200})
    ->Args({20'000, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The generated main does not touch the log sink, which is why each benchmark above silences and
// restores it itself.
BENCHMARK_MAIN();
