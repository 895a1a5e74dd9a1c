// A change of membership (leave, accept, reject, a favourite with its discussion) while the connection to
// the back end is cut or the back end is frozen: whatever the member is told, her records, the
// conversation's and the invitation (what the other members' devices read) end up agreeing, the message
// that says she joined or left is there exactly when the change is (once, on the other member's device
// too), and a change she was told failed is not applied later and works when she tries again.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "backend/inprocess_transport.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_PushManager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"

using namespace services_testing;

namespace {

using Req = cloud::DatabaseRequest;
using Msg = cloud::DatabaseServerMessage;

// The member's database connection through a switch the test throws at the first write that touches one of
// the watched locations: the write is lost on its way (Before) or reaches the back end and its answer is
// lost (After), and the connection drops as the network's would, until reconnect(). With AfterItsData the
// back end's data of the write still comes through the listens and only its answer is lost (over the
// network the answer and the listens' streams travel apart). Or every write is held, as a frozen back end
// holds what it has taken, until resume() hands them over.
class CutTransport : public cloud::DatabaseTransport, public std::enable_shared_from_this<CutTransport> {
public:
    enum class Cut { Before, After, AfterItsData };

    explicit CutTransport(std::shared_ptr<cloud::DatabaseTransport> inner)
        : inner_(std::move(inner)), relay_(std::make_shared<Relay>()) {}

    std::string databaseUrl() const override { return inner_->databaseUrl(); }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override {
        relay_->outer = std::move(receiver);
        // The back end answers after the write's data: the connection drops at the answer, off its thread.
        relay_->lose = [weak = weak_from_this()](std::uint64_t connection) {
            pf::globalQueue().async([weak, connection] {
                if (auto self = weak.lock()) self->drop(connection);
            });
        };
        inner_->setReceiver(relay_);
    }
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        {
            std::lock_guard lock(relay_->mutex);
            if (down_) return std::nullopt;
        }
        return inner_->connect(std::move(idToken));
    }
    void send(Req r) override {
        std::unique_lock lock(relay_->mutex);
        if (relay_->cut.count(r.connection)) return;  // a dropped connection carries nothing
        if (r.kind == Req::Kind::Write && frozen_) {
            held_.push_back(std::move(r));
            return;
        }
        if (r.kind == Req::Kind::Write && cut_ && touchesWatched(r)) {
            auto cut = *cut_;
            cut_.reset();
            const auto connection = r.connection;
            if (cut == Cut::AfterItsData) {
                relay_->answerLost = {connection, r.requestId};
                lock.unlock();
                inner_->send(std::move(r));
                return;
            }
            lock.unlock();
            if (cut == Cut::After) inner_->send(std::move(r));
            drop(connection);
            return;
        }
        lock.unlock();
        inner_->send(std::move(r));
    }

    void cutAt(Cut cut, std::vector<std::string> watched) {
        std::lock_guard lock(relay_->mutex);
        cut_ = cut;
        watched_.clear();
        for (const auto& w : watched) watched_.push_back(*pf::tree::Path::parse("demo/" + w));
    }
    bool dropped() {
        std::lock_guard lock(relay_->mutex);
        return down_;
    }
    void reconnect() {
        {
            std::lock_guard lock(relay_->mutex);
            down_ = false;
        }
        Msg m;
        m.kind = Msg::Kind::BackendAvailable;
        deliver(m);
    }
    void freeze() {
        std::lock_guard lock(relay_->mutex);
        frozen_ = true;
    }
    std::size_t held() {
        std::lock_guard lock(relay_->mutex);
        return held_.size();
    }
    void resume() {
        std::deque<Req> held;
        {
            std::lock_guard lock(relay_->mutex);
            frozen_ = false;
            held.swap(held_);
        }
        for (auto& r : held) inner_->send(std::move(r));
    }

private:
    // Hands the back end's messages on, except those of a dropped connection.
    struct Relay : cloud::DatabaseReceiver {
        std::mutex mutex;
        std::set<std::uint64_t> cut;
        std::weak_ptr<cloud::DatabaseReceiver> outer;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> answerLost;  // connection, request
        std::function<void(std::uint64_t)> lose;
        void receive(const Msg& m) override {
            {
                std::unique_lock lock(mutex);
                if (m.connection && cut.count(m.connection)) return;
                if (m.kind == Msg::Kind::WriteResult && answerLost &&
                    *answerLost == std::make_pair(m.connection, m.requestId)) {
                    answerLost.reset();
                    cut.insert(m.connection);  // nothing more of it passes
                    lose(m.connection);
                    return;
                }
            }
            if (auto o = outer.lock()) o->receive(m);
        }
    };

