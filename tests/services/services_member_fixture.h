#pragma once
// One app instance on an embedded back end of its own (demo data, live-stream constants, no access rules),
// with the real domain managers of this folder, signed in as a demo member. The other member of a
// two-member test acts on the back end's tree directly, as that member's device would.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/transport.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/tree/path.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "support/test_support.h"
#include "support/wrapped_transports.h"
#include "sync/MyHV_NetworkManager.h"

namespace services_testing {

inline constexpr const char* kAnna = "demoAnnaRossi";
inline constexpr const char* kBruno = "demoBrunoBianchi";
inline constexpr const char* kCarla = "demoCarlaAdmin";

inline MyHV_Managers::Factories realManagers() {
    MyHV_Managers::Factories f;
    f.messages = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_Messages_Manager>(s); };
    f.conversations = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_Conversations_Manager>(s); };
    f.invitations = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_Invitations_Manager>(s); };
    f.posts = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_Posts_Manager>(s); };
    f.sections = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_Sections_Manager>(s); };
    f.unreadCounters = [](const MyHV_SessionRef& s) { return std::make_shared<MyHV_UnreadMessagesCounter_Manager>(s); };
    return f;
}

// Signs a member in as the login screen does: the login, then the post-login chain (which may complete
// on a background queue, so its result is handed to the main loop).
inline void signInThroughPostLogin(const std::shared_ptr<MyHV_Login_Manager>& login,
                                   const std::shared_ptr<MyHV_Data_Manager>& data, const std::string& email,
                                   const std::string& password) {
    bool done = false;
    pf::OptError error;
    login->login(email, password, [&](pf::OptError e) {
        error = e;
        done = true;
    });
    // Generous: a sign-in hashes the password, slow on a loaded machine.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, std::chrono::seconds(60)));
    ASSERT_FALSE(error) << error->description;
    done = false;
    data->initializeProfileJustLoggedIn([&](pf::OptError e) {
        pf::mainQueue().async([&, e] {
            error = e;
            done = true;
        });
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, std::chrono::seconds(60)));
    ASSERT_FALSE(error) << error->description;
}

// The embedded back end of the services tests: in memory, with the shipped access rules, the demo data
// and the live-stream constants; nothing when any step fails. A clock given is the back end's (its server
// timestamps), e.g. one set apart from the devices'.
inline std::shared_ptr<backend::Backend> openDemoBackend(const std::string& folder,
                                                         std::function<std::int64_t()> clock = {}) {
    backend::BackendOptions options;
    options.durable = false;
    options.clock = std::move(clock);
    backend::useFastPasswordHashing(folder);
    auto server = backend::Backend::open(folder, options);
    if (!server || backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()) ||
        backend::publishLiveStreamConstants(*server))
        return nullptr;
    return server;
}

// The in-process transports, with a server that can be frozen: while frozen, requests still reach the back
// end (which applies them) but nothing it says comes back (data, write answers) and uploads are not answered,
// with the connection up, as with a stopped server process. A lost connection still reaches the client.
class FreezableLink : public MyHV_BackendLink {
public:
    // While frozen, the back end's answers (data, write results) are held; resume passes them on.
    class Database : public testing_support::HoldingDatabase {
    public:
        using HoldingDatabase::HoldingDatabase;
        void freeze() {
            hold([](const cloud::DatabaseServerMessage& message) {
                return message.kind == cloud::DatabaseServerMessage::Kind::Data ||
                       message.kind == cloud::DatabaseServerMessage::Kind::WriteResult;
            });
        }
        void resume() { release(); }
    };

    // Uploads wait while frozen; resume lets them go on, fail refuses them. A held upload its caller cancels
    // ends as the network client ends one (which looks at the cancel every second, answered or not).
    class Storage : public testing_support::PassingStorage, public std::enable_shared_from_this<Storage> {
    public:
        using PassingStorage::PassingStorage;
        void upload(const std::string& path, const IdToken& idToken, const std::string& contentType,
                    std::shared_ptr<const std::vector<std::uint8_t>> data, std::size_t chunkSize, Progress progress,
                    std::function<bool()> cancelled, MetadataReply reply) override {
            auto go = [=, inner = inner_] {
                inner->upload(path, idToken, contentType, data, chunkSize, progress, cancelled, reply);
            };
            std::unique_lock lock(mutex_);
            if (!frozen_) {
                lock.unlock();
                return go();
            }
            held_.push_back({go, [reply] { reply(std::nullopt, pf::Error{"storage", -1, "unreachable"}); },
                             [reply] { reply(std::nullopt, pf::Error{"storage", -13040, "cancelled"}); }, cancelled});
            lock.unlock();
            watchCancels();
        }
        void freeze() {
            std::lock_guard lock(mutex_);
            frozen_ = true;
        }
        std::size_t heldUploads() {
            std::lock_guard lock(mutex_);
            return held_.size();
        }
        // Ends the freeze: the held uploads go on, or fail as a stopped server's do.
        void resume(bool fail) {
            std::deque<Held> held;
            {
                std::lock_guard lock(mutex_);
                frozen_ = false;
                held.swap(held_);
            }
            for (auto& h : held) fail ? h.refuse() : h.go();
        }

