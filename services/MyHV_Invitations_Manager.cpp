/*
 * Takes the member's invitations from arrival to answer: it starts observing them, registers the
 * push topic, lists the pending ones, records the membership a new one brings, and sends an
 * acceptance or a rejection. An answer goes to the server first and the local records follow its
 * result: stored as answered on success, stored again as pending on error. The set of missing
 * groups, used under its mutex, is filled when a new invitation's conversation is not found and
 * read when the list is built. Methods with a completion report the generic error through it when
 * something they need is absent.
 */
#include "services/MyHV_Invitations_Manager.h"

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

// An invitation must have this status to be received, accepted or rejected here, so one already
// answered is refused. A membership created for a new invitation starts with it too.
constexpr const char* kPending = "PENDING";

using MyHV_Json::text;

using MyHV_NetworkHelpers::genericError;
using MyHV_SessionAccess::call;
using MyHV_SessionAccess::conversationsClient;
using MyHV_SessionAccess::conversationsTable;
using MyHV_SessionAccess::me;
using MyHV_SessionAccess::userLogged;
using MyHV_SessionAccess::usersClient;

std::shared_ptr<MyHV_Invitations_NetworkManager> invitationsClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->invitationsNetworkManager() : nullptr;
}

std::shared_ptr<MyHV_Invitations_DBManager> invitationsTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->invitationsDBManager() : nullptr;
}

// Gives an empty id for an invitation without details. newInvitationReceived and rejectInvitation
// test the id before they build on it.
std::string conversationIdOf(const MyHV_Invitation& invitation) {
    return invitation.details() ? text(invitation.details()->conversationId()) : std::string();
}

// Another device of the member may have answered the invitation since this one last heard: the membership
// on the server, when there is one, keeps its status and notifications, so the change is decided on it in
// one transaction; `local` is written only where the server holds none. Like the guarded writes, nothing is
// tried while disconnected.
void writeInvitedMembership(const MyHV_SessionRef& session_, std::shared_ptr<MyHV_User_Private_Conversation> local,
                            const pf::Json& invited, MyHV_Invitations_Manager::Completion completion) {
    auto users = usersClient(session_);
    auto network = session_.networkManager();
    auto self = me(session_);
    if (!users || !network || !network->isConnected() || !self) return call(completion, genericError());
    const std::string conversationId = text(local->conversationId());
    // The id becomes part of a node path below, so it is tested before the path is built;
    // newInvitationReceived has already tested the conversation id.
    if (!MyHV_NodeClient::isValidPathId(*self)) return call(completion, genericError());
    users->getUserPrivateConversationPath(*self, conversationId)
        .runTransactionBlock(
            [base = local->getDictionary(MyHV_Mode::ServerUpdate), invited](cloud::MutableData& current) {
                // The block works only from the value handed in and its captured copies, so if it
                // runs again on a newer value the result follows that value. Anything but an
                // object, such as null for an absent node, is replaced by the local membership.
                pf::Json membership = current.value().is_object() ? current.value() : base;
                const auto status = membership.find("status");
                // An active member keeps the old invitation time. With invited at 200, a
                // membership that is REJECTED with time 100 stays REJECTED and gets 200, while an
                // ACTIVE one is written back with its 100. A missing status counts as not active.
                if (status == membership.end() || text(*status) != "ACTIVE") membership["timestamp_invited"] = invited;
                current.setValue(std::move(membership));
                return cloud::TransactionResult::successWithValue(current);
            },
            [session_, completion](const pf::OptError& error, bool committed,
                                   const std::optional<cloud::DataSnapshot>& snapshot) {
                // An uncommitted transaction or a missing snapshot counts as a failure even
                // without an error, since the local row is built from the snapshot.
                if (error || !committed || !snapshot) return call(completion, genericError());
                if (auto logged = userLogged(session_)) {
                    // Built from what the server now holds and not from `local`, so a status set
                    // by another device reaches this store as well.
                    auto written = session_.makeRecord<MyHV_User_Private_Conversation>();
                    written->setFromDictionary(snapshot->value());
                    logged->saveUserPrivateConversation(written);
                    logged->setOnlineNow();
                }
                call(completion, std::nullopt);
            });
}

