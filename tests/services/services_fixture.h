/*
 * Gives a test an app instance joined to a back end in the same process, and ways to drive it and
 * see what it did. SetUp opens the back end, loads its data, then builds the instance, whose
 * replaced managers come from the factories of LaterManagers and write into one shared log.
 * Results may arrive on other threads, so CallLog, EventRecorder and Answer each store them under
 * their own mutex and then post to the main queue, where the test waits in a run loop. The
 * instance has to go before the back end and the LaterManagers it points to.
 */
#pragma once
// The whole client without screens on an embedded back end with the demo data: an isolated MyPendrake
// instance (own data folder, user defaults, credential store and local store), configured as at launch,
// with recording stand-ins for the managers that later layers build.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "services/MyHV_Conversations_Manager.h"
#include "platform/tree/path.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace services_testing {

// The posted block does nothing itself: it gives the main queue work after a result was stored on
// another thread, while a test waits there on a condition.
inline void wakeMainLoop() {
    pf::mainQueue().async([] {});
}

// Calls recorded in order, from any thread.
class CallLog {
public:
    void add(std::string call) {
        {
            // The inner scope frees the mutex before the main loop is woken, so a condition that
            // reads the log there does not have to wait for this thread.
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        wakeMainLoop();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        // A copy taken under the lock, so the caller can walk it while other threads go on adding.
        return calls_;
    }
    // Matches the whole entry, prefix and argument included: "conversations.enable:c1" is found,
    // "conversations.enable" alone is not.
    bool contains(const std::string& call) const {
        std::lock_guard lock(mutex_);
        for (const auto& c : calls_)
            if (c == call) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The managers of later layers with their chain steps replaced: each call is recorded, then the test's
// action runs. What the node clients and records call of them is the real managers'.
struct LaterManagers {
    // Shared, so that an EventRecorder can be given the same log; calls and notifications then
    // stand in one list, in the order they were added.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Each hook runs after its call is logged, on the thread that made the call. An empty hook is
    // skipped, and the step then ends with the log entry.
    std::function<void()> onInitializeInvitation;
    std::function<void()> onInitializePosts;
    std::function<void()> onInvitationsLogout;
    std::function<void()> onConversationsLogout;

    // The factories and the managers they build keep a plain pointer to this object, so it must
    // stay at its address and outlive them.
    MyHV_Managers::Factories factories();
};

// The overrides do not call the base class, so the real step does not run; what should follow it
// has to come from the hook. Methods not overridden here stay the real manager's.
struct RecordingInvitations : MyHV_Invitations_Manager {
    RecordingInvitations(const MyHV_SessionRef& session, LaterManagers* owner)
        : MyHV_Invitations_Manager(session), owner(owner) {}
    void initializeInvitation() override {
        owner->log->add("invitations.initializeInvitation");
        if (owner->onInitializeInvitation) owner->onInitializeInvitation();
    }
    void logout() override {
        owner->log->add("invitations.logout");
        if (owner->onInvitationsLogout) owner->onInvitationsLogout();
    }
    LaterManagers* owner;
};

// Of these overrides only logout has a hook. The push calls log the conversation id after a colon,
// so a test can tell which conversation was meant.
struct RecordingConversations : MyHV_Conversations_Manager {
    RecordingConversations(const MyHV_SessionRef& session, LaterManagers* owner)
        : MyHV_Conversations_Manager(session), owner(owner) {}
    void initializeConversations() override { owner->log->add("conversations.initializeConversations"); }
    void logout() override {
        owner->log->add("conversations.logout");
        if (owner->onConversationsLogout) owner->onConversationsLogout();
    }
    void enablePushForConversation(const std::string& id) override { owner->log->add("conversations.enable:" + id); }
    void disablePushForConversation(const std::string& id) override { owner->log->add("conversations.disable:" + id); }
    LaterManagers* owner;
};

struct RecordingSections : MyHV_Sections_Manager {
    RecordingSections(const MyHV_SessionRef& session, LaterManagers* owner)
        : MyHV_Sections_Manager(session), owner(owner) {}
    void initializeSections() override { owner->log->add("sections.initializeSections"); }
    LaterManagers* owner;
};

struct RecordingPosts : MyHV_Posts_Manager {
    RecordingPosts(const MyHV_SessionRef& session, LaterManagers* owner) : MyHV_Posts_Manager(session), owner(owner) {}
    void initializePosts() override {
        owner->log->add("posts.initializePosts");
        if (owner->onInitializePosts) owner->onInitializePosts();
    }
    LaterManagers* owner;
};

inline MyHV_Managers::Factories LaterManagers::factories() {
    MyHV_Managers::Factories f;
    f.invitations = [this](const MyHV_SessionRef& session) {
        return std::make_shared<RecordingInvitations>(session, this);
    };
    f.conversations = [this](const MyHV_SessionRef& session) {
        return std::make_shared<RecordingConversations>(session, this);
    };
    f.sections = [this](const MyHV_SessionRef& session) { return std::make_shared<RecordingSections>(session, this); };
    f.posts = [this](const MyHV_SessionRef& session) { return std::make_shared<RecordingPosts>(session, this); };
    return f;
}

// Records the notifications of the given names, from any thread.
class EventRecorder {
public:
    // Observes the current instance's centre.
    explicit EventRecorder(std::vector<std::string> names, std::shared_ptr<CallLog> log = {})
        : log_(std::move(log)), center_(MyPendrake::notificationCenter()) {
        // Without a centre from the current instance the recorder falls back to the default one,
        // so there is always a centre to observe.
        if (!center_) center_ = testing_support::defaultCenter();
        auto& center = *center_;
        for (auto& name : names) {
            observers_.emplace_back(center,
                                    center.addObserver(name, nullptr, nullptr, [this](const pf::Notification& n) {
                                        {
                                            std::lock_guard lock(mutex_);
                                            events_.push_back(n);
                                        }
                                        // Logged after the event is stored and its lock freed:
                                        // whoever sees "event:" plus the name in the log also
                                        // finds the notification in events().
                                        if (log_) log_->add("event:" + n.name);
                                        wakeMainLoop();
                                    }));
        }
    }
    std::vector<pf::Notification> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // The comparison adds 1 or 0, so this counts the notifications with exactly this name.
        for (const auto& e : events_) n += e.name == name;
        return n;
    }

private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    std::vector<pf::Notification> events_;
    std::shared_ptr<pf::NotificationCenter> center_;  // outlives observers_
    // Declared last, so destroyed first: the observations end while the log, the mutex and the
    // list their callback uses still exist.
    std::vector<pf::ScopedObserver> observers_;
};

// Waits for one completion of an asynchronous call.
template <class... Args>
class Answer {
public:
    std::function<void(Args...)> callback() {
        // Each call appends one tuple of its arguments, so a completion that fires twice shows as
        // size() 2 instead of overwriting the first answer.
        return [this](Args... args) {
            {
                std::lock_guard lock(mutex_);
                values_.emplace_back(std::move(args)...);
            }
            wakeMainLoop();
        };
    }
    // The count is the total since construction, not the number of new answers: after one answer,
    // wait() returns true at once and wait(2) waits for the second. False means the time ran out
    // first.
    bool wait(std::size_t count = 1, pf::Millis timeout = pf::Millis(5000)) {
        return pf::MainRunLoop::runUntil([&] { return size() >= count; }, timeout);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    std::tuple<Args...> at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        // Throws std::out_of_range when answer i has not arrived, so wait for i + 1 answers first.
        return values_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::tuple<Args...>> values_;
};

// The id, addresses and passwords must match the accounts in the demo data, or signing in with
// them fails.
inline constexpr const char* kAnnaId = "demoAnnaRossi";
inline constexpr const char* kAnnaEmail = "anna.rossi@pendrake.demo";
inline constexpr const char* kAnnaPassword = "anna-demo-1";
inline constexpr const char* kCarlaEmail = "carla.admin@pendrake.demo";
inline constexpr const char* kCarlaPassword = "carla-demo-3";

class ServicesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string backendFolder = dir.path() + "/backend";
        backend::useFastPasswordHashing(backendFolder);
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(backendFolder, options);
        ASSERT_TRUE(server);
        // Both calls return something that tests true on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()));
        ASSERT_FALSE(backend::publishLiveStreamConstants(*server));
        startInstance();
    }

    // The instance goes first, while its back end is still there; the drain then runs what both
    // left on the main queue, before the fixture's members are destroyed.
    void TearDown() override {
        instance.reset();
        server.reset();
        pf::MainRunLoop::drain();
    }

    // Can be called again to restart the app on the same data folder. Reset the instance first:
    // the assignment builds the new one before it frees the old, and the two would overlap.
    void startInstance() {
        MyPendrake::Options options;
        options.dataFolder = dir.path() + "/app";
        options.backend = server;
        // Read only here, so a test that wants the built-in managers must clear the flag before
        // SetUp, or restart the instance after changing it.
        if (useRecordingManagers) options.factories = later.factories();
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        // Returning only once connected lets a test start signing in straight away.
        ASSERT_TRUE(waitFor([] { return MyPendrake::networkManager()->isConnected(); }));
    }

    // Signs in through the login manager; the error, if any.
    pf::OptError signIn(const std::string& email, const std::string& password) {
        Answer<pf::OptError> answer;
        MyPendrake::loginManager()->login(email, password, answer.callback());
        EXPECT_TRUE(answer.wait());
        return std::get<0>(answer.at(0));
    }

    // Registers a new account (signed in at once); its id.
    std::string registerMember(const std::string& email, const std::string& name = "Nora",
                               const std::string& surname = "Neri") {
        Answer<std::optional<std::string>, pf::OptError> answer;
        MyPendrake::loginManager()->registerNewUser(name, surname, email, "fresh-pass-1", "Genova", "Ospedale Galliera",
                                                    "Tarvessa_ID", answer.callback());
        EXPECT_TRUE(answer.wait());
        auto [id, error] = answer.at(0);
        EXPECT_FALSE(error);
        // An empty id means that registration failed; the expectation above has then already
        // marked the test as failed.
        return id.value_or("");
    }

    // Runs the post-login chain; its error, if any (domain "test" when it did not answer).
    pf::OptError runChain() {
        Answer<pf::OptError> answer;
        MyPendrake::dataManager()->initializeProfileJustLoggedIn(answer.callback());
        // Silence comes back as an error and not as a test failure, unlike in signIn, so a test
        // can expect the chain to stall.
        if (!answer.wait()) return pf::Error{"test", -1, "the chain did not answer"};
        return std::get<0>(answer.at(0));
    }

    // Reads the back end's own tree, past the client and its store. The path starts at the root
    // and must be one that parses, since the result is dereferenced unchecked.
    pf::Json serverValue(const std::string& at) { return server->database().value(*backend::db::Path::parse(at)); }
    void serverSet(const std::string& at, pf::Json value) {
        server->database().setValue(*backend::db::Path::parse(at), std::move(value));
        server->database().flush();
    }

    // Generous: only a fault, never a loaded machine, should end a wait.
    static bool waitFor(const std::function<bool()>& pred) { return pf::MainRunLoop::runUntil(pred, pf::Millis(30000)); }
    // Lets queued deliveries run: the node clients' queues, then the main queue.
    static void settle() {
        // There may be no network manager, for instance after the instance was reset; then only
        // the main loop runs.
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        pf::MainRunLoop::runFor(pf::Millis(100));
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    // Declared before the instance and so destroyed after it, as the recording managers point
    // here.
    LaterManagers later;
    // False: the built-in managers of the later layers instead of the recording stand-ins.
    bool useRecordingManagers = true;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> instance;
};

}  // namespace services_testing