    private:
        struct Held {
            std::function<void()> go, refuse, cancel;
            std::function<bool()> cancelled;
        };
        void watchCancels() {
            std::weak_ptr<Storage> weak = weak_from_this();
            pf::after(pf::Millis(50), pf::globalQueue(), [weak] {
                auto self = weak.lock();
                if (!self) return;
                std::vector<Held> ended;
                bool holding = false;
                {
                    std::lock_guard lock(self->mutex_);
                    for (auto it = self->held_.begin(); it != self->held_.end();) {
                        if (it->cancelled && it->cancelled()) {
                            ended.push_back(std::move(*it));
                            it = self->held_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    holding = !self->held_.empty();
                }
                for (auto& h : ended) h.cancel();
                if (holding) self->watchCancels();
            });
        }

        std::mutex mutex_;
        bool frozen_ = false;
        std::deque<Held> held_;
    };

    std::shared_ptr<backend::Backend> open(const std::string&, bool) override { return nullptr; }
    MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
        database = std::make_shared<Database>(backend::inProcessDatabase(server));
        storage = std::make_shared<Storage>(backend::inProcessStorage(server));
        return {database, backend::inProcessAuth(server), storage, backend::inProcessMessaging(server)};
    }

    std::shared_ptr<Database> database;
    std::shared_ptr<Storage> storage;
};

class MemberFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server = openDemoBackend(dir.path() + "/backend");
        ASSERT_TRUE(server);
        MyPendrake::Options o;
        o.dataFolder = dir.path() + "/app";
        o.backend = server;
        o.backendLink = backendLink;
        o.factories = realManagers();
        app = std::make_unique<MyPendrake::Instance>(o);
        MyPendrake::configure();
        ASSERT_TRUE(pf::MainRunLoop::runUntil([] {
            auto n = MyPendrake::networkManager();
            return n && n->isConnected();
        }));
    }

    void TearDown() override {
        app.reset();
        pf::MainRunLoop::drain();
    }

    // Signs in and runs the post-login chain to its completion.
    void signIn(const std::string& email, const std::string& password) {
        ASSERT_NO_FATAL_FAILURE(
            signInThroughPostLogin(MyPendrake::loginManager(), MyPendrake::dataManager(), email, password));
        settle();
    }
    void signInAnna() { signIn("anna.rossi@pendrake.demo", "anna-demo-1"); }
    void signInBruno() { signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2"); }

    void logout() {
        bool done = false;
        MyPendrake::loginManager()->logout([&](pf::OptError) { done = true; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        settle();
    }

    // Lets the back end and the node clients deliver what is pending.
    void settle() {
        server->database().flush();
        if (auto n = MyPendrake::networkManager()) n->waitForDeliveries();
        pf::MainRunLoop::drain();
        if (auto n = MyPendrake::networkManager()) n->waitForDeliveries();
        pf::MainRunLoop::drain();
    }

    // Waits (driving the main loop and the node clients) until the condition holds.
    bool waitFor(const std::function<bool()>& condition) {
        return pf::MainRunLoop::runUntil(
            [&] {
                if (auto n = MyPendrake::networkManager()) n->waitForDeliveries();
                return condition();
            },
            std::chrono::milliseconds(10000));
    }

    // The back end's tree below "demo".
    pf::Json tree(const std::string& path) {
        return server->database().value(*backend::db::Path::parse("demo/" + path));
    }
    void writeTree(const std::string& path, const pf::Json& value) {
        server->database().setValue(*backend::db::Path::parse("demo/" + path), value);
        server->database().flush();
    }

    // A conversation node written by another member's device: members {id: status}.
    void writeConversation(const std::string& cid, const std::string& type,
                           const std::vector<std::pair<std::string, std::string>>& members,
                           std::int64_t created = 1000) {
        pf::Json users = pf::Json::object();
        for (const auto& [id, status] : members) {
            users[id] = {
                {"userId", id}, {"status", status}, {"timestamp_joined", created}, {"timestamp_invited", created}};
        }
        writeTree("conversations/" + cid + "/info",
                  {{"details",
                    {{"conversationId", cid},
                     {"conversation_type", type},
                     {"creatorId", members.empty() ? std::string() : members.front().first},
                     {"with_admin", "DISABLED"},
                     {"name", cid},
                     {"streamingId", "s"},
                     {"timestamp_creation", created},
                     {"timestamp_update", created},
                     {"availability_status", "ENABLED"}}},
                   {"users", users}});
    }
    // A membership of the signed-in member, in the store only.
    void storeMembership(const std::string& cid, const std::string& type, const std::string& status) {
        db()->usersPrivateDBManager()->insertUpdateUserPrivateConversation(*data()->getUserLoggedId(), cid,
                                                                           {{"conversationId", cid},
                                                                            {"conversation_type", type},
                                                                            {"status", status},
                                                                            {"status_notifications", "ENABLED"},
                                                                            {"timestamp_joined", 100}});
    }
    void writeMembership(const std::string& uid, const std::string& cid, const std::string& type,
                         const std::string& status, std::int64_t readTimestamp = 0, std::int64_t joined = 1000) {
        writeTree("users/" + uid + "/private/conversations/" + cid, {{"conversationId", cid},
                                                                     {"conversation_type", type},
                                                                     {"status", status},
                                                                     {"status_notifications", "ENABLED"},
                                                                     {"timestamp_invited", joined},
                                                                     {"timestamp_joined", joined},
                                                                     {"timestamp_update", joined},
                                                                     {"last_message_readId", ""},
                                                                     {"last_message_read_timestamp", readTimestamp}});
    }
    // A message written by another member's device.
    void writeMessage(const std::string& cid, const std::string& mid, const std::string& type,
                      const std::string& sender, std::int64_t created, const std::string& kind = "TEXT") {
        writeTree("conversations/" + cid + "/messages/" + mid, messageValue(cid, mid, type, sender, created, kind));
    }
    static pf::Json messageValue(const std::string& cid, const std::string& mid, const std::string& type,
                                 const std::string& sender, std::int64_t created, const std::string& kind = "TEXT") {
        return {{"details",
                 {{"messageId", mid},
                  {"conversationId", cid},
                  {"conversation_type", type},
                  {"message_type", kind},
                  {"senderId", sender},
                  {"sender_fullname", sender},
                  {"timestamp_creation", created},
                  {"text", mid},
                  {"timestamp_update", created},
                  {"availability_status", "ENABLED"}}}};
    }

    static std::shared_ptr<MyHV_Data_Manager> data() { return MyPendrake::dataManager(); }
    static std::shared_ptr<MyHV_DBManager> db() { return MyPendrake::dbManager(); }
    template <class T, class I>
    static std::shared_ptr<T> as(const std::shared_ptr<I>& i) {
        return std::dynamic_pointer_cast<T>(i);
    }
    static std::shared_ptr<MyHV_Sections_Manager> sections() {
        return as<MyHV_Sections_Manager>(data()->sectionsManager());
    }

    static std::shared_ptr<MyHV_Messages_Manager> messages() {
        return as<MyHV_Messages_Manager>(data()->messagesManager());
    }
    static std::shared_ptr<MyHV_Conversations_Manager> conversations() {
        return as<MyHV_Conversations_Manager>(data()->conversationsManager());
    }
    static std::shared_ptr<MyHV_Invitations_Manager> invitations() {
        return as<MyHV_Invitations_Manager>(data()->invitationsManager());
    }
    static std::shared_ptr<MyHV_Posts_Manager> posts() { return as<MyHV_Posts_Manager>(data()->postsManager()); }
    static std::shared_ptr<MyHV_UnreadMessagesCounter_Manager> unread() {
        return as<MyHV_UnreadMessagesCounter_Manager>(data()->unreadMessageManager());
    }

    testing_support::TempDir dir;
    // How the instance reaches the back end; nothing: the composition root's.
    std::shared_ptr<MyHV_BackendLink> backendLink;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> app;
};

}  // namespace services_testing