    bool touchesWatched(const Req& r) const {
        for (const auto& [path, value] : r.ops)
            for (const auto& w : watched_)
                if (path.overlaps(w)) return true;
        return false;
    }
    void drop(std::uint64_t connection) {
        {
            std::lock_guard lock(relay_->mutex);
            relay_->cut.insert(connection);
            down_ = true;
        }
        Req end;
        end.kind = Req::Kind::Disconnect;
        end.connection = connection;
        inner_->send(std::move(end));
        Msg lost;
        lost.kind = Msg::Kind::ConnectionLost;
        lost.connection = connection;
        deliver(lost);
    }
    // Never from inside the client's own call.
    void deliver(Msg m) {
        pf::globalQueue().async([relay = relay_, m] {
            if (auto o = relay->outer.lock()) o->receive(m);
        });
    }

    std::shared_ptr<cloud::DatabaseTransport> inner_;
    std::shared_ptr<Relay> relay_;
    bool down_ = false;
    bool frozen_ = false;
    std::optional<Cut> cut_;
    std::vector<pf::tree::Path> watched_;
    std::deque<Req> held_;
};

class CutLink : public MyHV_BackendLink {
public:
    std::shared_ptr<backend::Backend> open(const std::string&, bool) override { return nullptr; }
    MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) override {
        MyHV_CloudTransports t;
        transport = std::make_shared<CutTransport>(backend::inProcessDatabase(server));
        t.database = transport;
        t.auth = backend::inProcessAuth(server);
        t.storage = backend::inProcessStorage(server);
        t.messaging = backend::inProcessMessaging(server);
        return t;
    }
    std::shared_ptr<CutTransport> transport;
};

// One change of membership as a scenario: what it needs on the back end, the change itself, and how its
// records read on the back end and in the member's store.
struct Change {
    const char* name;
    std::vector<std::string> watched;  // the locations the change writes (below "demo/")
    std::function<void(class MembershipOutageTest&)> prepare;
    std::function<void(class MembershipOutageTest&, MyHV_Conversations_Manager::Completion)> make;
    // The records on the back end agree with each other and the member's store agrees with them.
    std::function<bool(class MembershipOutageTest&)> agree;
    // The back end has the change.
    std::function<bool(class MembershipOutageTest&)> done;
    // The conversation that the message saying she joined or left goes to, when the change makes one.
    const char* said = nullptr;
    // The member's device shows the change as made: her stored records and the lists her screens read.
    std::function<bool(class MembershipOutageTest&)> shown;
};

class MembershipOutageTest : public MemberFixture {
protected:
    void SetUp() override {
        // A fresh back end and app for each run of a table's rows.
        const std::string run = std::to_string(++runs_);
        server = openDemoBackend(dir.path() + "/backend" + run);
        ASSERT_TRUE(server);
        link = std::make_shared<CutLink>();
        // Bruno's device, made first so that Anna's is the current instance; signed in once a change has
        // settled, so that it reads what the back end kept.
        brunoIn = false;
        MyPendrake::Options other;
        other.dataFolder = dir.path() + "/bruno" + run;
        other.backend = server;
        other.factories = realManagers();
        bruno = std::make_unique<MyPendrake::Instance>(other);
        MyPendrake::configure();
        MyPendrake::Options o;
        o.dataFolder = dir.path() + "/app" + run;
        o.backend = server;
        o.factories = realManagers();
        o.backendLink = link;
        app = std::make_unique<MyPendrake::Instance>(o);
        MyPendrake::configure();
        ASSERT_TRUE(link->transport);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([] {
            auto n = MyPendrake::networkManager();
            return n && n->isConnected();
        }));
    }