// The invitation's location with its answer, to write beside the membership; the record itself is not changed.
std::optional<MyHV_NetworkManager::WritePart> answered(const std::shared_ptr<MyHV_Invitations_NetworkManager>& client,
                                                       const MyHV_Invitation& invitation, const char* status) {
    // Missing details give empty ids, which go through the same test as real ones. An empty result
    // means no location could be formed, and both callers then refuse before writing.
    const auto& details = invitation.details();
    const std::string invitationId = details ? text(details->invitationId()) : "";
    const std::string invited = details ? text(details->invited_UserId()) : "";
    if (!MyHV_NodeClient::isValidPathId(invitationId) || !MyHV_NodeClient::isValidPathId(invited)) return std::nullopt;
    pf::Json dictionary = invitation.getDictionary(MyHV_Mode::ServerUpdate);
    // Only the status inside details is replaced; the other fields go out as the record holds
    // them.
    dictionary["details"]["status"] = status;
    return MyHV_NetworkManager::WritePart{client->getInvitation(invitationId, invited), std::move(dictionary)};
}

// An answer reported failed: the invitation is stored as it was, pending, so it can be answered again. Its
// listen held the answer's own copy while it was unanswered and then takes what the client holds of the
// back end's invitation (the answer itself where the back end took it although its answer was lost).
void keepPending(const MyHV_SessionRef& session_, const std::shared_ptr<MyHV_Invitation>& invitation) {
    // Relies on storeAnswer, which changes the status, running only on success: here the record
    // still says pending and is written as it stands.
    if (auto table = invitationsTable(session_)) table->insertUpdateInvitation(*invitation);
}

// Stored once the server has taken the answer.
void storeAnswer(const MyHV_SessionRef& session_, const std::shared_ptr<MyHV_Invitation>& invitation,
                 const char* status) {
    // The two statuses have to agree: the methods here test the one on the invitation, while
    // answered sends the one in details. The details must not be null.
    invitation->details()->setStatus(status);
    invitation->setStatus(status);
    if (auto table = invitationsTable(session_)) table->insertUpdateInvitation(*invitation);
}

}  // namespace

// Registering and unregistering both build the name here, so they meet on the same topic: for the
// id u1 it is invitations_u1.
std::string MyHV_Invitations_Manager::pushTopic(const std::string& userId) {
    return "invitations_" + userId;
}

void MyHV_Invitations_Manager::initializeInvitation() {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:initializeInvitation");
    auto client = invitationsClient(session_);
    auto self = me(session_);
    if (!client || !self) return;
    // The start hangs on one write: observing and the push topic follow only when the placeholder
    // has been taken. Its status is not pending, so the methods that receive or answer invitations
    // would refuse it.
    auto placeholder = session_.makeRecord<MyHV_Invitation>();
    placeholder->details()->setInvitationId(kPlaceholderId);
    placeholder->details()->setStatus("REJECTED");
    placeholder->details()->setInvited_UserId(*self);
    placeholder->details()->setConversationId("");
    placeholder->details()->setInvited_by_UserId("");
    placeholder->details()->setTimestamp_creation(0);
    // The callback uses this object's members, so it holds a shared reference until the write
    // answers; the manager must therefore be owned by a shared_ptr.
    client->updateInvitations(placeholder, [this, keep = shared_from_this()](pf::OptError error) {
        if (error) return;  // no observation and no topic until the next sign-in
        if (auto client = invitationsClient(session_)) client->synchInvitations();
        initializePush();
    });
}

void MyHV_Invitations_Manager::initializePush() {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:initializePush");
    auto push = session_.pushManager();
    auto self = me(session_);
    if (push && self) push->registerForPushChannel(pushTopic(*self));
}

void MyHV_Invitations_Manager::logout() {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:logout");
    auto push = session_.pushManager();
    // The topic is rebuilt from the member's id, so this has to run while the session still knows
    // the member; otherwise nothing is unregistered.
    auto self = me(session_);
    if (push && self) push->unRegisterForPushChannel(pushTopic(*self));
}

