/*
 * Ties the store facade to the stack and runs the quiet-time watch. Construction lends the stack
 * this object's lock and destruction withdraws it, so the facade has to go before the stack does.
 * The member source must be set before initialize, which builds the table managers and clears the
 * watch. After that, startUpdateAfterLogin arms the watch, write restarts its quiet period and
 * isCalm fires it once.
 */
#include "store/MyHV_DBManager.h"

#include <stdexcept>

#include "model/MyHV_Utils.h"
#include "platform/foundation/date.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"

MyHV_DBManager::Batch::Batch(MyHV_DBManager& db) : lock_(db.dbSynchObject()), core_(db.coreDataManager()) {
    core_.beginBatch();
}

// endBatch runs in the destructor body, before the member lock_ is released, so the end of the
// batch is still under the store lock.
MyHV_DBManager::Batch::~Batch() {
    core_.endBatch();
}

MyHV_DBManager::MyHV_DBManager(MyHV_CoreDataManager& coreData)
    : coreData_(coreData), dbSynchObject_(std::make_unique<std::recursive_mutex>()) {
    coreData_.setDBManager(this);
}

MyHV_DBManager::~MyHV_DBManager() { coreData_.setDBManager(nullptr); }

void MyHV_DBManager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_DBManager:initialize");
    // Every row is keyed by its member: a store that cannot tell who is signed in would mix them up.
    if (!loggedUserSource_.load()) throw std::logic_error("MyHV_DBManager: the signed-in member source is not wired");
    // In this order: messages, posts, users public, users private, conversations,
    // sections, constants, invitations, media.
    setMessagesDBManager(std::make_shared<MyHV_Messages_DBManager>(*this));
    setPostsDBManager(std::make_shared<MyHV_Posts_DBManager>(*this));
    setUsersPublicDBManager(std::make_shared<MyHV_Users_Public_DBManager>(*this));
    setUsersPrivateDBManager(std::make_shared<MyHV_Users_Private_DBManager>(*this));
    setConversationsDBManager(std::make_shared<MyHV_Conversations_DBManager>(*this));
    setSectionsDBManager(std::make_shared<MyHV_Sections_DBManager>(*this));
    setConstantsDBManager(std::make_shared<MyHV_Constants_DBManager>(*this));
    setInvitationsDBManager(std::make_shared<MyHV_Invitations_DBManager>(*this));
    setMediaDBManager(std::make_shared<MyHV_Media_DBManager>(*this));
    startedUpdate_.store(false);
    finishedUpdate_.store(false);
    lastWrite_.store(0);
}

std::optional<std::string> MyHV_DBManager::getUserLoggedId() const {
    // The loaded pointer keeps the function alive through this call even if setLoggedUserSource
    // replaces it meanwhile.
    auto source = loggedUserSource_.load();
    return source ? (*source)() : std::nullopt;
}

void MyHV_DBManager::setLoggedUserSource(LoggedUserSource source) {
    // An empty function is stored as null, so a pointer test is enough and an empty std::function
    // is never called, which would throw.
    loggedUserSource_.store(source ? std::make_shared<const LoggedUserSource>(std::move(source)) : nullptr);
}

void MyHV_DBManager::startUpdateAfterLogin() {
    // lastWrite first: a concurrent isCalm must not see the watch started with a stale time.
    lastWrite_.store(pf::now().millis);
    // On a later login startedUpdate_ is already true, so clearing this flag is what arms the
    // watch again.
    finishedUpdate_.store(false);
    startedUpdate_.store(true);
}

void MyHV_DBManager::write() { lastWrite_.store(pf::now().millis); }

bool MyHV_DBManager::isCalm() {
    if (!startedUpdate_.load() || finishedUpdate_.load()) return false;
    // The bound is strict: after a write at 10000, a call at 13000 still answers false and one at
    // 13001 can answer true.
    if (pf::now().millis - lastWrite_.load() <= kCalmMillis) return false;
    // Only one caller wins the YES.
    bool expected = false;
    return finishedUpdate_.compare_exchange_strong(expected, true);
}