public:
    using MemberFixture::tree;
    using MemberFixture::waitFor;
    using MemberFixture::writeConversation;
    using MemberFixture::writeMembership;
    using MemberFixture::writeTree;
    using MemberFixture::conversations;
    using MemberFixture::db;
    using MemberFixture::invitations;
    using MemberFixture::posts;
    using MemberFixture::signInAnna;
    std::string text(const std::string& path) { return MyHV_Json::text(tree(path)); }
    std::string membershipOnServer(const std::string& cid) {
        return text("users/" + std::string(kAnna) + "/private/conversations/" + cid + "/status");
    }
    std::string entryOnServer(const std::string& cid) {
        return text("conversations/" + cid + "/info/users/" + std::string(kAnna) + "/status");
    }
    std::string invitationOnServer(const std::string& iid) {
        return text("mailbox/" + std::string(kAnna) + "/invitations/" + iid + "/details/status");
    }
    std::string storedMembership(const std::string& cid) {
        auto m = db()->usersPrivateDBManager()->getUserPrivateConversationById(kAnna, cid);
        return m ? MyHV_Json::text(m->status()) : "";
    }
    std::string storedInvitation(const std::string& iid) {
        auto i = invitations()->getInvitation(iid);
        return i ? i->status() : "";
    }
    // In the chats list, and among the invitations it lists.
    static bool listed(const std::string& cid) {
        for (const auto& c : conversations()->getAllPrivateConversations())
            if (MyHV_Json::text(c->details()->conversationId()) == cid) return true;
        return false;
    }
    static bool invitationListed(const std::string& iid) {
        for (const auto& i : invitations()->getAllPendingInvitations())
            if (MyHV_Json::text(i->details()->invitationId()) == iid) return true;
        return false;
    }
    // Bruno's group with Anna pending and her invitation.
    void invite(const std::string& iid, const std::string& cid) {
        writeConversation(cid, "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "PENDING"}});
        writeTree("mailbox/" + std::string(kAnna) + "/invitations/" + iid,
                  {{"details",
                    {{"invitationId", iid},
                     {"conversationId", cid},
                     {"invited_UserId", kAnna},
                     {"invited_by_UserId", kBruno},
                     {"status", "PENDING"},
                     {"timestamp_creation", MyHV_Utils::getCurrentTimestampNumber()}}}});
    }
    void waitForInvitation(const std::string& iid, const std::string& cid) {
        ASSERT_TRUE(waitFor([&] { return storedInvitation(iid) == "PENDING" && membershipOnServer(cid) == "PENDING"; }));
    }

    pf::OptError await(const Change& change, bool* answered) {
        pf::OptError error;
        *answered = false;
        change.make(*this, [&, answered](pf::OptError e) {
            error = e;
            *answered = true;
        });
        EXPECT_TRUE(waitFor([&] { return *answered; })) << change.name << ": no answer";
        return error;
    }

    void restart() {
        app.reset();
        bruno.reset();
        pf::MainRunLoop::drain();
        server.reset();
        SetUp();
    }
    void TearDown() override {
        MemberFixture::TearDown();
        bruno.reset();
        pf::MainRunLoop::drain();
    }

    // Bruno signed in on his own device beside Anna's, through the post-login chain.
    void signInBrunoBeside() {
        auto session = bruno->session();
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return session->networkManager()->isConnected(); }));
        signInThroughPostLogin(session->loginManager(), session->dataManager(), "bruno.bianchi@pendrake.demo",
                               "bruno-demo-2");
    }
    // Anna's system messages in the conversation: on the back end, and in Bruno's store.
    int saidOnServer(const std::string& cid) {
        int n = 0;
        const auto messages = tree("conversations/" + cid + "/messages");
        if (!messages.is_object()) return 0;
        for (const auto& [id, m] : messages.items())
            n += m["details"]["message_type"] == "SYSTEM" && m["details"]["senderId"] == kAnna;
        return n;
    }
    int saidToBruno(const std::string& cid) {
        int n = 0;
        auto table = bruno->session()->dbManager()->messagesDBManager();
        for (const auto& m : table->getMessagesForConversation_ofType(cid, "SYSTEM"))
            n += MyHV_Json::text(m->details()->senderId()) == kAnna;
        return n;
    }
    // The message saying she joined or left is there once when the change is, and not at all when it is not.
    void expectSaidWithTheChange(const Change& change) {
        if (!change.said) return;
        if (!brunoIn) {
            ASSERT_NO_FATAL_FAILURE(signInBrunoBeside());
            brunoIn = true;
        }
        const int expected = change.done(*this) ? 1 : 0;
        EXPECT_TRUE(pf::MainRunLoop::runUntil(
            [&] {
                if (auto n = MyPendrake::networkManager()) n->waitForDeliveries();
                bruno->session()->networkManager()->waitForDeliveries();
                return saidOnServer(change.said) == expected && saidToBruno(change.said) == expected;
            },
            std::chrono::milliseconds(10000)))
            << change.name << ": " << saidOnServer(change.said) << " on the back end, " << saidToBruno(change.said)
            << " on Bruno's device, for the change " << (expected ? "taken" : "not taken");
    }

    std::unique_ptr<MyPendrake::Instance> bruno;
    bool brunoIn = false;
    std::shared_ptr<CutLink> link;
    int runs_ = 0;
};

