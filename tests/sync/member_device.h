/*
 * Sets up whole member devices inside one process, so that tests can follow a record from the
 * shared back end into a local store. A MemberDevice joins a database client, a network manager,
 * node clients and a store; the clients hand what they receive to StoringManagers, which writes it
 * to the tables and then lists the call. ListenCountingTransport stands between the database
 * client and the in-process back end, where it counts listens and can split, hold back or cut off
 * their messages. The id in MemberSession is shared by store, managers and records, so clearing it
 * signs the whole device out.
 */
#pragma once
// Members' devices on one embedded back end: each device has its own database connection, network
// manager, local store and signed-in member, and domain managers that store what the node clients hand
// them straight into that store's tables and record each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/served_database_query.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_RecordServices.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/string_table.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_NodeClients.h"
#include "sync/MyHV_StoreTables.h"
#include "sync/sync_fixture.h"

namespace sync_testing {

// One completion call, waited for on the main loop.
template <class R>
struct Reply {
    // Guards the three fields below, since the completion may run on another thread than the one
    // waiting.
    std::mutex mutex;
    bool done = false;
    std::shared_ptr<R> record;
    pf::OptError error;
    // The returned function keeps a pointer to this Reply, which therefore has to outlive the call
    // it is passed to.
    std::function<void(std::shared_ptr<R>, pf::OptError)> block() {
        return [this](std::shared_ptr<R> r, pf::OptError e) {
            std::lock_guard lock(mutex);
            record = std::move(r);
            error = std::move(e);
            done = true;
            // The empty task gives the main loop something to wake for, so that runUntil tests its
            // condition again after done has changed.
            pf::mainQueue().async([] {});
        };
    }
    bool wait() {
        return pf::MainRunLoop::runUntil([this] {
            std::lock_guard lock(mutex);
            return done;
        });
    }
};


// The signed-in member of one device.
class MemberSession : public MyHV_RecordInterfaces::DataManager {
public:
    std::optional<std::string> getUserLoggedId() override {
        std::lock_guard lock(mutex_);
        return userId_;
    }
    // Passing nullopt signs the member out. Readers ask for the id at each use, so the change
    // reaches the store and the managers without telling them.
    void signIn(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        userId_ = std::move(id);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> userId_;
};

// A device that knows no specializations: every name is "".
class NoSpecializations : public MyHV_RecordInterfaces::SpecializationManager {
public:
    std::vector<std::string> getAllSpecializationIds() override { return {}; }
    std::string getSpecializationNameWithId(const std::string&) override { return ""; }
};

// Every domain-manager save of one device, stored into its tables and recorded as "<operation>:<id>".
class StoringManagers : public MyHV_NodeClientInterfaces::UserLoggedManager,
                        public MyHV_NodeClientInterfaces::UsersPublicManager,
                        public MyHV_NodeClientInterfaces::MessagesManager,
                        public MyHV_NodeClientInterfaces::ConversationsManager,
                        public MyHV_NodeClientInterfaces::PostsManager,
                        public MyHV_RecordInterfaces::UserLoggedManager {
public:
    StoringManagers(std::shared_ptr<MyHV_DBManager> db, std::shared_ptr<MemberSession> session)
        : db_(std::move(db)), session_(std::move(session)) {}

    // Returns a copy made under the lock, so a test can walk through it while deliveries go on
    // adding calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Compares the whole string: count("savePost:p1") does not include "savePostDetails:p1". Each
    // comparison adds 0 or 1 to n.
    std::size_t count(const std::string& call) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c == call;
        return n;
    }
    // rfind with position 0 can match only at the start of the string. The prefix "savePost" also
    // takes in "savePostDetails:p1" and "savePostMain:p1", so whole posts alone need the prefix
    // "savePost:".
    std::size_t countPrefix(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Runs as each call is recorded, on the thread that made it, before it is listed (a test stops the server
    // or the process at a chosen point); set before the calls it is meant for.
    std::function<void(const std::string& call)> onRecord;

    // Signed-in member.
    std::shared_ptr<MyHV_User_Public> getUserLoggedPublic() override {
        // The member is read from the store at each call, so the result reflects the last save. It
        // is null when nobody is signed in.
        auto id = session_->getUserLoggedId();
        return id ? db_->usersPublicDBManager()->getUserPublicById(*id) : nullptr;
    }
    std::shared_ptr<MyHV_User_Public_Details> getUserLoggedPublicDetails() override {
        auto user = getUserLoggedPublic();
        return user ? user->details() : nullptr;
    }
    std::shared_ptr<MyHV_User_Public_Status> getUserLoggedPublicStatus() override {
        auto user = getUserLoggedPublic();
        return user ? user->status() : nullptr;
    }
    std::shared_ptr<MyHV_User_Private> getUserLoggedPrivate() override {
        auto id = session_->getUserLoggedId();
        if (!id) return nullptr;
        auto table = db_->usersPrivateDBManager();
        auto user = table->getUserPrivateById(*id);
        if (!user) return nullptr;
        // Conversations and posts are looked up separately and attached here, so that callers get
        // one record carrying both.
        user->setConversations(table->getUserPrivateConversationsById(*id));
        user->setPosts(table->getUserPrivatePostsById(*id));
        return user;
    }
    std::shared_ptr<MyHV_User_Private_Details> getUserLoggedPrivateDetails() override {
        auto user = getUserLoggedPrivate();
        return user ? user->details() : nullptr;
    }
    std::shared_ptr<MyHV_User_Private_Conversations> getUserLoggedPrivateConversations() override {
        auto id = session_->getUserLoggedId();
        return id ? db_->usersPrivateDBManager()->getUserPrivateConversationsById(*id) : nullptr;
    }
    std::shared_ptr<MyHV_User_Private_Posts> getUserLoggedPrivatePosts() override {
        auto id = session_->getUserLoggedId();
        return id ? db_->usersPrivateDBManager()->getUserPrivatePostsById(*id) : nullptr;
    }
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(
        const std::string& conversationId) override {
        auto id = session_->getUserLoggedId();
        return id ? db_->usersPrivateDBManager()->getUserPrivateConversationById(*id, conversationId) : nullptr;
    }
    void enableNotificationForConversation(const std::string&) override {}
    void disableNotificationForConversation(const std::string&) override {}
    bool isAdmin() override { return false; }
    bool isSponsor() override { return false; }

    void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details) override {
        // The result of after() must have a name: it then lives to the end of the method and lists
        // the call after the insert below. An unnamed temporary would be destroyed at the end of
        // this line, before anything was stored.
        auto recorded = after("own.saveUserPublicDetails");
        // With nobody signed in there is no row to write to, so nothing is stored, yet the call is
        // still listed. The same holds for the other "own." saves.
        if (auto id = session_->getUserLoggedId()) db_->usersPublicDBManager()->insertUpdateUserPublicDetails(*details, *id);
    }
    void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status) override {
        auto recorded = after("own.saveUserPublicStatus");
        if (auto id = session_->getUserLoggedId()) db_->usersPublicDBManager()->insertUpdateUserPublicStatus(*status, *id);
    }
    void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters) override {
        auto recorded = after("own.saveUserPublicCounters");
        if (auto id = session_->getUserLoggedId()) {
            db_->usersPublicDBManager()->insertUpdateUserPublicCounters(*counters, *id);
        }
    }
    void saveUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details) override {
        auto recorded = after("own.saveUserPrivateDetails");
        if (auto id = session_->getUserLoggedId()) {
            // The private table takes the details as a dictionary in its Database form, unlike the
            // public inserts above, which take the record itself.
            db_->usersPrivateDBManager()->insertUpdateUserPrivateDetails(*id, details->getDictionary(MyHV_Mode::Database));
        }
    }
    void saveUserPrivateCounters(std::shared_ptr<MyHV_User_Private_Counters> counters) override {
        auto recorded = after("own.saveUserPrivateCounters");
        if (auto id = session_->getUserLoggedId()) {
            db_->usersPrivateDBManager()->insertUpdateUserPrivateCounters(*id,
                                                                          counters->getDictionary(MyHV_Mode::Database));
        }
    }
    void saveUserPrivateConversations(std::shared_ptr<MyHV_User_Private_Conversations> memberships) override {
        auto recorded = after("own.saveUserPrivateConversations");
        if (auto id = session_->getUserLoggedId()) {
            db_->usersPrivateDBManager()->insertUpdateUserPrivateConversations(*id, *memberships);
        }
    }
    void saveUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership) override {
        // The conversation's id goes into the entry, so a test can wait for one membership, as
        // with "own.saveUserPrivateConversation:c1", apart from the save of all memberships, which
        // has no id.
        auto recorded = after("own.saveUserPrivateConversation:" + MyHV_Json::text(membership->conversationId()));
        if (auto id = session_->getUserLoggedId()) {
            db_->usersPrivateDBManager()->insertUpdateUserPrivateConversation(*id, *membership);
        }
    }
    void saveUserPrivatePosts(std::shared_ptr<MyHV_User_Private_Posts> posts) override {
        auto recorded = after("own.saveUserPrivatePosts");
        if (auto id = session_->getUserLoggedId()) db_->usersPrivateDBManager()->insertUpdateUserPrivatePosts(*id, *posts);
    }
    void saveUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post) override {
        auto recorded = after("own.saveUserPrivatePost:" + MyHV_Json::text(post->postId()));
        if (auto id = session_->getUserLoggedId()) {
            db_->usersPrivateDBManager()->insertUpdateUserPrivatePost(*id, *post);
        }
    }

    // Other members.
    void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details, const std::string& id) override {
        // The id comes from the caller, so these saves do not ask the session and store their data
        // even after sign-out. The "users." prefix keeps them apart from the member's own saves of
        // the same method name.
        auto recorded = after("users.saveUserPublicDetails:" + id);
        db_->usersPublicDBManager()->insertUpdateUserPublicDetails(*details, id);
    }
    void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status, const std::string& id) override {
        auto recorded = after("users.saveUserPublicStatus:" + id);
        db_->usersPublicDBManager()->insertUpdateUserPublicStatus(*status, id);
    }
    void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters, const std::string& id) override {
        auto recorded = after("users.saveUserPublicCounters:" + id);
        db_->usersPublicDBManager()->insertUpdateUserPublicCounters(*counters, id);
    }

    // Messages.
    std::shared_ptr<MyHV_Message> saveMessage(std::shared_ptr<MyHV_Message> message) override {
        auto recorded = after("saveMessage:" + MyHV_Json::text(message->details()->messageId()));
        auto stored = db_->messagesDBManager()->insertUpdateMessage(*message);
        // Falls back to the record passed in when the table returns none, so the caller gets a
        // usable message either way. Conversations and posts below do the same.
        return stored ? stored : message;
    }
    void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient> recipient, const std::string& id) override {
        // Two ids are needed to name a recipient, the message's and then the member's, as in
        // "saveMessageRecipient:m1:bob".
        auto recorded = after("saveMessageRecipient:" + id + ":" + MyHV_Json::text(recipient->userId()));
        db_->messagesDBManager()->insertUpdateMessageRecipient(*recipient, id);
    }

    // Conversations.
    std::shared_ptr<MyHV_Conversation> saveConversation(std::shared_ptr<MyHV_Conversation> conversation) override {
        auto recorded = after("saveConversation:" + MyHV_Json::text(conversation->details()->conversationId()));
        auto stored = db_->conversationsDBManager()->insertUpdateConversation(*conversation);
        return stored ? stored : conversation;
    }
    void saveConversationDetails(std::shared_ptr<MyHV_Conversation_Details> details) override {
        auto recorded = after("saveConversationDetails:" + MyHV_Json::text(details->conversationId()));
        db_->conversationsDBManager()->insertUpdateConversationDetails(*details);
    }
    void saveConversationCounters(std::shared_ptr<MyHV_Conversation_Counters> counters,
                                  const std::string& id) override {
        auto recorded = after("saveConversationCounters:" + id);
        db_->conversationsDBManager()->insertUpdateConversationCounters(*counters, id);
    }
    void saveConversationUser(std::shared_ptr<MyHV_Conversation_User> user, const std::string& id) override {
        // The conversation's id comes before the member's, so
        // countPrefix("saveConversationUser:c1:") counts the saves of all members of c1.
        auto recorded = after("saveConversationUser:" + id + ":" + MyHV_Json::text(user->userId()));
        db_->conversationsDBManager()->insertUpdateConversationUser(*user, id);
    }

    // Posts.
    std::shared_ptr<MyHV_Post> savePost(std::shared_ptr<MyHV_Post> post) override {
        auto recorded = after("savePost:" + MyHV_Json::text(post->details()->postId()));
        auto stored = db_->postsDBManager()->insertUpdatePost(*post);
        return stored ? stored : post;
    }
    void savePostDetails(std::shared_ptr<MyHV_Post_Details> details) override {
        auto recorded = after("savePostDetails:" + MyHV_Json::text(details->postId()));
        db_->postsDBManager()->insertUpdatePostDetails(*details);
    }
    void savePostMain(std::shared_ptr<MyHV_Post_Main> main, const std::string& id) override {
        // The id is a parameter here and for the counters, while post details supply their own
        // through postId(); the entries have the same shape in both cases.
        auto recorded = after("savePostMain:" + id);
        db_->postsDBManager()->insertUpdatePostMain(*main, id);
    }
    void savePostCounters(std::shared_ptr<MyHV_Post_Counters> counters, const std::string& id) override {
        auto recorded = after("savePostCounters:" + id);
        db_->postsDBManager()->insertUpdatePostCounters(*counters, id);
    }

