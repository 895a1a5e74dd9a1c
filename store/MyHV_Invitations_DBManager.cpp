/*
 * Stores invitations as DB_Invitations rows and turns those rows back into records. A write loads
 * the stored record or starts a new one, merges the dictionary into it, and saves the whole record
 * through save, which finds or creates the row by invitation id and signed-in member. Reads run
 * the other way, from a fetched row through invitationFromDB.
 */
#include "store/MyHV_Invitations_DBManager.h"

#include "store/store_tables_p.h"

using namespace pd::store;

MyHV_Invitations_DBManager::MyHV_Invitations_DBManager(MyHV_DBManager& db) : db_(db) {}

MyHV_Invitations_DBManager::InvitationPtr MyHV_Invitations_DBManager::getInvitationById(
    const std::string& invitationId) {
    StoreRead call(db_, "MyHV_Invitations_DBManager:getInvitationById");
    auto row = getDBInvitationById(invitationId);
    return row ? invitationFromDB(*row) : nullptr;
}

std::optional<DB_Invitations> MyHV_Invitations_DBManager::getDBInvitationById(const std::string& invitationId) {
    StoreRead call(db_, "MyHV_Invitations_DBManager:getDBInvitationById");
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Invitations>(
        Predicate{"invitationId IS ? AND userId IS ?", {keyArg(invitationId), keyArg(db_.getUserLoggedId())}}));
}

// The details come from the JSON column and the record-level status from the status column, so a
// row lacking either leaves that part of the new record as makeRecord made it.
MyHV_Invitations_DBManager::InvitationPtr MyHV_Invitations_DBManager::invitationFromDB(const DB_Invitations& row) {
    StoreRead call(db_, "MyHV_Invitations_DBManager:invitationFromDB");
    auto invitation = db_.makeRecord<MyHV_Invitation>();
    if (row.json_details) invitation->details()->setFromJson(*row.json_details);
    if (row.status) invitation->setStatus(*row.status);
    return invitation;
}

std::vector<MyHV_Invitations_DBManager::InvitationPtr> MyHV_Invitations_DBManager::getPendingInvitations() {
    StoreRead call(db_, "MyHV_Invitations_DBManager:getPendingInvitations");
    std::vector<InvitationPtr> invitations;
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Invitations>(
        Predicate{"status IS ? AND userId IS ?", {SqlValue{std::string("PENDING")}, keyArg(db_.getUserLoggedId())}});
    // A failed fetch looks the same to the caller as having no pending invitations.
    if (!rows) return invitations;
    for (const auto& row : *rows) invitations.push_back(invitationFromDB(row));
    sortNewestFirst(invitations, [](const MyHV_Invitation& i) { return number(i.details()->timestamp_creation()); });
    return invitations;
}

std::int64_t MyHV_Invitations_DBManager::getInvitationMaxTimestamp(const std::string& userId) {
    StoreRead call(db_, "MyHV_Invitations_DBManager:getInvitationMaxTimestamp");
    auto row = db_.coreDataManager().fetchMaxValueOfType<DB_Invitations>("timestamp_creation",
                                                                         Predicate{"userId IS ?", {keyArg(userId)}});
    return extremeValue(row, &DB_Invitations::timestamp_creation);
}

// The merge starts from the stored record, so that save, which rewrites the details JSON as a
// whole, keeps what the dictionary does not mention. The StoreCall spans the load, the merge and
// the save.
MyHV_Invitations_DBManager::InvitationPtr MyHV_Invitations_DBManager::insertUpdateInvitation(
    const std::string& invitationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Invitations_DBManager:insertUpdateInvitation");
    auto invitation = getInvitationById(invitationId);
    if (!invitation) {
        invitation = db_.makeRecord<MyHV_Invitation>();
        invitation->details()->setInvitationId(invitationId);
    }
    invitation->setFromDictionary(dictionary);
    save(*invitation);
    return invitation;
}

MyHV_Invitations_DBManager::InvitationPtr MyHV_Invitations_DBManager::insertUpdateInvitation(
    const MyHV_Invitation& invitation) {
    return insertUpdateInvitation(MyHV_Json::text(invitation.details()->invitationId()),
                                  invitation.getDictionary(kDatabaseMode));
}

void MyHV_Invitations_DBManager::save(const MyHV_Invitation& invitation) {
    StoreCall call(db_, "MyHV_Invitations_DBManager:save");
    auto owner = db_.getUserLoggedId();
    const auto& details = *invitation.details();
    // The row is picked by the id in the record's details as they are now, together with the
    // signed-in member.
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Invitations>(
        Predicate{"invitationId IS ? AND userId IS ?", {keyArg(details.invitationId()), keyArg(owner)}}));
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Invitations>();
        row->invitationId = textColumn(details.invitationId());
        row->userId = owner;
    }
    // Details without a status keep the column's old value, while the JSON and the creation time
    // below are overwritten at each save.
    if (auto status = textColumn(details.status())) row->status = std::move(status);
    row->json_details = details.getJson(kDatabaseMode);
    row->timestamp_creation = number(details.timestamp_creation());
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}