std::vector<Change> changes() {
    using T = MembershipOutageTest;
    return {
        {"leave",
         {"users/" + std::string(kAnna) + "/private/conversations/cLeave", "conversations/cLeave"},
         [](T& t) {
             t.writeConversation("cLeave", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "ACTIVE"}});
             t.writeMembership(kAnna, "cLeave", "PRIVATE_GROUP", "OPEN");
             t.writeMembership(kBruno, "cLeave", "PRIVATE_GROUP", "OPEN");
         },
         [](T&, auto done) { T::conversations()->leaveConversation("cLeave", done); },
         [](T& t) {
             auto m = t.membershipOnServer("cLeave");
             const auto topics = MyPendrake::pushManager()->subscriptions();
             const bool pushed = std::find(topics.begin(), topics.end(), "cLeave") != topics.end();
             return (m == "LEFT") == (t.entryOnServer("cLeave") == "LEFT") && t.storedMembership("cLeave") == m &&
                    T::conversations()->isToSynch("cLeave") == (m == "OPEN") && pushed == (m == "OPEN");
         },
         [](T& t) { return t.membershipOnServer("cLeave") == "LEFT"; },
         "cLeave",
         [](T& t) { return t.storedMembership("cLeave") == "LEFT" || !T::listed("cLeave"); }},
        {"accept",
         {"users/" + std::string(kAnna) + "/private/conversations/cAccept", "conversations/cAccept",
          "mailbox/" + std::string(kAnna) + "/invitations/iAccept"},
         [](T& t) {
             t.invite("iAccept", "cAccept");
             t.writeMembership(kBruno, "cAccept", "PRIVATE_GROUP", "OPEN");
         },
         [](T&, auto done) { T::invitations()->acceptInvitation(T::invitations()->getInvitation("iAccept"), done); },
         [](T& t) {
             auto m = t.membershipOnServer("cAccept");
             auto i = t.invitationOnServer("iAccept");
             return (m == "OPEN") == (t.entryOnServer("cAccept") == "ACTIVE") && (m == "OPEN") == (i == "ACCEPTED") &&
                    t.storedMembership("cAccept") == m && t.storedInvitation("iAccept") == i;
         },
         [](T& t) { return t.membershipOnServer("cAccept") == "OPEN"; },
         "cAccept",
         [](T& t) {
             return t.storedInvitation("iAccept") == "ACCEPTED" || t.storedMembership("cAccept") == "OPEN" ||
                    T::listed("cAccept") || !T::invitationListed("iAccept");
         }},
        {"reject",
         {"users/" + std::string(kAnna) + "/private/conversations/cReject", "conversations/cReject",
          "mailbox/" + std::string(kAnna) + "/invitations/iReject"},
         [](T& t) { t.invite("iReject", "cReject"); },
         [](T&, auto done) { T::invitations()->rejectInvitation(T::invitations()->getInvitation("iReject"), done); },
         [](T& t) {
             auto m = t.membershipOnServer("cReject");
             auto i = t.invitationOnServer("iReject");
             return (m == "REJECTED") == (t.entryOnServer("cReject") == "REJECT") &&
                    (m == "REJECTED") == (i == "REJECTED") && t.storedMembership("cReject") == m &&
                    t.storedInvitation("iReject") == i;
         },
         [](T& t) { return t.invitationOnServer("iReject") == "REJECTED"; },
         nullptr,
         [](T& t) {
             return t.storedInvitation("iReject") == "REJECTED" || t.storedMembership("cReject") == "REJECTED" ||
                    !T::invitationListed("iReject");
         }},
        {"favourite",
         {"users/" + std::string(kAnna) + "/private/posts/pFav",
          "users/" + std::string(kAnna) + "/private/conversations/cFav"},
         [](T& t) {
             t.writeConversation("cFav", "PUBLIC_GROUP", {{kCarla, "ACTIVE"}});
             t.writeTree("posts/pFav", {{"details",
                                         {{"postId", "pFav"},
                                          {"sectionId", "demoSectionCongresses"},
                                          {"creatorId", kCarla},
                                          {"post_type", "TYPE_NORMAL"},
                                          {"conversationId", "cFav"},
                                          {"timestamp_creation", 2000},
                                          {"timestamp_update", 2000},
                                          {"availability_status", "ENABLED"}}},
                                        {"main", {{"title", "pFav"}, {"message", "m"}}},
                                        {"counters", {{"counter_likes", 0}}}});
         },
         [](T&, auto done) { T::posts()->setFavorite("pFav", done); },
         [](T& t) {
             bool favourite = t.text("users/" + std::string(kAnna) + "/private/posts/pFav/status") == "FAVORITE";
             bool joined = t.membershipOnServer("cFav") == "OPEN";
             return favourite == joined && T::posts()->isFavorite("pFav") == favourite &&
                    (t.storedMembership("cFav") == "OPEN") == joined;
         },
         [](T& t) { return t.text("users/" + std::string(kAnna) + "/private/posts/pFav/status") == "FAVORITE"; },
         nullptr,
         [](T& t) { return T::posts()->isFavorite("pFav") || t.storedMembership("cFav") == "OPEN"; }},
    };
}