private:
    void record(std::string call) {
        // The hook runs before the mutex is taken, so it may itself call calls() or count()
        // without locking the mutex twice; those do not show the current call yet. It is reached
        // from the destructor of After, so an exception leaving it would end the process.
        if (onRecord) onRecord(call);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        pf::mainQueue().async([] {});  // wakes a waiting test
    }
    // Records the call once the method that made it has stored its data.
    struct After {
        // A plain pointer is enough, since an After lives only as a local variable inside one of
        // this object's own methods.
        StoringManagers* managers;
        std::string call;
        ~After() { managers->record(std::move(call)); }
    };
    // The object is built directly in the caller's variable, without a temporary that is copied
    // and destroyed, so its destructor runs once and the call is listed once.
    After after(std::string call) { return After{this, std::move(call)}; }


    std::shared_ptr<MyHV_DBManager> db_;
    std::shared_ptr<MemberSession> session_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The device's way to the back end, counting the listens its database client holds: over the network each
// one is an event-stream connection of its own. With `windows`, it takes listens of queries as a served back
// end does, several at one path (the in-process back end listens to the path once and its data goes to
// each), and tells which paths are listened whole.
class ListenCountingTransport : public cloud::DatabaseTransport,
                                public cloud::DatabaseReceiver,
                                public std::enable_shared_from_this<ListenCountingTransport> {
public:
    ListenCountingTransport(std::shared_ptr<cloud::DatabaseTransport> inner, bool windows = false)
        : inner_(std::move(inner)), windows_(windows) {}
    std::string databaseUrl() const override { return inner_->databaseUrl(); }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override {
        // Without windows the client's receiver goes straight to the inner transport, and
        // receive() below takes no part. With windows this object puts itself in between, which
        // needs a shared_ptr to own it already, or weak_from_this() would be empty.
        if (!windows_) return inner_->setReceiver(std::move(receiver));
        receiver_ = std::move(receiver);
        inner_->setReceiver(weak_from_this());
    }
    bool servesQueries() const override { return windows_; }
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        {
            // Cleared before the inner connect, so that listens requested over the new connection
            // are not wiped out again.
            std::lock_guard lock(mutex_);
            listens_.clear();  // a new connection: the client asks again for those it holds
            open_.clear();
        }
        return inner_->connect(std::move(idToken));
    }
    void send(cloud::DatabaseRequest request) override {
        {
            std::lock_guard lock(mutex_);
            using Kind = cloud::DatabaseRequest::Kind;
            const std::string path = request.path.toString();
            if (request.kind == Kind::Listen) {
                // Held by path, so several listens at one path count once: listens 4 and 5, both
                // at /posts, give one entry here and two in open_.
                listens_.insert(path);
                // The flag is true when the request carries no query, meaning that the whole
                // location is listened to.
                open_[request.listenId] = {request.path, !request.query};
                queries_[request.listenId] = request.query;
                // try_emplace creates the empty list that marks the listen as held. Its second
                // value is false for a number already there, so asking again does not put that
                // number in the order twice.
                if (holding_ && held_.try_emplace(request.listenId).second) heldOrder_.push_back(request.listenId);
            }
            if (request.kind == Kind::Unlisten) {
                // A listen number ends that listen alone; a number of zero ends all listens at the
                // path.
                std::erase_if(open_, [&](const auto& entry) {
                    return entry.second.first == request.path && (!request.listenId || entry.first == request.listenId);
                });
                bool stillHeld = std::any_of(open_.begin(), open_.end(),
                                             [&](const auto& entry) { return entry.second.first == request.path; });
                // Passing this on would end the single in-process listen that the remaining ones
                // depend on. With listens 4 and 5 at one path, the unlisten of 4 stops here and
                // that of 5 goes through.
                if (windows_ && stillHeld) return;  // the in-process listen goes on for the others
                listens_.erase(path);
            }
            if (request.kind == Kind::Disconnect) {
                listens_.clear();
                open_.clear();
            }
            // Measured after each request has been applied, so the peak is that of listens held at
            // the same time and not of all ever opened.
            most_ = std::max(most_, listens_.size());
        }
        // Sent once the lock is released, so that an answer arriving on this same thread can take
        // the mutex in receive().
        inner_->send(std::move(request));
    }
    std::int64_t serverClockAheadMillis() const override { return inner_->serverClockAheadMillis(); }

    // With windows: the in-process back end's messages of a path go to each listen held there.
    void receive(const cloud::DatabaseServerMessage& m) override {
        // Messages are gathered here under the lock and delivered at the end without it.
        std::vector<cloud::DatabaseServerMessage> out;
        {
            std::lock_guard lock(mutex_);
            // The location that the message answers for: the listen's path, or for a revocation
            // the message's own path. Null means an ordinary message, such as the data of a later
            // write.
            const auto* at = m.listen ? &*m.listen
                             : m.kind == cloud::DatabaseServerMessage::Kind::ListenRevoked ? &m.path
                                                                                          : nullptr;
            // The inner listen stands for all listens at its path, so each of them gets a copy
            // bearing its own number. When none is open there any more, out stays empty and the
            // message is dropped.
            if (at && m.listenId) {
                for (const auto& [id, listen] : open_) {
                    if (listen.first != *at) continue;
                    out.push_back(m);
                    out.back().listenId = id;
                    // Only the message that completes a listen is measured, and a cap of 0 means
                    // no bound. The window must exceed the cap: with a cap of 100, 100 bytes pass
                    // and 101 end the listen.
                    if (m.listenComplete && cap_ && windowBytes(m, id) > cap_) {
                        // What a served back end would send past the client's bound: the listen ends.
                        out.back() = {};
                        // The copy is emptied and rebuilt as a revocation for this one listen, so
                        // its data does not reach the client while other listens at the path keep
                        // theirs.
                        out.back().kind = cloud::DatabaseServerMessage::Kind::ListenRevoked;
                        out.back().connection = m.connection;
                        out.back().path = *at;
                        out.back().listenId = id;
                        out.back().error = pf::tree::makeError(pf::tree::kErrorInvalidQuery, "past the listen's bound");
                        ++refused_;
                    }
                }
                // Ended listens are removed in a second pass, because erasing from open_ inside
                // the loop over it would invalidate the loop's iterator.
                std::erase_if(open_, [&](const auto& entry) {
                    return std::any_of(out.begin(), out.end(), [&](const cloud::DatabaseServerMessage& message) {
                        return message.kind == cloud::DatabaseServerMessage::Kind::ListenRevoked &&
                               message.listenId == entry.first;
                    });
                });
                if (m.kind == cloud::DatabaseServerMessage::Kind::ListenRevoked)
                    std::erase_if(open_, [&](const auto& entry) { return entry.second.first == *at; });
            } else if (m.kind == cloud::DatabaseServerMessage::Kind::Data && !held_.empty()) {
                // While listens are held, a write's changes go to each listen below which they are, as each
                // listen's own stream would carry them; the rest as they came.
                auto rest = m;
                // Starts empty and collects just the changes that no open listen takes.
                rest.changes.clear();
                for (const auto& change : m.changes) {
                    bool taken = false;
                    for (const auto& [id, listen] : open_) {
                        // A listen takes changes at its own path or below it: one at /posts takes
                        // /posts/p1, while a change at the root is above it and stays with the
                        // rest.
                        if (!listen.first.isAncestorOrEqual(change.first)) continue;
                        taken = true;
                        auto own = m;
                        // One change can yield several messages. With listen 4 at /posts and
                        // listen 5 at /posts/p1, a change at /posts/p1 makes two, each with its
                        // own number, so one can be held while the other goes on.
                        own.changes = {change};
                        own.listen = listen.first;
                        own.listenId = id;
                        out.push_back(std::move(own));
                    }
                    if (!taken) rest.changes.push_back(change);
                }
                // When listens have taken all the changes, nothing is left to send. A message that
                // had no changes to begin with is still passed on.
                if (!rest.changes.empty() || m.changes.empty()) out.push_back(std::move(rest));
            } else {
                out.push_back(m);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Messages for a held listen are moved aside in the order they came, and the others
            // stay in out. What decides is the entry in held_, so a listen goes on being held
            // after holdNewListens(false).
            std::erase_if(out, [&](const cloud::DatabaseServerMessage& message) {
                auto held = held_.find(message.listenId);
                if (held == held_.end()) return false;
                held->second.push_back(message);
                return true;
            });
        }
        // Delivered without the lock, so the receiver may call send() in response. If the receiver
        // no longer exists, the messages are dropped.
        if (auto receiver = receiver_.lock())
            for (const auto& message : out) receiver->receive(message);
    }

    // With windows: a listen whose first data (its query's window) passes `bytes` ends, as over the network
    // past the client's bound for one event.
    void capListens(std::size_t bytes) {
        // Applies to windows that arrive from now on; 0 removes the bound.
        std::lock_guard lock(mutex_);
        cap_ = bytes;
    }
    std::size_t listensRefused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    // With windows: what the back end sends to the listens opened from now on is held (a listen's data on
    // its way) until released, by listen, in the order they were opened.
    void holdNewListens(bool hold) {
        // Affects only listens opened later. Those already held stay so until release() is called
        // without a count.
        std::lock_guard lock(mutex_);
        holding_ = hold;
    }
    std::vector<std::uint64_t> heldListens() const {
        // Released listens keep their place in this list, so the first element remains the first
        // listen opened while holding; heldMessages() gives 0 for one that is no longer held.
        std::lock_guard lock(mutex_);
        return heldOrder_;
    }
    std::size_t heldMessages(std::uint64_t listen) const {
        std::lock_guard lock(mutex_);
        auto held = held_.find(listen);
        return held == held_.end() ? 0 : held->second.size();
    }
    // Hands the listen's first `count` held messages over; without a count, all, and it is held no more.
    void release(std::uint64_t listen, std::size_t count = SIZE_MAX) {
        std::vector<cloud::DatabaseServerMessage> out;
        {
            std::lock_guard lock(mutex_);
            auto held = held_.find(listen);
            if (held == held_.end()) return;
            // Asking for more than there is gives what there is: a count of 5 with 3 messages held
            // hands over 3.
            const auto n = static_cast<std::ptrdiff_t>(std::min(count, held->second.size()));
            out.assign(held->second.begin(), held->second.begin() + n);
            held->second.erase(held->second.begin(), held->second.begin() + n);
            // Only the default count ends the holding. Releasing exactly 3 of 3 messages leaves an
            // empty entry, so the next message for the listen is held again.
            if (count == SIZE_MAX) held_.erase(held);
        }
        // Handed over after the lock is released, because the receiver may send requests back
        // through this transport.
        if (auto receiver = receiver_.lock())
            for (const auto& message : out) receiver->receive(message);
    }

    std::size_t listens() const {
        std::lock_guard lock(mutex_);
        return listens_.size();
    }
    // The most held at once since the last call.
    std::size_t takeMostListens() {
        std::lock_guard lock(mutex_);
        // The peak restarts from the number held now and not from zero, since those listens are
        // still there. After a peak of three with one left, this returns 3, and the next call
        // returns 1 if no more were opened.
        return std::exchange(most_, listens_.size());
    }
    // Whether a listen of all of the path is held (not of a query's window).
    bool listensWhole(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return std::any_of(open_.begin(), open_.end(), [&](const auto& entry) {
            return entry.second.first.toString() == path && entry.second.second;
        });
    }

    // With windows: the queries of the listens open at the path, as a served back end takes them.
    std::vector<backend::DbQuery> openQueries(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::vector<backend::DbQuery> out;
        // The lookup with at() finds an entry for each open listen: send() fills both maps
        // together, and nothing is removed from queries_.
        for (const auto& [listen, entry] : open_)
            if (entry.first.toString() == path) out.push_back(dbQueryOf(queries_.at(listen)));
        return out;
    }

private:
    // No query gives a default DbQuery, which stands for a listen of the whole location. Limits
    // are set only when asked for, so a missing limit is not mistaken for a limit of zero.
    static backend::DbQuery dbQueryOf(const std::optional<cloud::ListenQuery>& asked) {
        backend::DbQuery q;
        if (asked) {
            q.order = asked->order;
            q.startAt = asked->startAt;
            q.startAfter = asked->startAfter;
            q.endAt = asked->endAt;
            q.endBefore = asked->endBefore;
            q.startKey = asked->startKey;
            q.endKey = asked->endKey;
            if (asked->limitToFirst) q.limitFirst = static_cast<std::int64_t>(*asked->limitToFirst);
            if (asked->limitToLast) q.limitLast = static_cast<std::int64_t>(*asked->limitToLast);
        }
        return q;
    }
    // The bytes of what a served back end sends as the listen's first data: its query's window of the location.
    std::size_t windowBytes(const cloud::DatabaseServerMessage& m, std::uint64_t listen) {
        // Called with mutex_ already held, so it must not lock it again. The caller also has to
        // check that listenComplete is set, as it is dereferenced below.
        const backend::DbQuery q = dbQueryOf(queries_[listen]);
        std::size_t bytes = 0;
        for (const auto& [path, node] : m.changes)
            if (path == *m.listenComplete) bytes += backend::dbQueryView(node, q).dump().size();
        return bytes;
    }

    std::shared_ptr<cloud::DatabaseTransport> inner_;
    const bool windows_;
    std::weak_ptr<cloud::DatabaseReceiver> receiver_;
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mutex_;
    // Paths listened to on the current connection, each once.
    std::set<std::string> listens_;
    std::map<std::uint64_t, std::pair<pf::tree::Path, bool>> open_;  // by listen number: path, whole
    std::map<std::uint64_t, std::optional<cloud::ListenQuery>> queries_;  // by listen number
    std::size_t cap_ = 0;
    std::size_t refused_ = 0;
    bool holding_ = false;
    std::map<std::uint64_t, std::vector<cloud::DatabaseServerMessage>> held_;  // by listen number
    // Kept beside held_ because that map is sorted by listen number, which does not record the
    // order of opening.
    std::vector<std::uint64_t> heldOrder_;
    std::size_t most_ = 0;
};