std::vector<MyHV_Invitations_Manager::InvitationPtr> MyHV_Invitations_Manager::getAllPendingInvitations() {
    auto table = invitationsTable(session_);
    if (!table) return {};
    auto pending = table->getPendingInvitations();
    // Anyone may write into the mailbox: only an invitation into a group the member could join is listed.
    auto logged = userLogged(session_);
    auto conversations = conversationsTable(session_);
    const auto self = me(session_);
    // Held for the whole pass, since the answer to a conversation check may add to missingGroups_
    // meanwhile.
    std::lock_guard lock(missingMutex_);
    // Removes entries from the returned list only. The stored invitations stay, so a later call
    // judges them afresh.
    std::erase_if(pending, [&](const InvitationPtr& invitation) {
        const std::string conversationId = conversationIdOf(*invitation);
        if (missingGroups_.count(conversationId)) return true;
        auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
        if (membership && text(membership->status()) == "OPEN") return true;
        auto conversation = conversations ? conversations->getConversationUsersById(conversationId) : nullptr;
        // The conversation, its users or the member's id may be absent locally; this test then
        // decides nothing and the invitation stays listed.
        auto entry = conversation && conversation->users() && self ? conversation->users()->getUserById(*self) : nullptr;
        return entry && text(entry->status()) == "ACTIVE";
    });
    return pending;
}

MyHV_Invitations_Manager::InvitationPtr MyHV_Invitations_Manager::getInvitation(const std::string& invitationId) {
    auto table = invitationsTable(session_);
    return table ? table->getInvitationById(invitationId) : nullptr;
}

void MyHV_Invitations_Manager::newInvitationReceived(InvitationPtr invitation, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:newInvitationReceived");
    auto client = conversationsClient(session_);
    if (!invitation || invitation->status() != kPending || !client) return call(completion, genericError());
    const std::string conversationId = conversationIdOf(*invitation);
    if (!MyHV_NodeClient::isValidPathId(conversationId)) return call(completion, genericError());
    // Copied out now because the read answers later, when the invitation may already have been
    // answered; the callback looks up its current state by id.
    const auto invited = invitation->details()->timestamp_creation();
    const std::string invitationId = text(invitation->details()->invitationId());
    // A weak reference, so a read under way does not keep the manager alive. If it is gone, only
    // the note about a missing group is skipped; the membership is still handled through the
    // session.
    std::weak_ptr<MyHV_Invitations_Manager> weak = weak_from_this();
    client->checkConversation(conversationId, [conversationId, invitationId, invited, completion, session_ = session_,
                                               weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError) {
        auto logged = userLogged(session_);
        if (!logged) return call(completion, genericError());
        auto network = session_.networkManager();
        // A lost connection could also explain an absent conversation, so a group is noted as
        // missing only while connected.
        if (auto self = weak.lock(); self && !conversation && network && network->isConnected()) {
            // Read while connected and not there: the invitation is not listed, and the lists are told.
            {
                // The inner block releases the lock before the event is posted: a listener that
                // rebuilds its list calls getAllPendingInvitations, which takes the same mutex.
                std::lock_guard lock(self->missingMutex_);
                self->missingGroups_.insert(conversationId);
            }
            session_.post(MyHV_Events::MyHV_EVENT_INVITATION_UPDATED,
                          {{MyHV_Events::MyHV_EVENT_USERINFO_INVITATION_ID, invitationId}});
        }
        // Answered meanwhile: the answer has written the membership, which a stale copy must not undo.
        auto table = invitationsTable(session_);
        // An empty id or no stored row counts as unanswered and goes on. A stored answer ends the
        // call as a success, because nothing is left to write.
        auto current = table && !invitationId.empty() ? table->getInvitationById(invitationId) : nullptr;
        if (current && current->status() != kPending) return call(completion, std::nullopt);
        auto membership = logged->getUserLoggedPrivateConversation(conversationId);
        // A stored membership is enough, even when no conversation was read. Without one the
        // conversation has to supply the type, so its absence ends the call in an error.
        if (!membership) {
            if (!conversation || !conversation->details()) return call(completion, genericError());
            membership = session_.makeRecord<MyHV_User_Private_Conversation>();
            membership->setConversationId(conversationId);
            membership->setConversation_type(conversation->details()->conversation_type());
            membership->setStatus(kPending);
            membership->setStatus_notifications("DISABLED");
        }
        writeInvitedMembership(session_, membership, invited, completion);
    });
}

void MyHV_Invitations_Manager::newRevokeInvitationReceived(InvitationPtr, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:newRevokeInvitationReceived");
    // Revocation is not supported: the caller still hears once.
    call(completion, genericError());
}

