// Unread totals as the unread counters build them: one count of "RECEIVED", non-"SYSTEM" messages per
// open conversation, summed, over 1,000 conversations and 100k stored messages of the signed-in member,
// against raw SQLite running the same bound COUNT on the same file. Also the type-wide counts of public
// and private conversations. full_scan_steps stays 0 when every count is answered from an index.
// Also the news badge of Anna's app on the demo back end, whose news section holds a member's post of a
// 600 KB title and a 1 MB message beside 50 short ones, against raw SQLite reading the columns a count
// needs (id, conversation, details) of the same sections.
// Also the pending invitations the chats tab's badge counts: Mallory's 5 groups, each with a 600 KB name
// and a 1 MB newest text, against raw SQLite reading the invitations and the groups' members.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "bench/temp_folder.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "store/store_sqlite.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using bench_support::TempFolder;

// Message i goes to conversation i % 1,000, so a member gets 100 seeded messages per conversation.
// Of the 100,000 rows for alice, 40,000 are READ or SYSTEM (33,334 + 10,000, less the 3,334 that
// are both), which leaves 60,000 seeded rows to count.
constexpr int kConversations = 1'000;
constexpr int kMessages = 100'000;

using Clock = std::chrono::steady_clock;

// Starting from 100,000 keeps the ids at one length: 0 gives "-Conv100000" and 999 gives
// "-Conv100999". The seeding and both ways of counting build their ids here, so they stay in step.
std::string conversationId(int i) {
    return "-Conv" + std::to_string(100'000 + i);
}
// The type follows from the conversation's number, so the seeded messages of one conversation
// share one type. Of 1,000 conversations 334 come out as "1_V_1" and 333 as each group type.
const char* typeOf(int i) {
    static const char* types[] = {"1_V_1", "PRIVATE_GROUP", "PUBLIC_GROUP"};
    return types[i % 3];
}

// db is built from core, so core has to stay declared first: members are constructed in
// declaration order and destroyed in reverse, db before core.
struct Store {
    explicit Store(const std::string& path) : core(path), db(core) {
        // The signed-in member is fixed to "alice", one of the two owners fill() writes and the
        // one rawTotal() binds. With another name here the two totals would disagree.
        db.setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        db.initialize();
    }
    MyHV_CoreDataManager core;
    MyHV_DBManager db;
};

// 100 messages per conversation: a third read, a tenth system messages, the rest unread; plus the same
// amount for another member on the device, which every count must skip.
void fill(const std::string& path) {
    {
        // Schema and indexes as the app makes them, with one row the table itself wrote.
        Store store(path);
        MyHV_Message first;
        first.setFromDictionary({{"details", {{"messageId", "-First"}, {"conversationId", conversationId(0)}}}});
        store.db.messagesDBManager()->insertUpdateMessage(first);
    }
    pf::OptError error;
    // The Store above has left its scope by now, so it is destroyed before this second connection
    // writes to the same file.
    auto raw = pd::store::SqliteDatabase::open(path, error);
    if (!raw) std::abort();
    // One transaction holds the 200,000 inserts. Without it SQLite would commit each row by itself
    // and the seeding would take far longer.
    raw->exec("BEGIN");
    auto st = raw->prepare(
        "INSERT INTO DB_Messages (messageId, ownerId, conversationId, conversation_type, message_type, status, "
        "json_details, json_media, json_recipients, timestamp_creation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) std::abort();
    // Both owners get the same conversations, types and statuses. The owner's name is part of the
    // message id, "-Malice1000000" against "-Mbob1000000", so the two sets do not share ids.
    for (const char* owner : {"alice", "bob"}) {
        for (int i = 0; i < kMessages; ++i) {
            const int c = i % kConversations;
            const std::string id = std::string("-M") + owner + std::to_string(1'000'000 + i);
            // Because 1,000 is divisible by 10, the SYSTEM rows fall on the conversations whose
            // number ends in 0, and the seeded rows of those add nothing to the total. READ moves
            // around instead, since 1,000 % 3 is 1: conversation 1 gets it at i = 2,001, then at
            // 5,001.
            const char* kind = i % 10 == 0 ? "SYSTEM" : "TEXT";
            const char* status = i % 3 == 0 ? "READ" : "RECEIVED";
            st->bindAll({id, std::string(owner), conversationId(c), std::string(typeOf(c)), std::string(kind),
                         std::string(status), std::string("{\"messageId\":\"" + id + "\"}"), std::string("{}"),
                         std::string("{}"), static_cast<std::int64_t>(1'700'000'000'000LL + i)});
            st->run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this has to come before the next row.
            st->reset();
        }
    }
    raw->exec("COMMIT");
}

struct Fixture {
    Fixture() {
        path = folder.file("demo_MyPendrakeDataBase.sqlite");
        fill(path);
        store = std::make_unique<Store>(path);
    }
    // Declared before store so that it is destroyed after it: the store lets go of the database
    // file while the folder object still exists.
    TempFolder folder;
    std::string path;
    std::unique_ptr<Store> store;
};

// Built on the first call and kept until the process ends, so both message benchmarks share one
// seeded file. They call it ahead of their loops, which keeps the seeding out of the measured
// time.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same COUNT the table runs, bound, one per conversation.
std::int64_t rawTotal(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    // IS and IS NOT treat NULL as an ordinary value: a row without a message_type passes IS NOT
    // 'SYSTEM' and is counted, where <> would drop it. The statement is prepared once per call, so
    // the raw time includes one compile for 1,000 counts.
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*) FROM DB_Messages WHERE conversationId IS ?1 AND ownerId IS ?2 AND status IS ?3 "
                       "AND message_type IS NOT ?4",
                       -1, &st, nullptr);
    std::int64_t total = 0;
    for (int c = 0; c < kConversations; ++c) {
        const std::string id = conversationId(c);
        // The id is a local of this round, hence SQLITE_TRANSIENT, which makes SQLite take its own
        // copy. The literals below last as long as the program and need none.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "alice", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, "RECEIVED", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, "SYSTEM", -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return total;
}

// Runs the store and raw SQLite in turn within each iteration, so both meet the same conditions.
// The store's pass goes to the benchmark's clock; the raw pass is added to base alone.
void BM_UnreadTotals1000Conversations(benchmark::State& state) {
    auto& f = fixture();
    auto table = f.store->db.messagesDBManager();
    sqlite3* raw = nullptr;
    // A separate read-only connection to the file the store has open, so the baseline cannot alter
    // the rows being counted.
    sqlite3_open_v2(f.path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The store is shared between benchmarks and its step count carries over, so the counter
    // reported below is the difference from this value.
    const auto scansBefore = f.store->core.fullScanSteps();
    std::int64_t total = 0;
    double ours = 0;
    double base = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        total = 0;
        for (int c = 0; c < kConversations; ++c) {
            total += static_cast<std::int64_t>(table->getUnreadMessagesNum(conversationId(c), 0));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        ours += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        const auto check = rawTotal(raw);
        base += std::chrono::duration<double>(Clock::now() - start).count();
        // Different totals would mean the two times measure different work, so the run is reported
        // as an error and not as a number.
        if (check != total) state.SkipWithError("store and raw SQLite disagree");
    }
    sqlite3_close(raw);
    state.counters["unread_total"] = static_cast<double>(total);
    // ours is the sum of seconds over the iterations: 0.5 s in 10 iterations gives 50 ms. The
    // ratio further down needs no such division, because both sums cover the same iterations.
    state.counters["store_ms"] = ours * 1e3 / state.iterations();
    state.counters["raw_ms"] = base * 1e3 / state.iterations();
    state.counters["ratio_to_raw"] = ours / base;
    state.counters["full_scan_steps"] = static_cast<double>(f.store->core.fullScanSteps() - scansBefore);
}
// With manual time the library goes by the SetIterationTime values. By wall clock the raw pass
// would be counted as the store's work.
BENCHMARK(BM_UnreadTotals1000Conversations)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnreadByConversationType(benchmark::State& state) {
    auto& f = fixture();
    auto table = f.store->db.messagesDBManager();
    const auto scansBefore = f.store->core.fullScanSteps();
    std::uint64_t total = 0;
    for (auto _ : state) {
        // No baseline runs inside this loop, so the library's own timing fits. One iteration is
        // the pair of counts, public and private.
        total = table->getUnreadMessagesNumPublic() + table->getUnreadMessagesNumPrivate();
        benchmark::DoNotOptimize(total);
    }
    state.counters["unread_total"] = static_cast<double>(total);
    // The steps are summed over the whole run, not averaged, so a single scan in one iteration
    // still shows.
    state.counters["full_scan_steps"] = static_cast<double>(f.store->core.fullScanSteps() - scansBefore);
}
BENCHMARK(BM_UnreadByConversationType)->Unit(benchmark::kMillisecond);

// Anna signed in on the demo back end, her news section holding the long post and 50 short ones (every
// tenth flagged as seen).
struct NewsWorld {
    // The order matters: back end with demo data, app instance, connection, sign-in, first profile
    // read, and then the posts. A wait that reaches its two-minute limit aborts the process, so no
    // benchmark measures a half-built world.
    NewsWorld() {
        backend::BackendOptions options;
        options.durable = false;
        backend::useFastPasswordHashing(folder.path() + "/backend");
        server = backend::Backend::open(folder.path() + "/backend", options);
        // A true result from loadDemoDataOnce counts as failure. The null check comes first, so
        // server is dereferenced only when it was opened.
        if (!server || backend::loadDemoDataOnce(*server, backend::defaultDemoFolder())) std::abort();
        MyPendrake::Options o;
        o.dataFolder = folder.path() + "/app";
        o.backend = server;
        instance = std::make_unique<MyPendrake::Instance>(std::move(o));
        MyPendrake::configure();
        const auto generous = pf::Millis(120'000);
        if (!pf::MainRunLoop::runUntil([] { return MyPendrake::networkManager()->isConnected(); }, generous))
            std::abort();
        bool done = false;
        // done records that the callback ran, whatever error it carries. The same flag serves the
        // next step, which is why it is cleared before that step begins.
        MyPendrake::loginManager()->login("anna.rossi@pendrake.demo", "anna-demo-1", [&](pf::OptError) { done = true; });
        if (!pf::MainRunLoop::runUntil([&] { return done; }, generous)) std::abort();
        done = false;
        MyPendrake::dataManager()->initializeProfileJustLoggedIn([&](pf::OptError) {
            // done is a plain bool that the wait below reads, so it is set from the main queue,
            // whatever thread the completion arrives on.
            pf::mainQueue().async([&] { done = true; });
        });
        if (!pf::MainRunLoop::runUntil([&] { return done; }, generous)) std::abort();
        MyPendrake::networkManager()->waitForDeliveries();
        // Draining after the wait lets main-queue work left by the deliveries run before the posts
        // are written.
        pf::MainRunLoop::drain();

        auto db = MyPendrake::dbManager();
        const std::string anna = *MyPendrake::dataManager()->getUserLoggedId();
        // Writes a post straight into the app's local store, not through the back end. The fields
        // that rawPostsOfSections() looks at sit under "details", while the long texts go under
        // "main".
        auto post = [&](const std::string& id, const std::string& title, const std::string& message) {
            db->postsDBManager()->insertUpdatePost(id, {{"details",
                                                         {{"postId", id},
                                                          {"sectionId", "demoSectionNews"},
                                                          {"creatorId", "demoMallory"},
                                                          {"conversationId", "-Conv" + id},
                                                          {"timestamp_creation", 1'700'000'000'000LL},
                                                          {"availability_status", "ENABLED"}}},
                                                        {"main", {{"title", title}, {"message", message}}}});
        };
        post("-LongPost", std::string(600'000, 'T'), std::string(1'000'000, 'M'));
        for (int i = 0; i < 50; ++i) {
            const std::string id = "-Short" + std::to_string(i);
            post(id, "A short title", "A short message of a few words.");
            // This marks posts 0, 10, 20, 30 and 40 as seen, which leaves 45 short posts and the
            // long one without the flag.
            if (i % 10 == 0)
                db->usersPrivateDBManager()->insertUpdateUserPrivatePost(
                    anna, id, {{"postId", id}, {"status", "NONE"}, {"visualized", "YES"}});
        }
        // The sections come with the sign-in's first reads, maybe after it.
        auto sections = std::dynamic_pointer_cast<MyHV_Sections_Manager>(MyPendrake::dataManager()->sectionsManager());
        if (!pf::MainRunLoop::runUntil([&] { return sections->getSection("demoSectionNews") != nullptr; }, generous))
            std::abort();
        // Every section of the news page is taken, not just the seeded one, so the raw count can
        // also include posts that came with the demo data.
        for (const auto& section : sections->getAllSectionsForNewsPage())
            sectionIds.push_back(MyHV_Json::text(section->details()->sectionId()));
        owner = anna;
    }
    // The app instance goes first, and the drain then runs what it left on the main loop while
    // server and folder are still there. Both are destroyed later, with the other members.
    ~NewsWorld() {
        instance.reset();
        pf::MainRunLoop::drain();
    }
    TempFolder folder;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> instance;
    std::vector<std::string> sectionIds;
    std::string owner;
};

// The columns a count of the sections' posts needs, read with raw SQLite from the app's store file.
std::int64_t rawPostsOfSections(sqlite3* db, const std::vector<std::string>& sections, const std::string& owner) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT postId, conversationId, json_details FROM DB_Posts WHERE ownerId IS ?1 AND sectionId IS ?2",
                       -1, &st, nullptr);
    std::int64_t rows = 0;
    for (const auto& section : sections) {
        sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, section.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto details = pf::Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
            // A post without an availability_status counts as available, because the default ""
            // differs from "DISABLED".
            rows += details.value("availability_status", "") != "DISABLED" ? 1 : 0;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return rows;
}

// Signing in is done once. The news and the invitation benchmarks use the same world, and it lives
// until the process ends.
NewsWorld& newsWorld() {
    static NewsWorld world;
    return world;
}

void BM_NewsBadgeWithALongPost(benchmark::State& state) {
    auto& world = newsWorld();
    auto unread =
        std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(MyPendrake::dataManager()->unreadMessageManager());
    sqlite3* raw = nullptr;
    const std::string file = MyPendrake::dbManager()->coreDataManager().storePath();
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::int64_t badge = 0;
    std::int64_t posts = 0;
    double ours = 0;
    double base = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        badge = unread->getNewsBadge();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        ours += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        posts = rawPostsOfSections(raw, world.sectionIds, world.owner);
        base += std::chrono::duration<double>(Clock::now() - start).count();
    }
    sqlite3_close(raw);
    // 51 is the long post plus the 50 short ones. More is accepted, since the sections may hold
    // other posts; fewer would mean the baseline did not read what was seeded.
    if (posts < 51) state.SkipWithError("the news section is not all stored");
    state.counters["news_badge"] = static_cast<double>(badge);
    state.counters["posts"] = static_cast<double>(posts);
    state.counters["badge_ms"] = ours * 1e3 / state.iterations();
    state.counters["raw_ms"] = base * 1e3 / state.iterations();
    state.counters["ratio_to_raw"] = ours / base;
}
BENCHMARK(BM_NewsBadgeWithALongPost)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kLongGroups = 5;

// The invitations and their groups' members, read with raw SQLite from the app's store file.
std::int64_t rawPendingInvitations(sqlite3* db, const std::string& owner) {
    sqlite3_stmt* invitations = nullptr;
    sqlite3_stmt* users = nullptr;
    sqlite3_prepare_v2(db, "SELECT json_details FROM DB_Invitations WHERE status IS 'PENDING' AND userId IS ?1", -1,
                       &invitations, nullptr);
    sqlite3_prepare_v2(db, "SELECT json_users FROM DB_Conversations WHERE conversationId IS ?1 AND ownerId IS ?2", -1,
                       &users, nullptr);
    sqlite3_bind_text(invitations, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
    std::int64_t pending = 0;
    while (sqlite3_step(invitations) == SQLITE_ROW) {
        auto details = pf::Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(invitations, 0)));
        const std::string conversation = details.value("conversationId", "");
        sqlite3_bind_text(users, 1, conversation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(users, 2, owner.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(users) == SQLITE_ROW) {
            auto members = pf::Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(users, 0)));
            // An owner missing from the member list falls back to an empty object and so to status
            // "", which still counts as pending. Only "ACTIVE", a member who has already joined,
            // is left out.
            pending += members.value(owner, pf::Json::object()).value("status", "") != "ACTIVE" ? 1 : 0;
        }
        // Ends the inner lookup so that the next invitation can bind its own conversation id to
        // the same statement.
        sqlite3_reset(users);
    }
    sqlite3_finalize(invitations);
    sqlite3_finalize(users);
    return pending;
}

// Stores the groups and their invitations first, outside the measured loop, then times the
// manager's list against the raw reading.
void BM_PendingInvitationsIntoLongGroups(benchmark::State& state) {
    auto& world = newsWorld();
    auto db = MyPendrake::dbManager();
    const std::int64_t at = 1'700'000'000'000LL;
    for (int i = 0; i < kLongGroups; ++i) {
        // The ids depend on i alone. The library may call this function several times while it
        // settles on an iteration count, and each call then writes the same five groups.
        const std::string group = "-LongGroup" + std::to_string(i);
        db->conversationsDBManager()->insertUpdateConversation(
            group, {{"details",
                     {{"conversationId", group},
                      {"conversation_type", "PRIVATE_GROUP"},
                      {"creatorId", "demoMallory"},
                      {"name", std::string(600'000, 'N')},
                      {"timestamp_creation", at},
                      {"availability_status", "ENABLED"}}},
                    {"users",
                     {{"demoMallory", {{"userId", "demoMallory"}, {"status", "ACTIVE"}}},
                      {world.owner, {{"userId", world.owner}, {"status", "PENDING"}}}}},
                    {"last_message", {{"text", std::string(1'000'000, 'L')}, {"timestamp_creation", at + i}}}});
        const std::string invitation = "-LongInvitation" + std::to_string(i);
        db->invitationsDBManager()->insertUpdateInvitation(invitation, {{"details",
                                                                         {{"invitationId", invitation},
                                                                          {"conversationId", group},
                                                                          {"invited_UserId", world.owner},
                                                                          {"invited_by_UserId", "demoMallory"},
                                                                          {"status", "PENDING"},
                                                                          {"timestamp_creation", at + i}}}});
    }
    auto invitations =
        std::dynamic_pointer_cast<MyHV_Invitations_Manager>(MyPendrake::dataManager()->invitationsManager());
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db->coreDataManager().storePath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::size_t listed = 0;
    std::int64_t rawListed = 0;
    double ours = 0;
    double base = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        listed = invitations->getAllPendingInvitations().size();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        ours += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        rawListed = rawPendingInvitations(raw, world.owner);
        base += std::chrono::duration<double>(Clock::now() - start).count();
    }
    sqlite3_close(raw);
    // At least the five seeded invitations must be listed; the demo data may add others. The raw
    // number is reported beside it and not compared.
    if (listed < std::size_t(kLongGroups)) state.SkipWithError("the invitations are not all listed");
    state.counters["pending"] = static_cast<double>(listed);
    state.counters["raw_pending"] = static_cast<double>(rawListed);
    state.counters["list_ms"] = ours * 1e3 / state.iterations();
    state.counters["raw_ms"] = base * 1e3 / state.iterations();
    state.counters["ratio_to_raw"] = ours / base;
}
BENCHMARK(BM_PendingInvitationsIntoLongGroups)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before the benchmarks run, because both fixtures are built inside them, on first use.
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so what is left is a mistake on the
    // command line and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
