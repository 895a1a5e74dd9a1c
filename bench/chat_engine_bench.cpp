// The chat engine's member store against raw SQLite with the same schema,
// journal settings and commit policy, and the one-to-one send-to-delivered
// latency and the group fan-out on the embedded back end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/inprocess_transport.h"
#include "bench/temp_folder.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

std::vector<chat::ChatMessage> makeMessages(int n) {
    std::vector<chat::ChatMessage> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        chat::ChatMessage m;
        m.messageId = "m" + std::to_string(i);
        m.storedConversationId = "bob";
        m.sender = "alice";
        m.recipient = "bob";
        m.senderFullname = "Alice";
        m.recipientFullName = "Bob";
        m.text = "message number " + std::to_string(i);
        m.date = 1.7e9 + i;
        m.status = 100;
        m.mtype = "text";
        m.channel_type = "direct";
        out.push_back(std::move(m));
    }
    return out;
}

void BM_ChatStoreInsert(benchmark::State& state) {
    auto messages = makeMessages(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench_support::TempFolder dir;
        chat::ChatDB db;
        db.createDBWithName("alice", dir.path());
        auto batch = messages;
        auto start = std::chrono::steady_clock::now();
        db.insertMessages(std::move(batch));
        db.waitForWrites();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same rows, existence check and bound insert, in one transaction.
void BM_RawSqliteInsert(benchmark::State& state) {
    auto messages = makeMessages(static_cast<int>(state.range(0)));
    std::vector<std::string> snapshots;
    for (const auto& m : messages) snapshots.push_back(m.snapshotAsJSONString());
    for (auto _ : state) {
        bench_support::TempFolder dir;
        {
            chat::ChatDB schema;  // same file layout and settings
            schema.createDBWithName("alice", dir.path());
        }
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() + "/alice_chat.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "select 1 from messages where messageId = ?", -1, &check, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "insert into messages (messageId, conversationId, sender, recipient, text_body, status, "
                           "timestamp, type, channel_type, snapshot) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr);
        auto start = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            sqlite3_bind_text(check, 1, m.messageId->c_str(), -1, SQLITE_TRANSIENT);
            bool exists = sqlite3_step(check) == SQLITE_ROW;
            sqlite3_reset(check);
            if (exists) continue;
            sqlite3_bind_text(st, 1, m.messageId->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, m.storedConversationId->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, m.sender->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, m.recipient->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 5, m.text->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 6, m.status);
            sqlite3_bind_double(st, 7, m.date);
            sqlite3_bind_text(st, 8, m.mtype->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 9, m.channel_type->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 10, snapshots[i].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sqlite3_finalize(check);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A throwaway back end; it installs the chat functions of "chat" when it opens.
std::shared_ptr<backend::Backend> openBackend(bench_support::TempFolder& dir) {
    backend::BackendOptions options;
    options.durable = false;
    return backend::Backend::open(dir.file("backend"), options);
}

// A member's engine on the shared back end, with its own documents folder.
std::shared_ptr<chat::ChatManager> startMember(const std::shared_ptr<backend::Backend>& server,
                                               bench_support::TempFolder& dir, const std::string& uid) {
    std::filesystem::create_directories(dir.file(uid));
    chat::ChatManager::Services s;
    s.database = cloud::Database::open(backend::inProcessDatabase(server));
    s.database->setAuthUid(uid);
    s.documentsFolder = dir.file(uid);
    auto m = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, s);
    m->startWithUser(chat::ChatUser(uid, uid));
    return m;
}

// Time from Alice's send until her copy reads 250 (Bob's device took it in).
void BM_SendToDelivered(benchmark::State& state) {
    auto previousSink = pf::setLogSink({});
    bench_support::TempFolder dir;
    auto server = openBackend(dir);
    auto alice = startMember(server, dir, "alice");
    auto bob = startMember(server, dir, "bob");
    auto toBob = alice->getConversationHandlerForRecipient(chat::ChatUser("bob", "bob"));
    auto toAlice = bob->getConversationHandlerForRecipient(chat::ChatUser("alice", "alice"));
    toBob->connect();
    toAlice->connect();
    std::string waiting;
    bool delivered = false;
    toBob->events().observeEvent(chat::kMessageChanged, [&](const chat::ChatMessage& m) {
        if (m.messageId == waiting && m.status == chat::status::kRecipientReceived) delivered = true;
    });
    for (auto _ : state) {
        delivered = false;
        auto start = std::chrono::steady_clock::now();
        toBob->sendTextMessage("ping");
        waiting = *toBob->messages().back().messageId;
        if (!pf::MainRunLoop::runUntil([&] { return delivered; })) state.SkipWithError("not delivered");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    toBob.reset();
    toAlice.reset();
    alice.reset();
    bob.reset();
    server->database().flush();
    pf::MainRunLoop::drain();
    pf::setLogSink(previousSink);
}

// Time from Alice's send to a group of N members until the back end has
// written every member's copy and summary.
void BM_GroupSendFanOut(benchmark::State& state) {
    auto previousSink = pf::setLogSink({});
    bench_support::TempFolder dir;
    auto server = openBackend(dir);
    auto alice = startMember(server, dir, "alice");
    pf::Json members = {{"alice", 1}};
    for (int i = 1; i < state.range(0); ++i) members["member" + std::to_string(i)] = 1;
    server->database().setValue(*backend::db::Path::parse("apps/chat/groups/g1"),
                                {{"owner", "alice"}, {"name", "Bench"}, {"members", members}, {"createdOn", 1}});
    server->database().flush();
    auto group = alice->getConversationHandlerForGroup("g1", "Bench");
    for (auto _ : state) {
        bool sent = false;
        auto start = std::chrono::steady_clock::now();
        group->sendTextMessage("hello all", [&](const chat::ChatMessage&, const pf::OptError&) { sent = true; });
        if (!pf::MainRunLoop::runUntil([&] { return sent; })) state.SkipWithError("not sent");
        server->database().flush();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    group.reset();
    alice.reset();
    server->database().flush();
    pf::MainRunLoop::drain();
    pf::setLogSink(previousSink);
}

}  // namespace

BENCHMARK(BM_ChatStoreInsert)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteInsert)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SendToDelivered)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_GroupSendFanOut)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

BENCHMARK_MAIN();
