// Receiving messages: 10k messages already on the server delivered through a conversation's message
// observer into the local store (parse, store, event), against raw bound SQLite inserts of the same rows
// (one transaction per message, WAL, synchronous NORMAL) in the same run. Prints the ratio.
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

// The messages manager's save, straight into the table.
class StoringMessages : public MyHV_NodeClientInterfaces::MessagesManager {
public:
    explicit StoringMessages(std::shared_ptr<MyHV_DBManager> db) : db_(std::move(db)) {}
    std::shared_ptr<MyHV_Message> saveMessage(std::shared_ptr<MyHV_Message> message) override {
        return db_->messagesDBManager()->insertUpdateMessage(*message);
    }
    void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient>, const std::string&) override {}

private:
    std::shared_ptr<MyHV_DBManager> db_;
};

double rawInsertSeconds(const std::string& path, const pf::Json& list) {
    std::vector<MyHV_Message> parsed(list.size());
    std::vector<const MyHV_Message*> raw;
    std::size_t i = 0;
    for (const auto& [key, value] : list.items()) {
        parsed[i].setFromDictionary(value);
        raw.push_back(&parsed[i++]);
    }
    return bench_support::rawInsertMessagesSeconds(path, raw, "bench");
}

void BM_ReceiveMessagesThroughObserverVsRawInsert(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto quiet = pf::setLogSink({});  // silenced: trace lines are not even formatted
    TempFolder serverFolder;
    backend::BackendOptions options;
    options.durable = false;
    options.rulesEnabled = false;
    auto server = backend::Backend::open(serverFolder.path(), options);
    pf::Json list = pf::Json::object();
    for (int i = 0; i < count; ++i) {
        pf::Json m = serverMessage(i);
        list[m["details"]["messageId"].get<std::string>()] = m;
    }
    server->database().setValue(*pf::tree::Path::parse("demo/conversations/bench/messages"), list);
    server->database().flush();

    // The member's centre is the default one, observed below (never deleted).
    std::shared_ptr<pf::NotificationCenter> center(&pf::NotificationCenter::defaultCenter(),
                                                   [](pf::NotificationCenter*) {});
    std::atomic<int> added{0};
    pf::ScopedObserver observer(pf::NotificationCenter::defaultCenter(),
                                pf::NotificationCenter::defaultCenter().addObserver(
                                    MyHV_Events::MyHV_EVENT_MESSAGE_ADDED, nullptr, nullptr,
                                    [&](const pf::Notification&) {
                                        if (++added == count) pf::mainQueue().async([] {});
                                    }));
    for (auto _ : state) {
        TempFolder folder;
        double raw = rawInsertSeconds(folder.file("raw.sqlite"), list);

        MyHV_CoreDataManager core(folder.file("demo_MyPendrakeDataBase.sqlite"));
        auto db = std::make_shared<MyHV_DBManager>(core);
        db->setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        db->initialize();
        auto member = std::make_shared<SignedIn>();
        auto clientServices = std::make_shared<MyHV_NodeClientServices>();
        clientServices->set<MyHV_RecordInterfaces::DataManager>(member);
        clientServices->set<MyHV_RecordInterfaces::UserLoggedManager>(member);
        clientServices->set<MyHV_NodeClientInterfaces::MessagesManager>(std::make_shared<StoringMessages>(db));
        MyHV_NodeClientInterfaces::useStoreTables(*clientServices, db);
        clientServices->setNotificationCenter(center);
        MyHV_NetworkManager::Services services;
        services.database = cloud::Database::open(backend::inProcessDatabase(server));
        services.notifications = center;
        auto network = MyHV_NetworkManager::create(std::move(services));
        network->initialize();
        MyHV_NodeClientInterfaces::installNodeClients(*network, clientServices, {MyHV_NodeClientInterfaces::NodeClient::Messages});
        pf::MainRunLoop::runUntil([&] { return network->isConnected(); });
        added = 0;

        auto start = Clock::now();
        network->messagesNetworkManager()->synchConversation("bench");
        bool done = pf::MainRunLoop::runUntil([&] { return added.load() >= count; }, pf::Millis(600'000));
        double ours = std::chrono::duration<double>(Clock::now() - start).count();
        if (!done) state.SkipWithError("not every message arrived");

        network->removeAllHandlers();
        network->waitForDeliveries();
        network.reset();
        pf::MainRunLoop::drain();

        state.SetIterationTime(ours);
        state.counters["raw_us_per_msg"] = raw * 1e6 / count;
        state.counters["observer_us_per_msg"] = ours * 1e6 / count;
        state.counters["ratio_to_raw"] = ours / raw;
        std::printf("observer into store: %.3f s, raw SQLite insert: %.3f s, ratio %.2f\n", ours, raw, ours / raw);
    }
    pf::setLogSink(quiet);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReceiveMessagesThroughObserverVsRawInsert)
    ->Arg(10'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