void signInAndWait(MembershipOutageTest& t, const Change& change) {
    if (std::string(change.name) == "accept") t.waitForInvitation("iAccept", "cAccept");
    if (std::string(change.name) == "reject") t.waitForInvitation("iReject", "cReject");
    if (std::string(change.name) == "favourite") {
        ASSERT_TRUE(t.waitFor([] { return MembershipOutageTest::db()->postsDBManager()->getPostById("pFav") != nullptr; }));
    }
    ASSERT_TRUE(t.waitFor([&] { return change.agree(t); })) << change.name << ": not in agreement before";
}

// The connection cut at the change's first write: the write lost on its way, or taken by the back end with
// its answer lost. The member is told it failed; once connected again every record agrees (the device
// follows what the back end took), and a change not taken works when she tries again.
TEST_F(MembershipOutageTest, ACutAtTheChangesWriteLeavesEveryRecordAgreeingAndARetryWorks) {
    for (auto cut : {CutTransport::Cut::Before, CutTransport::Cut::After, CutTransport::Cut::AfterItsData}) {
        const char* when = cut == CutTransport::Cut::Before  ? "write lost"
                           : cut == CutTransport::Cut::After ? "answer lost"
                                                             : "answer lost after the write's data";
        for (const auto& change : changes()) {
            SCOPED_TRACE(std::string(change.name) + ", " + when);
            restart();
            change.prepare(*this);
            signInAnna();
            // Bruno's device is signed in through the cut: its reads and writes run beside the repair.
            ASSERT_NO_FATAL_FAILURE(signInBrunoBeside());
            brunoIn = true;
            signInAndWait(*this, change);
            MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
            link->transport->cutAt(cut, change.watched);

            bool answered = false;
            auto error = await(change, &answered);
            ASSERT_TRUE(answered);
            EXPECT_TRUE(link->transport->dropped()) << "the change wrote nothing it watches";
            ASSERT_TRUE(error) << "told it was done without an answer";
            EXPECT_EQ(error->code, 0);

            link->transport->reconnect();
            ASSERT_TRUE(waitFor([] { return MyPendrake::networkManager()->isConnected(); }));
            // The repair waits for the cut write's deadline and the reads after reconnecting: a busy machine
            // takes longer than the fixture's usual wait.
            EXPECT_TRUE(pf::MainRunLoop::runUntil(
                [&] {
                    if (auto n = MyPendrake::networkManager()) n->waitForDeliveries();
                    return change.agree(*this);
                },
                std::chrono::milliseconds(30000)))
                << "the records disagree after reconnecting";
            EXPECT_EQ(change.done(*this), cut != CutTransport::Cut::Before);
            expectSaidWithTheChange(change);
            if (!change.done(*this)) {
                EXPECT_FALSE(await(change, &answered)) << "trying again failed";
                EXPECT_TRUE(change.done(*this));
                EXPECT_TRUE(waitFor([&] { return change.agree(*this); })) << "the records disagree after the retry";
                expectSaidWithTheChange(change);
            }
        }
    }
}