// One member's device.
struct MemberDevice {
    // windows: its database client listens to queries' windows, as over the network.
    MemberDevice(const std::shared_ptr<backend::Backend>& backend, const std::string& folder, std::string member,
                 bool windows = false)
        : userId(std::move(member)) {
        transport = std::make_shared<ListenCountingTransport>(backend::inProcessDatabase(backend), windows);
        auto opened = cloud::Database::open(transport);
        // Signs in before start(), so the network manager is given a database client that already
        // has its member.
        backend::signInDatabase(*backend, *opened, userId);
        start(folder, std::move(opened));
    }
    // On a database client of its own (a served back end's, signed in as `member`); no transport to count.
    MemberDevice(const std::string& folder, std::string member, std::shared_ptr<cloud::Database> signedIn)
        : userId(std::move(member)) {
        start(folder, std::move(signedIn));
    }

    void start(const std::string& folder, std::shared_ptr<cloud::Database> opened) {
        // The member's id is part of the file name, so two devices can share a folder without
        // sharing a store: alice's file starts with "alice_" and bob's with "bob_".
        core = std::make_unique<MyHV_CoreDataManager>(folder + "/" + userId + "_MyPendrakeDataBase.sqlite");
        db = std::make_shared<MyHV_DBManager>(*core);
        // The function holds the session itself and asks it each time, so the store sees the
        // sign-in two lines below and a later logout as well.
        db->setLoggedUserSource([s = session] { return s->getUserLoggedId(); });
        db->initialize();
        session->signIn(userId);
        // One object serves all the manager interfaces registered below, so the calls of all four
        // node clients end up in a single list, in the order they were recorded.
        managers = std::make_shared<StoringManagers>(db, session);
        services->set<MyHV_RecordInterfaces::DataManager>(session);
        services->set<MyHV_RecordInterfaces::UserLoggedManager>(managers);
        services->set<MyHV_NodeClientInterfaces::UserLoggedManager>(managers);
        services->set<MyHV_NodeClientInterfaces::UsersPublicManager>(managers);
        services->set<MyHV_NodeClientInterfaces::MessagesManager>(managers);
        services->set<MyHV_NodeClientInterfaces::ConversationsManager>(managers);
        services->set<MyHV_NodeClientInterfaces::PostsManager>(managers);
        MyHV_NodeClientInterfaces::useStoreTables(*services, db);
        services->setNotificationCenter(testing_support::defaultCenter());
        // The records its tables and clients make are this member's.
        auto records = std::make_shared<MyHV_RecordServices>();
        records->wire<MyHV_RecordInterfaces::DataManager>(session);
        records->wire<MyHV_RecordInterfaces::UserLoggedManager>(managers);
        records->wire<MyHV_RecordInterfaces::SpecializationManager>(specializations);
        records->wireStrings(pf::appStringTable());
        records->wireNotifications(testing_support::defaultCenter());
        // The store and the node clients get the same record services, so a record read from a
        // table and one received from the back end find the same signed-in member.
        db->setRecordServices(records);
        services->setRecordServices(records);
        database = std::move(opened);
        MyHV_NetworkManager::Services cloudServices;
        cloudServices.database = database;
        cloudServices.notifications = testing_support::defaultCenter();
        network = MyHV_NetworkManager::create(std::move(cloudServices));
        network->initialize();
        using MyHV_NodeClientInterfaces::NodeClient;
        // Installed last, when the store, managers and record services that the clients reach
        // through services are in place.
        MyHV_NodeClientInterfaces::installNodeClients(
            *network, services,
            {NodeClient::Users, NodeClient::Messages, NodeClient::Conversations, NodeClient::Posts});
    }
    ~MemberDevice() {
        // Nothing may reach the store once it goes: deliveries still queued are dropped, those running finish.
        logout();
        // The order matters: handlers are removed first so no new delivery starts, then running
        // ones finish, then the network manager goes. The drain at the end runs what is still
        // queued on the main loop while the managers and the store exist.
        network->waitForDeliveries();
        network.reset();
        pf::MainRunLoop::drain();
    }

