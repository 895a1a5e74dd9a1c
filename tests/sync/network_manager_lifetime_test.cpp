// What outlives the network manager and what ends with a member's session: replies still on their way
// when the manager is released, node clients that work in flight keeps, and reads still waiting at logout.
// Nothing of it may reach a released manager (ASan shows a reach; here the outcomes show it: the work is
// dropped or answered with code 0, and nothing more is sent or written).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/loopback_server.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/transport.h"
#include "support/wrapped_transports.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_Sections_NetworkManager.h"
#include "sync/sync_fakes.h"
#include "sync/sync_fixture.h"

namespace {

using namespace sync_testing;

const pf::Error kGeneric = MyHV_Utils::createGenericErrorWithCode(0);

// Where a request waits until the test opens it; arrivals wake the main loop.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        wakeMainLoop();
        changed_.wait(lock, [&] { return open_; });
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// The live-stream endpoints, the server time or the session answer held at a gate when asked.
class SlowLiveStreamServer {
public:
    SlowLiveStreamServer() {
        auto& s = server_.server();
        s.set_keep_alive_max_count(1);
        s.Get("/time", [this](const httplib::Request&, httplib::Response& res) {
            if (holdTime) timeGate.pass();
            res.set_content(R"({"timestamp": 1700000000123})", "application/json");
        });
        s.Get("/session/1v1", [this](const httplib::Request&, httplib::Response& res) {
            sessionGate.pass();
            res.set_content(R"({"sessionId": "S1"})", "application/json");
        });
        EXPECT_TRUE(server_.start());
    }
    ~SlowLiveStreamServer() {
        timeGate.open();
        sessionGate.open();
    }
    // The constants the manager's default reader finds in the member's store (no output key: the reply
    // passes undecrypted).
    std::vector<std::pair<std::string, std::string>> constants() const {
        return {{"STREAMING_GET_TIMESTAMP_URL", server_.url("/time")},
                {"STREAMING_CREATE_SESSION_1V1_URL", server_.url("/session/1v1")},
                {"CREATE_SESSION_PWD_INPUT", "session-in"}};
    }

    bool holdTime = false;
    Gate timeGate;
    Gate sessionGate;  // every session request passes it (and waits while it is shut)

private:
    testing_support::LoopbackServer server_;
};

// The in-process transport with the back end's messages held while asked, and what was sent recorded.
class RecordingDatabase : public testing_support::HoldingDatabase {
public:
    using HoldingDatabase::HoldingDatabase;

    void send(cloud::DatabaseRequest request) override {
        {
            std::lock_guard lock(mutex_);
            if (request.kind == cloud::DatabaseRequest::Kind::Listen) listens_.push_back(request.path.toString());
            if (request.kind == cloud::DatabaseRequest::Kind::Unlisten) unlistens_.push_back(request.path.toString());
            if (request.kind == cloud::DatabaseRequest::Kind::Write) ++writes_;
        }
        wakeMainLoop();
        HoldingDatabase::send(std::move(request));
    }
    int listensOf(const std::string& path) { return count(listens_, path); }
    int unlistensOf(const std::string& path) { return count(unlistens_, path); }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    int count(const std::vector<std::string>& list, const std::string& path) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(list.begin(), list.end(), path));
    }

    std::mutex mutex_;
    std::vector<std::string> listens_, unlistens_;
    int writes_ = 0;
};

// Records one answer of (value, error) from any thread.
template <class Value>
struct Answers {
    void add(Value value, pf::OptError error) {
        std::lock_guard lock(mutex);
        values.push_back(std::move(value));
        errors.push_back(std::move(error));
        wakeMainLoop();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    std::mutex mutex;
    std::vector<Value> values;
    std::vector<pf::OptError> errors;
};

class NetworkManagerLifetimeTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        // A database of its own over the holding transport (the fixture's stays unused).
        transport = std::make_shared<RecordingDatabase>(backend::inProcessDatabase(backend));
        database = cloud::Database::open(transport);
        backend::signInDatabase(*backend, *database, "syncMember");
        hooks.data->setUser("syncMember");
        startNetwork();
        hooks.install(*network);
    }

    void storeConstants(const std::vector<std::pair<std::string, std::string>>& constants) {
        for (const auto& [id, value] : constants)
            hooks.constants->insertUpdateConstant(id, {{"details", {{"constantId", id}, {"value", value}}}});
    }

    // Releases the manager as its owner does at the end of a session: nothing else holds it.
    void releaseManager() {
        std::weak_ptr<MyHV_NetworkManager> weak = network;
        network.reset();
        ASSERT_TRUE(weak.expired());
    }

    std::shared_ptr<RecordingDatabase> transport;
    NodeClientFakes hooks;
};