void MyHV_Invitations_Manager::acceptInvitation(InvitationPtr invitation, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:acceptInvitation");
    auto data = session_.dataManager();
    // The join is called on the concrete class, so a conversations manager of another class, which
    // a replaced factory may supply, fails the cast and the acceptance is refused.
    auto conversations =
        data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
    auto client = invitationsClient(session_);
    if (!invitation || invitation->status() != kPending || !conversations || !client)
        return call(completion, genericError());
    // The answer goes in the join's update: the invitation is accepted exactly when she has joined.
    auto answer = answered(client, *invitation, "ACCEPTED");
    if (!answer) return call(completion, genericError());
    // The record stays pending while the join runs; this one result decides whether it is stored
    // as accepted.
    conversations->joinConversationWith(
        conversationIdOf(*invitation), MyHV_Json::int64(invitation->details()->timestamp_creation()), true, {*answer},
        "", [invitation, completion, session_ = session_](pf::OptError error) {
            if (error) {
                keepPending(session_, invitation);
                return call(completion, error);
            }
            storeAnswer(session_, invitation, "ACCEPTED");
            call(completion, std::nullopt);
        });
}

void MyHV_Invitations_Manager::rejectInvitation(InvitationPtr invitation, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_Manager:rejectInvitation");
    auto logged = userLogged(session_);
    auto self = me(session_);
    auto client = invitationsClient(session_);
    auto users = usersClient(session_);
    auto network = session_.networkManager();
    if (!invitation || invitation->status() != kPending || !logged || !self || !client || !users || !network)
        return call(completion, genericError());
    const std::string conversationId = conversationIdOf(*invitation);
    if (!MyHV_NodeClient::isValidPathId(conversationId)) return call(completion, genericError());
    auto answer = answered(client, *invitation, "REJECTED");
    if (!answer) return call(completion, genericError());
    auto db = session_.dbManager();
    // The local conversation is optional: without it the rejection still goes out, but with no
    // entry for the member and with whatever type the stored membership had.
    auto conversation = db && db->conversationsDBManager()
                            ? db->conversationsDBManager()->getConversationById(conversationId)
                            : nullptr;
    // A new record filled from the stored one, so fields not set below carry over and the stored
    // membership is untouched if the server refuses.
    auto membership = session_.makeRecord<MyHV_User_Private_Conversation>();
    if (auto stored = logged->getUserLoggedPrivateConversation(conversationId))
        membership->setFromDictionary(stored->getDictionary(MyHV_Mode::Database));
    // Set after the copy, because with no stored membership the record has not been given its id
    // yet.
    membership->setConversationId(conversationId);
    if (conversation && conversation->details()) {
        membership->setConversation_type(conversation->details()->conversation_type());
    }
    membership->setStatus("REJECTED");
    membership->setStatus_notifications("DISABLED");
    // Invitation, membership and the conversation's entry in one update: a rejection the server did not take
    // leaves all three as they were, so the invitation can be answered again and the inviter sees it pending.
    std::vector<MyHV_NetworkManager::WritePart> parts{
        *answer, {users->getUserPrivateConversationPath(*self, conversationId),
                  membership->getDictionary(MyHV_Mode::ServerUpdate)}};
    auto current = conversation ? conversation->users()->getUserById(*self) : nullptr;
    auto conversations = conversationsClient(session_);
    std::shared_ptr<MyHV_Conversation_User> entry;
    // An entry is sent only where the local conversation already lists the member: the update then
    // carries three parts, otherwise two.
    if (current && conversations) {
        entry = session_.makeRecord<MyHV_Conversation_User>();
        // Copied for the same reason as the membership: the stored entry keeps its status until
        // the server has taken the update.
        entry->copy(*current);
        entry->setStatus("REJECT");
        parts.emplace_back(conversations->getConversationUser(conversationId, *self),
                           entry->getDictionary(MyHV_Mode::ServerUpdate));
    }
    network->updateTogether(parts, [invitation, conversationId, membership, entry, completion,
                                    session_ = session_](pf::OptError error) {
        // Only the invitation is written back; the new membership and entry are dropped with the
        // callback and never reach the store.
        if (error) {
            keepPending(session_, invitation);
            return call(completion, error);
        }
        storeAnswer(session_, invitation, "REJECTED");
        if (auto logged = userLogged(session_)) logged->saveUserPrivateConversation(membership);
        // A null entry means none was sent, so the stored conversation is left as it is.
        if (auto table = MyHV_SessionAccess::conversationsTable(session_); table && entry)
            table->insertUpdateConversationUser(*entry, conversationId);
        // Comes last, so a caller that rebuilds its list from here reads the records after the
        // answer was stored.
        call(completion, std::nullopt);
    });
}