    // Logout as the login manager does it: sign out, then remove every observer.
    void logout() {
        // The id is cleared before the observers go, so a delivery that arrives in between finds
        // nobody signed in and its "own." saves store nothing.
        session->signIn(std::nullopt);
        network->removeAllHandlers();
    }

    std::string userId;
    // Created by its initializer, as are the specializations and services, so it exists before
    // either constructor calls start().
    std::shared_ptr<MemberSession> session = std::make_shared<MemberSession>();
    std::shared_ptr<NoSpecializations> specializations = std::make_shared<NoSpecializations>();
    // Declared before db, which is built on it: members are destroyed in reverse order, so the
    // device gives up its db first.
    std::unique_ptr<MyHV_CoreDataManager> core;
    std::shared_ptr<MyHV_DBManager> db;
    std::shared_ptr<StoringManagers> managers;
    std::shared_ptr<MyHV_NodeClientServices> services =
        std::make_shared<MyHV_NodeClientServices>();  // of its node clients
    // Null on a device that was given a signed-in database client, so tests may use it only with
    // the first constructor.
    std::shared_ptr<ListenCountingTransport> transport;
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<MyHV_NetworkManager> network;
};

// Two members, alice and bob, on one back end.
class TwoMembersFixture : public SyncFixture {
protected:
    void SetUp() override {
        // Must come first, as the base fixture supplies the back end and the folder used for both
        // devices.
        SyncFixture::SetUp();
        alice = std::make_unique<MemberDevice>(backend, dir.path(), "alice");
        bob = std::make_unique<MemberDevice>(backend, dir.path(), "bob");
        // Waits for both connections, so that a test's first write does not race with a device
        // still connecting.
        ASSERT_TRUE(waitFor([&] { return alice->network->isConnected() && bob->network->isConnected(); }));
    }
    void TearDown() override {
        // The devices go before the base fixture is torn down, because they still use its back end
        // and keep their store files in its folder.
        alice.reset();
        bob.reset();
        SyncFixture::TearDown();
    }

    std::unique_ptr<MemberDevice> alice;
    std::unique_ptr<MemberDevice> bob;
};

}  // namespace sync_testing