// MARK: - Replies pending when the manager goes

enum class Pending { ServerTime, IdToken, SessionReply };

TEST_F(NetworkManagerLifetimeTest, ALiveStreamRequestWhoseManagerHasGoneIsAnsweredWithCodeZeroAndGoesNoFurther) {
    const struct {
        const char* name;
        Pending pending;
    } cases[] = {
        {"server time", Pending::ServerTime}, {"ID token", Pending::IdToken}, {"session reply", Pending::SessionReply}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!network) {
            startNetwork();
            hooks.install(*network);
        }
        SlowLiveStreamServer server;
        storeConstants(server.constants());
        server.holdTime = c.pending == Pending::ServerTime;
        if (c.pending != Pending::SessionReply) server.sessionGate.open();
        // The reader keeps the request's thread until the token has been given: whatever that thread still
        // holds then must not let the request go on.
        std::mutex tokenMutex;
        std::function<void(std::optional<std::string>)> giveToken;
        Gate tokenGate;
        struct Opener {
            Gate& gate;
            ~Opener() { gate.open(); }
        } tokenGateOpener{tokenGate};
        if (c.pending == Pending::IdToken) {
            network->liveStream().setIdTokenReader([&](std::function<void(std::optional<std::string>)> give) {
                {
                    std::lock_guard lock(tokenMutex);
                    giveToken = std::move(give);
                }
                tokenGate.pass();
            });
        }
        auto tokenAsked = [&] { return tokenGate.arrived() == 1; };

        Answers<std::optional<std::string>> answers;
        network->streaming_getSessionForConversation("conv1", "1_V_1", "u1",
                                                     [&](std::optional<std::string> value, pf::OptError error) {
                                                         answers.add(std::move(value), std::move(error));
                                                     });
        switch (c.pending) {
            case Pending::ServerTime:
                ASSERT_TRUE(waitFor([&] { return server.timeGate.arrived() == 1; }));
                break;
            case Pending::IdToken:
                ASSERT_TRUE(waitFor(tokenAsked));
                break;
            case Pending::SessionReply:
                ASSERT_TRUE(waitFor([&] { return server.sessionGate.arrived() == 1; }));
                break;
        }
        const int sessionRequestsBefore = server.sessionGate.arrived();
        releaseManager();
        server.timeGate.open();
        server.sessionGate.open();
        if (c.pending == Pending::IdToken) {
            std::lock_guard lock(tokenMutex);
            giveToken("id-token");
        }
        tokenGate.open();

        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.count() == 1; }, pf::Millis(20000)));
        EXPECT_FALSE(answers.values[0]);
        EXPECT_EQ(answers.errors[0], kGeneric);
        settle();
        EXPECT_EQ(answers.count(), 1u);
        EXPECT_EQ(server.sessionGate.arrived(), sessionRequestsBefore);
    }
}

