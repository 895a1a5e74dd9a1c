/*
 * Listens to the contacts node of the realtime database and copies valid records into the local
 * store. Additions and changes become an upsert and removals a delete, both queued on the store.
 * Each finished upsert returns to the main queue and restarts a one-shot timer; when that runs out
 * undisturbed, the first-synch flag is saved and the subscribers get synchEnd. Callbacks hold weak
 * references and check disposed_, so late ones do nothing. The object must be owned by a
 * shared_ptr before synchContacts is called, since the weak references would otherwise be empty
 * and its events dropped.
 */
#include "chat_engine/chat_contacts_synchronizer.h"

#include <algorithm>

#include "platform/foundation/log.h"

namespace chat {

namespace {
// A missing key and a value of another type both give an empty string, so {"email": 5} yields ""
// instead of a JSON type exception.
std::string textOrEmpty(const pf::Json& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// The defaults are kept by reference, so they must outlive the synchroniser.
ChatContactsSynchronizer::ChatContactsSynchronizer(std::shared_ptr<cloud::Database> database,
                                                   std::shared_ptr<ChatContactsDB> store, ChatPaths paths,
                                                   ChatUser user, pf::UserDefaults& defaults, pf::Millis quietTime)
    : database_(std::move(database)),
      store_(std::move(store)),
      paths_(std::move(paths)),
      user_(std::move(user)),
      defaults_(defaults),
      quietTime_(quietTime) {}

ChatContactsSynchronizer::~ChatContactsSynchronizer() { dispose(); }

void ChatContactsSynchronizer::startSynchro() {
    synchronizing_ = !getFirstSynchroOver();
    synchContacts();
}

void ChatContactsSynchronizer::synchContacts() {
    // Cleared here so that a disposed synchroniser can be started again.
    disposed_ = false;
    pf::logLine("Remote contacts synch start.");
    contactsRef_ = database_->reference().child(paths_.contactsPath());
    contactsRef_->keepSynced(true);
    std::weak_ptr<ChatContactsSynchronizer> weak = weak_from_this();
    // Events reach a live, undisposed synchroniser only.
    auto observe = [weak](const cloud::DatabaseQuery& query, cloud::DataEventType type, const char* logPrefix,
                          void (ChatContactsSynchronizer::*apply)(const ChatUser&)) {
        return query.observeEventType(
            type,
            [weak, logPrefix, apply](const cloud::DataSnapshot& s) {
                auto self = weak.lock();
                if (!self || self->disposed_) return;
                if (logPrefix) pf::logLine(logPrefix + s.key());
                // Removals pass the same check, so a removed record with a missing or foreign uid
                // deletes nothing from the store.
                if (auto c = contactFromSnapshotFactory(s)) ((*self).*apply)(*c);
            },
            [](const pf::Error& e) { pf::logLine(e.description); });
    };
    // A handle of 0 means not observing. The three checks let synchContacts be called again
    // without registering a second observer.
    if (addedHandle_ == 0) {
        // Contacts of the newest stored second come again; the upsert makes that harmless.
        addedHandle_ = observe(contactsRef_->queryOrderedByChild("timestamp").queryStartingAtValue(lastQueryTime()),
                               cloud::DataEventType::ChildAdded, nullptr,
                               &ChatContactsSynchronizer::insertOrUpdateContactOnDB);
    }
    // Started before any contact arrives, so a directory with nothing new still ends its synch
    // after quietTime_.
    startSynchTimer();
    // Changes and removals are observed on the whole node, not from the last query time, because
    // they can concern contacts stored long ago.
    if (changedHandle_ == 0) {
        changedHandle_ = observe(*contactsRef_, cloud::DataEventType::ChildChanged, "Contact changed: ",
                                 &ChatContactsSynchronizer::insertOrUpdateContactOnDB);
    }
    if (removedHandle_ == 0) {
        removedHandle_ = observe(*contactsRef_, cloud::DataEventType::ChildRemoved, "Contact removed: ",
                                 &ChatContactsSynchronizer::removeContactOnDB);
    }
}

void ChatContactsSynchronizer::dispose() {
    // Set first, so that callbacks and main-queue tasks already on their way stop at their check.
    disposed_ = true;
    if (contactsRef_) {
        // Each handle goes back to 0 after its removal, which makes a second dispose harmless and
        // lets synchContacts register again.
        for (auto* handle : {&addedHandle_, &changedHandle_, &removedHandle_}) {
            if (*handle != 0) contactsRef_->removeObserverWithHandle(*handle);
            *handle = 0;
        }
    }
    resetSynchTimer();
}

void ChatContactsSynchronizer::addSynchSubscriber(std::shared_ptr<ChatSynchDelegate> subscriber) {
    subscribers_.push_back(std::move(subscriber));
}

void ChatContactsSynchronizer::removeSynchSubscriber(const std::shared_ptr<ChatSynchDelegate>& subscriber) {
    std::erase(subscribers_, subscriber);
}

// Blocks the caller until the store's queue has worked off its earlier tasks.
std::int64_t ChatContactsSynchronizer::lastQueryTime() {
    auto newest = store_->getMostRecentContact();
    // The store holds seconds and the tree milliseconds. A timestamp of 1700000000999 is stored as
    // 1700000000 and gives 1700000000000 here, so the query cannot start past that contact.
    return newest ? newest->createdon * 1000 : 0;
}

std::string ChatContactsSynchronizer::firstSynchroKey() const {
    // The synchroniser's own member: a later engine start must not read or set another member's flag.
    return std::string("first-contacts-synchro-") + user_.userId.value_or("");
}

void ChatContactsSynchronizer::setFirstSynchroOver(bool over) { defaults_.setBool(over, firstSynchroKey()); }

bool ChatContactsSynchronizer::getFirstSynchroOver() const { return defaults_.boolForKey(firstSynchroKey()); }

void ChatContactsSynchronizer::insertOrUpdateContactOnDB(const ChatUser& contact) {
    // Called before the write is queued, so a listener cannot count on finding the contact in the
    // store yet.
    if (contactArrived) contactArrived(contact);
    std::weak_ptr<ChatContactsSynchronizer> weak = weak_from_this();
    // The completion runs on the store's queue, while the timer, the flags and the subscribers
    // belong to the main thread; hence the hop.
    store_->insertOrUpdateContactSyncronized(contact, [weak] {
        pf::mainQueue().async([weak] {
            auto self = weak.lock();
            if (!self || self->disposed_) return;
            pf::logLine(self->synchronizing_ ? "SYNCHRONIZING" : "NO-SYNCHRONIZING");
            self->startSynchTimer();
        });
    });
}

// Removals neither restart the quiet timer nor reach contactArrived.
void ChatContactsSynchronizer::removeContactOnDB(const ChatUser& contact) {
    pf::logLine("REMOVING CONTACT: " + contact.userId.value_or("") + " (" + contact.firstname.value_or("") + " " +
                contact.lastname.value_or("") + ")");
    store_->removeContactSynchronized(contact.userId.value_or(""));
}

// Each call pushes the end of the synch back by the full quietTime_. With 2000 ms, restarts at 0,
// 1.5 and 3 seconds lead to one synchEnd at about 5 seconds. A contact that arrives after that
// opens a new burst with its own synchEnd.
void ChatContactsSynchronizer::startSynchTimer() {
    synchronizing_ = true;
    resetSynchTimer();
    std::weak_ptr<ChatContactsSynchronizer> weak = weak_from_this();
    // The weak reference keeps a pending timer from prolonging the synchroniser's life.
    synchTimer_ = pf::Timer::scheduledTimer(quietTime_, false, [weak](pf::Timer&) {
        if (auto self = weak.lock()) self->synchTimerPaused();
    });
}

void ChatContactsSynchronizer::resetSynchTimer() {
    if (synchTimer_) synchTimer_->invalidate();
    synchTimer_.reset();
}

void ChatContactsSynchronizer::synchTimerPaused() {
    if (disposed_) return;
    // Flag and state are updated before the subscribers are told, so one that asks during synchEnd
    // sees the synch as over.
    setFirstSynchroOver(true);
    synchronizing_ = false;
    auto subscribers = subscribers_;  // one may leave while being told
    for (const auto& s : subscribers) s->synchEnd();
    resetSynchTimer();
}

std::optional<ChatUser> ChatContactsSynchronizer::contactFromDictionaryFactory(const pf::Json& value) {
    if (value.is_string()) {
        pf::logLine("ERROR. USER IS A STRING. MUST BE A DICTIONARY.");
        return std::nullopt;
    }
    if (!value.is_object()) {
        pf::logLine("ERROR. USER MUST BE A DICTIONARY.");
        return std::nullopt;
    }
    auto uid = value.find("uid");
    if (uid == value.end() || !uid->is_string()) {
        pf::logLine("ERROR. NO UID. INVALID USER.");
        return std::nullopt;
    }
    ChatUser c;
    c.userId = uid->get<std::string>();
    c.firstname = textOrEmpty(value, "firstname");
    c.lastname = textOrEmpty(value, "lastname");
    c.email = textOrEmpty(value, "email");
    c.imageurl = textOrEmpty(value, "imageurl");
    auto ts = value.find("timestamp");
    if (ts != value.end() && ts->is_number()) {
        // JSON may carry the timestamp as an integer or as a float; both are brought to whole
        // milliseconds and then cut to seconds. Without a numeric timestamp, createdon keeps its
        // initial value.
        c.createdon = (ts->is_number_float() ? static_cast<std::int64_t>(ts->get<double>()) : ts->get<std::int64_t>()) /
                      1000;
    }
    return c;
}

std::optional<ChatUser> ChatContactsSynchronizer::contactFromSnapshotFactory(const cloud::DataSnapshot& snapshot) {
    // The value is checked on its own first; a failure there passes through as nothing, its reason
    // already logged.
    auto contact = contactFromDictionaryFactory(snapshot.value());
    // A member writes only her own node: a record naming another id would pass her picture off as theirs.
    if (contact && contact->userId != snapshot.key()) {
        pf::logLine("Contact " + snapshot.key() + " ignored: its record names another member");
        return std::nullopt;
    }
    return contact;
}

}  // namespace chat
