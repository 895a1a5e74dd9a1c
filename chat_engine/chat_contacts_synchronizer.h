#pragma once
// Mirrors the tenant's contact directory into the member's contacts store and
// tells subscribers when a burst of contact writes has gone quiet. Lives on
// the main thread; store writes run on the store's queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_contacts_db.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/database.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"

namespace chat {

class ChatSynchDelegate {
public:
    virtual ~ChatSynchDelegate() = default;
    virtual void synchStart() = 0;
    virtual void synchEnd() = 0;
};

class ChatContactsSynchronizer : public std::enable_shared_from_this<ChatContactsSynchronizer> {
public:
    static constexpr pf::Millis kQuietTime{2000};

    ChatContactsSynchronizer(std::shared_ptr<cloud::Database> database, std::shared_ptr<ChatContactsDB> store,
                             ChatPaths paths, ChatUser user, pf::UserDefaults& defaults,
                             pf::Millis quietTime = kQuietTime);
    ~ChatContactsSynchronizer();

    void startSynchro();
    void synchContacts();
    // Removes the observers and stops the quiet timer; nothing is written or told afterwards.
    void dispose();

    // Told of every contact record taken in (added or changed), on the main thread.
    std::function<void(const ChatUser& contact)> contactArrived;

    void addSynchSubscriber(std::shared_ptr<ChatSynchDelegate> subscriber);
    void removeSynchSubscriber(const std::shared_ptr<ChatSynchDelegate>& subscriber);
    bool synchronizing() const { return synchronizing_; }

    // The newest stored contact's createdon in ms, or 0.
    std::int64_t lastQueryTime();
    void setFirstSynchroOver(bool over);
    bool getFirstSynchroOver() const;
    const ChatUser& loggeduser() const { return user_; }

    // A contact node's value as a record; nothing for a value that is not a
    // dictionary or lacks a text "uid".
    static std::optional<ChatUser> contactFromDictionaryFactory(const pf::Json& value);
    // The same for a contact node; nothing when its "uid" is not the node's key.
    static std::optional<ChatUser> contactFromSnapshotFactory(const cloud::DataSnapshot& snapshot);

private:
    void insertOrUpdateContactOnDB(const ChatUser& contact);
    void removeContactOnDB(const ChatUser& contact);
    void startSynchTimer();
    void resetSynchTimer();
    void synchTimerPaused();
    std::string firstSynchroKey() const;

    std::shared_ptr<cloud::Database> database_;
    std::shared_ptr<ChatContactsDB> store_;
    ChatPaths paths_;
    ChatUser user_;
    pf::UserDefaults& defaults_;
    pf::Millis quietTime_;
    std::optional<cloud::DatabaseReference> contactsRef_;
    cloud::DatabaseHandle addedHandle_ = 0, changedHandle_ = 0, removedHandle_ = 0;
    std::shared_ptr<pf::Timer> synchTimer_;
    bool synchronizing_ = false;
    bool disposed_ = false;
    std::vector<std::shared_ptr<ChatSynchDelegate>> subscribers_;
};

}  // namespace chat