// A read, an observer and a write of a node client, each with the back end's answer held when the
// manager goes. The read and the observer are dropped; the write's completion is the caller's own and
// still hears how the write ended.
TEST_F(NetworkManagerLifetimeTest, DatabaseAnswersArrivingAfterTheManagerHasGoneReachNothing) {
    serverSet("demo/sections/s1", {{"details", {{"sectionId", "s1"}, {"name", "One"}}}});
    enum class Kind { Read, Observer, Write };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"read", Kind::Read}, {"observer", Kind::Observer}, {"write", Kind::Write}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!network) {
            startNetwork();
            hooks.install(*network);
        }
        auto sections = network->sectionsNetworkManager();
        auto invitations = network->invitationsNetworkManager();
        transport->hold();
        Answers<std::shared_ptr<MyHV_Section>> read;
        std::optional<pf::OptError> written;
        switch (c.kind) {
            case Kind::Read:
                sections->checkSection("s1", [&](std::shared_ptr<MyHV_Section> s, pf::OptError e) { read.add(s, e); });
                ASSERT_TRUE(waitFor([&] { return transport->listensOf("/demo/sections/s1") == 1; }));
                break;
            case Kind::Observer:
                sections->synchSectionsDetails("s1");
                ASSERT_TRUE(waitFor([&] { return transport->listensOf("/demo/sections/s1/details") == 1; }));
                break;
            case Kind::Write: {
                auto invitation = std::make_shared<MyHV_Invitation>();
                invitation->setFromDictionary(
                    {{"details", {{"invitationId", "i1"}, {"invited_UserId", "u7"}, {"status", "ACCEPTED"}}}});
                invitations->updateInvitations(invitation, [&](pf::OptError e) { written = e; });
                ASSERT_TRUE(waitFor([&] { return transport->writes() == 1; }));
                break;
            }
        }
        sections.reset();
        invitations.reset();
        releaseManager();
        transport->release();
        settle();
        EXPECT_EQ(read.count(), 0u);
        {
            std::lock_guard lock(hooks.sections->mutex);
            EXPECT_TRUE(hooks.sections->savedSections.empty());
            EXPECT_TRUE(hooks.sections->savedDetails.empty());
        }
        if (c.kind == Kind::Write) {
            ASSERT_TRUE(waitFor([&] { return written.has_value(); }));
            EXPECT_FALSE(*written);
        }
    }
}

// MARK: - Node clients kept after the manager has gone

TEST_F(NetworkManagerLifetimeTest, ANodeClientKeptAfterItsManagerHasGoneWritesNothingAndAnswersCodeZero) {
    auto sections = network->sectionsNetworkManager();
    auto invitations = network->invitationsNetworkManager();
    releaseManager();

    auto invitation = std::make_shared<MyHV_Invitation>();
    invitation->setFromDictionary({{"details", {{"invited_UserId", "u7"}, {"status", "PENDING"}}}});
    std::optional<pf::OptError> created, updated;
    invitations->createInvitation(invitation, [&](pf::OptError e) { created = e; });
    invitations->updateInvitations(invitation, [&](pf::OptError e) { updated = e; });
    sections->addLivestreamingSeconds("s1", 30, {});
    // At once, before the calls returned.
    ASSERT_TRUE(created && updated);
    EXPECT_EQ(*created, kGeneric);
    EXPECT_EQ(*updated, kGeneric);
    settle();
    EXPECT_EQ(transport->writes(), 0);
    EXPECT_TRUE(serverValue("demo/mailbox").is_null());
    EXPECT_TRUE(serverValue("demo/sections").is_null());
}

// MARK: - The end of a member's session

// At logout the member's reads still waiting stop listening before the member's token goes, so the
// sign-out refuses nothing, and their callers hear code 0 instead of waiting for ever.
TEST_F(NetworkManagerLifetimeTest, AReadStillWaitingAtLogoutStopsListeningAndAnswersCodeZero) {
    serverSet("demo/sections/s1", {{"details", {{"sectionId", "s1"}, {"name", "One"}}}});
    auto sections = network->sectionsNetworkManager();
    transport->hold();
    Answers<std::shared_ptr<MyHV_Section>> read;
    sections->checkSection("s1", [&](std::shared_ptr<MyHV_Section> s, pf::OptError e) { read.add(s, e); });
    ASSERT_TRUE(waitFor([&] { return transport->listensOf("/demo/sections/s1") == 1; }));

    network->removeAllHandlers();
    ASSERT_TRUE(waitFor([&] { return read.count() == 1; }));
    EXPECT_FALSE(read.values[0]);
    EXPECT_EQ(read.errors[0], kGeneric);
    EXPECT_EQ(transport->unlistensOf("/demo/sections/s1"), 1);

    database->setAuth(std::nullopt, std::nullopt);
    transport->release();
    settle();
    EXPECT_EQ(read.count(), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("with error"), std::string::npos) << line;
    std::lock_guard lock(hooks.sections->mutex);
    EXPECT_TRUE(hooks.sections->savedSections.empty());
}

}  // namespace
