#pragma once
// The store facade: the single store lock, the nine table managers and the
// update watch that tells the first-sync loading screen when the store has
// gone quiet.
//
// The store lock is recursive: a table-manager operation holds it for its
// whole run and may call other table managers and the stack, which take it
// again. Lock order: a lock of the sync layer may be held while the store lock
// is taken, never the other way round.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <string>

#include "model/MyHV_RecordServices.h"

class MyHV_CoreDataManager;
class MyHV_Messages_DBManager;
class MyHV_Posts_DBManager;
class MyHV_Users_Public_DBManager;
class MyHV_Users_Private_DBManager;
class MyHV_Conversations_DBManager;
class MyHV_Sections_DBManager;
class MyHV_Constants_DBManager;
class MyHV_Invitations_DBManager;
class MyHV_Media_DBManager;

class MyHV_DBManager {
public:
    // Quiet time, in milliseconds, after which isCalm answers YES.
    static constexpr std::int64_t kCalmMillis = 3000;

    // The stack must outlive this object; it is told to use this object's lock.
    explicit MyHV_DBManager(MyHV_CoreDataManager& coreData);
    ~MyHV_DBManager();
    MyHV_DBManager(const MyHV_DBManager&) = delete;
    MyHV_DBManager& operator=(const MyHV_DBManager&) = delete;

    // Creates the nine table managers and resets the update watch.
    void initialize();

    std::recursive_mutex& dbSynchObject() const { return *dbSynchObject_; }
    MyHV_CoreDataManager& coreDataManager() const { return coreData_; }

    // The signed-in member's id, from the source the owner sets before initialize
    // (initialize throws std::logic_error without one); the table managers ask
    // inside the store lock on every operation and never keep the answer.
    using LoggedUserSource = std::function<std::optional<std::string>()>;
    std::optional<std::string> getUserLoggedId() const;
    void setLoggedUserSource(LoggedUserSource source);

    // The session's services, handed to every record the table managers make.
    // Without them the records are unwired: asking one for a service throws.
    void setRecordServices(MyHV_RecordServicesPtr services) { recordServices_.store(std::move(services)); }
    MyHV_RecordServicesPtr recordServices() const { return recordServices_.load(); }
    template <class Record>
    std::shared_ptr<Record> makeRecord() const {
        auto record = std::make_shared<Record>();
        record->setRecordServices(recordServices());
        return record;
    }

    // What owns this object and its stack (the session's store); every table manager handed out holds it, so
    // a read running on a worker keeps the store it reads alive through a sign-out or the session's end.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Table managers (null before initialize).
    std::shared_ptr<MyHV_Messages_DBManager> messagesDBManager() const { return held(messages_.load()); }
    std::shared_ptr<MyHV_Posts_DBManager> postsDBManager() const { return held(posts_.load()); }
    std::shared_ptr<MyHV_Users_Public_DBManager> usersPublicDBManager() const { return held(usersPublic_.load()); }
    std::shared_ptr<MyHV_Users_Private_DBManager> usersPrivateDBManager() const { return held(usersPrivate_.load()); }
    std::shared_ptr<MyHV_Conversations_DBManager> conversationsDBManager() const { return held(conversations_.load()); }
    std::shared_ptr<MyHV_Sections_DBManager> sectionsDBManager() const { return held(sections_.load()); }
    std::shared_ptr<MyHV_Constants_DBManager> constantsDBManager() const { return held(constants_.load()); }
    std::shared_ptr<MyHV_Invitations_DBManager> invitationsDBManager() const { return held(invitations_.load()); }
    std::shared_ptr<MyHV_Media_DBManager> mediaDBManager() const { return held(media_.load()); }
    void setMessagesDBManager(std::shared_ptr<MyHV_Messages_DBManager> m) { messages_.store(std::move(m)); }
    void setPostsDBManager(std::shared_ptr<MyHV_Posts_DBManager> m) { posts_.store(std::move(m)); }
    void setUsersPublicDBManager(std::shared_ptr<MyHV_Users_Public_DBManager> m) { usersPublic_.store(std::move(m)); }
    void setUsersPrivateDBManager(std::shared_ptr<MyHV_Users_Private_DBManager> m) {
        usersPrivate_.store(std::move(m));
    }
    void setConversationsDBManager(std::shared_ptr<MyHV_Conversations_DBManager> m) {
        conversations_.store(std::move(m));
    }
    void setSectionsDBManager(std::shared_ptr<MyHV_Sections_DBManager> m) { sections_.store(std::move(m)); }
    void setConstantsDBManager(std::shared_ptr<MyHV_Constants_DBManager> m) { constants_.store(std::move(m)); }
    void setInvitationsDBManager(std::shared_ptr<MyHV_Invitations_DBManager> m) { invitations_.store(std::move(m)); }
    void setMediaDBManager(std::shared_ptr<MyHV_Media_DBManager> m) { media_.store(std::move(m)); }

    // Holds the store lock while it lives; the saves made meanwhile go in one commit when it ends. Keep it
    // short: every other reader and writer waits for it.
    class Batch {
    public:
        explicit Batch(MyHV_DBManager& db);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        std::lock_guard<std::recursive_mutex> lock_;
        MyHV_CoreDataManager& core_;
    };

    // Update watch. Times are milliseconds from pf::now().
    void startUpdateAfterLogin();
    // Records a store write; called by the stack after every table-manager save.
    void write();
    // YES once after startUpdateAfterLogin, when more than kCalmMillis have
    // passed since the last write (or the start), whichever is later.
    bool isCalm();
    bool startedUpdate() const { return startedUpdate_.load(); }
    bool finishedUpdate() const { return finishedUpdate_.load(); }
    std::int64_t lastWrite() const { return lastWrite_.load(); }

    // Direct handles that nothing sets: always null / empty.
    void* getDatabase() const { return nullptr; }
    std::string getDatabasePath() const { return {}; }
    void* getDatabaseStatement() const { return nullptr; }

private:
    template <class Table>
    std::shared_ptr<Table> held(std::shared_ptr<Table> table) const {
        auto owner = owner_.lock();
        if (!table || !owner) return table;
        auto both = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<Table>>>(std::move(owner), table);
        return std::shared_ptr<Table>(std::move(both), table.get());
    }

    std::weak_ptr<void> owner_;  // set once, before the table managers are handed out
    MyHV_CoreDataManager& coreData_;
    std::unique_ptr<std::recursive_mutex> dbSynchObject_;
    std::atomic<std::shared_ptr<const LoggedUserSource>> loggedUserSource_;
    std::atomic<MyHV_RecordServicesPtr> recordServices_;

    std::atomic<std::shared_ptr<MyHV_Messages_DBManager>> messages_;
    std::atomic<std::shared_ptr<MyHV_Posts_DBManager>> posts_;
    std::atomic<std::shared_ptr<MyHV_Users_Public_DBManager>> usersPublic_;
    std::atomic<std::shared_ptr<MyHV_Users_Private_DBManager>> usersPrivate_;
    std::atomic<std::shared_ptr<MyHV_Conversations_DBManager>> conversations_;
    std::atomic<std::shared_ptr<MyHV_Sections_DBManager>> sections_;
    std::atomic<std::shared_ptr<MyHV_Constants_DBManager>> constants_;
    std::atomic<std::shared_ptr<MyHV_Invitations_DBManager>> invitations_;
    std::atomic<std::shared_ptr<MyHV_Media_DBManager>> media_;

    std::atomic<bool> startedUpdate_{false};
    std::atomic<bool> finishedUpdate_{false};
    std::atomic<std::int64_t> lastWrite_{0};
};
