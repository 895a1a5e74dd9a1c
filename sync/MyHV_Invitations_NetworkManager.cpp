#include "sync/MyHV_Invitations_NetworkManager.h"

#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"

namespace {

using MyHV_NetworkHelpers::genericError;

std::string text(const pf::Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

void postInvitationEvent(const MyHV_NodeClientServices& services, const char* name, const std::string& invitationId) {
    services.notificationCenter().post(name, nullptr,
                                       pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_INVITATION_ID, invitationId}});
}

// Stores a received invitation; nothing when the value is not an invitation.
std::shared_ptr<MyHV_Invitation> storeInvitation(const MyHV_NodeClientServices& services,
                                                 MyHV_NodeClientInterfaces::InvitationsStore& store,
                                                 const cloud::DataSnapshot& snapshot, const char* operation) {
    pf::Json value = snapshot.value();
    if (value.is_null()) return nullptr;
    if (!value.is_object()) {
        pf::logLine(std::string(operation) + ": skipping malformed invitation " + snapshot.key());
        return nullptr;
    }
    auto stored = store.insertUpdateInvitation(snapshot.key(), value);
    if (!stored) {
        stored = services.makeRecord<MyHV_Invitation>();
        stored->setFromDictionary(value);
    }
    return stored;
}

}  // namespace

MyHV_Invitations_NetworkManager::MyHV_Invitations_NetworkManager(
    MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_NodeClient(network, "MyHV_Invitations_NetworkManager", std::move(services),
                      RequiredInterfaces<MyHV_RecordInterfaces::DataManager, MyHV_NodeClientInterfaces::InvitationsStore,
                                         MyHV_NodeClientInterfaces::InvitationsManager>{}) {}

cloud::DatabaseReference MyHV_Invitations_NetworkManager::getMailbox() const {
    return root().child("mailbox");
}

cloud::DatabaseReference MyHV_Invitations_NetworkManager::getInvitationsForUser(const std::string& userId) const {
    return getMailbox().child(userId).child("invitations");
}

cloud::DatabaseReference MyHV_Invitations_NetworkManager::getInvitation(const std::string& invitationId,
                                                                        const std::string& userId) const {
    return getInvitationsForUser(userId).child(invitationId);
}

void MyHV_Invitations_NetworkManager::synchInvitations() {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:synchInvitations");
    std::lock_guard lock(synchObject);
    auto userId = services().userLoggedId();
    if (!userId || !isValidPathId(*userId)) {
        pf::logLine("synchInvitations: nobody is signed in");
        return;
    }
    auto ref = getInvitationsForUser(*userId);
    const std::string key = ref.description();
    if (MyHV_NetworkManager::getHandlerFromList(handlers, key, MyHV_HANDLER_TYPE_UPDATE)) return;

    const std::string cancelLabel = "MyHV_Invitations_NetworkManager:synchInvitations";
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [store = hook<MyHV_NodeClientInterfaces::InvitationsStore>(),
                 services = sharedServices()](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:synchInvitations:response");
                    if (!storeInvitation(*services, *store, snapshot, "synchInvitations")) return;
                    postInvitationEvent(*services, MyHV_Events::MyHV_EVENT_INVITATION_UPDATED, snapshot.key());
                });
    if (MyHV_NetworkManager::getHandlerFromList(handlers, key, MyHV_HANDLER_TYPE_ADDED)) return;
    std::int64_t newest = hook<MyHV_NodeClientInterfaces::InvitationsStore>()->getInvitationMaxTimestamp(*userId);
    auto query = ref.queryOrderedByChild("details/timestamp_creation").queryStartingAtValue(newest + 1);
    observeOnce(ref, query, cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel,
                [store = hook<MyHV_NodeClientInterfaces::InvitationsStore>(), manager = hook<MyHV_NodeClientInterfaces::InvitationsManager>(),
                 services = sharedServices()](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:synchInvitations:response2");
                    auto stored = storeInvitation(*services, *store, snapshot, "synchInvitations");
                    if (!stored) return;
                    manager->newInvitationReceived(stored, [](pf::OptError) {});
                    postInvitationEvent(*services, MyHV_Events::MyHV_EVENT_INVITATION_ADDED, snapshot.key());
                });
}

void MyHV_Invitations_NetworkManager::createInvitation(const std::shared_ptr<MyHV_Invitation>& invitation,
                                                       Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:createInvitation");
    std::string invited = invitation && invitation->details() ? text(invitation->details()->invited_UserId()) : "";
    if (!isValidPathId(invited)) {
        if (completion) completion(genericError());
        return;
    }
    auto ref = getInvitationsForUser(invited).childByAutoId();
    invitation->details()->setInvitationId(ref.key());
    updateChildValuesOnRef(
        ref, invitation->getDictionary(MyHV_Mode::ServerCreation),
        [completion](pf::OptError error, cloud::DatabaseReference) {
            MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:createInvitation:response");
            if (completion) completion(std::move(error));
        });
}

void MyHV_Invitations_NetworkManager::updateInvitations(const std::shared_ptr<MyHV_Invitation>& invitation,
                                                        Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:updateInvitations");
    const auto details = invitation ? invitation->details() : nullptr;
    std::string invitationId = details ? text(details->invitationId()) : "";
    std::string invited = details ? text(details->invited_UserId()) : "";
    if (!isValidPathId(invitationId) || !isValidPathId(invited)) {
        if (completion) completion(genericError());
        return;
    }
    updateChildValuesOnRef(
        getInvitation(invitationId, invited), invitation->getDictionary(MyHV_Mode::ServerUpdate),
        [completion](pf::OptError error, cloud::DatabaseReference) {
            MyHV_Utils::logCurrentMethod("MyHV_Invitations_NetworkManager:updateInvitations:response");
            if (completion) completion(std::move(error));
        });
}