// A change shows only once the back end has taken it, as a message shows sent: while its write waits on a
// frozen back end the member's device shows her records and lists as they were (the invitation listed and
// pending, the group listed or not as before); then the change shows when the back end took it, and never
// when the write failed.
TEST_F(MembershipOutageTest, AChangeShowsOnlyOnceTheBackEndHasTakenIt) {
    for (bool taken : {true, false}) {
        for (const auto& change : changes()) {
            SCOPED_TRACE(std::string(change.name) + (taken ? ", taken" : ", failed"));
            restart();
            change.prepare(*this);
            signInAnna();
            signInAndWait(*this, change);
            ASSERT_TRUE(waitFor([&] { return !change.shown(*this); })) << "shown before it was made";
            // A write the frozen back end holds fails at its bound, short here; one taken is answered long before.
            if (!taken) MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
            link->transport->freeze();

            bool answered = false;
            bool shownEarly = false;
            pf::OptError error;
            change.make(*this, [&](pf::OptError e) {
                error = e;
                answered = true;
            });
            // The write's local copy has reached every listen.
            ASSERT_TRUE(waitFor([&] { return link->transport->held() == 1; }));
            settle();
            shownEarly |= change.shown(*this);
            if (taken) {
                EXPECT_FALSE(answered);
                link->transport->resume();
            }
            ASSERT_TRUE(waitFor([&] {
                if (!answered) shownEarly |= change.shown(*this);
                return answered;
            }));
            EXPECT_FALSE(shownEarly) << "shown before the back end had it";
            EXPECT_EQ(bool(error), !taken);
            if (taken) {
                EXPECT_TRUE(waitFor([&] { return change.shown(*this) && change.agree(*this); }))
                    << "not shown once the back end had it";
                continue;
            }
            // Past its deadline the back end refuses it: nothing of it was, or is, shown.
            link->transport->resume();
            settle();
            EXPECT_FALSE(change.done(*this));
            EXPECT_TRUE(waitFor([&] { return change.agree(*this); }));
            EXPECT_FALSE(change.shown(*this)) << "shown after it failed";
        }
    }
}

// The back end frozen with every change's write taken: each is told failed when its deadline passes, and
// when the back end resumes later none of them is applied; each then works when tried again.
TEST_F(MembershipOutageTest, ChangesHeldByAFrozenBackEndPastTheirDeadlineAreNotAppliedWhenItResumes) {
    const auto all = changes();
    for (const auto& change : all) change.prepare(*this);
    signInAnna();
    for (const auto& change : all) signInAndWait(*this, change);
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));

    link->transport->freeze();
    std::vector<pf::OptError> errors(all.size());
    std::vector<bool> answered(all.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].make(*this, [&, i](pf::OptError e) {
            errors[i] = e;
            answered[i] = true;
        });
    }
    ASSERT_TRUE(waitFor([&] { return std::all_of(answered.begin(), answered.end(), [](bool b) { return b; }); }));
    EXPECT_EQ(link->transport->held(), all.size()) << "one write per change";
    link->transport->resume();
    settle();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        ASSERT_TRUE(errors[i]) << "told it was done while the back end was frozen";
        EXPECT_TRUE(waitFor([&] { return all[i].agree(*this); })) << "the records disagree after the resume";
        EXPECT_FALSE(all[i].done(*this)) << "applied after the member was told it failed";
        expectSaidWithTheChange(all[i]);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        bool again = false;
        EXPECT_FALSE(await(all[i], &again)) << "trying again failed";
        EXPECT_TRUE(all[i].done(*this));
        EXPECT_TRUE(waitFor([&] { return all[i].agree(*this); }));
        expectSaidWithTheChange(all[i]);
    }
}

}  // namespace
