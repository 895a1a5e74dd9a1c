/*
 * Keeps one DB_Constants row per constantId, with the constant's content held as JSON in
 * json_details, and turns rows into records and back. A write goes load, merge, save:
 * insertUpdateConstant reads the stored constant or starts a new one, merges the dictionary into
 * it and hands it to save, which looks the row up again by id and writes the merged JSON.
 */
#include "store/MyHV_Constants_DBManager.h"

#include "store/store_tables_p.h"

using namespace pd::store;

MyHV_Constants_DBManager::MyHV_Constants_DBManager(MyHV_DBManager& db) : db_(db) {}

std::optional<DB_Constants> MyHV_Constants_DBManager::getDBConstantsById(const std::string& constantId) {
    StoreRead call(db_, "MyHV_Constants_DBManager:getDBConstantsById");
    return firstRow(
        db_.coreDataManager().fetchEntitiesOfType<DB_Constants>(Predicate{"constantId IS ?", {keyArg(constantId)}}));
}

MyHV_Constants_DBManager::ConstantPtr MyHV_Constants_DBManager::getConstantsById(const std::string& constantId) {
    StoreRead call(db_, "MyHV_Constants_DBManager:getConstantsById");
    auto row = getDBConstantsById(constantId);
    return row ? constantFromDB(*row) : nullptr;
}

MyHV_Constants_DBManager::ConstantPtr MyHV_Constants_DBManager::constantFromDB(const DB_Constants& row) {
    StoreRead call(db_, "MyHV_Constants_DBManager:constantFromDB");
    auto constant = db_.makeRecord<MyHV_Constant>();
    // A row without JSON still gives a record, not null; its details then stay as makeRecord made
    // them.
    if (row.json_details) constant->details()->setFromJson(*row.json_details);
    return constant;
}

MyHV_Constants_DBManager::ConstantPtr MyHV_Constants_DBManager::insertUpdateConstant(const std::string& constantId,
                                                                                     const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Constants_DBManager:insertUpdateConstant");
    auto constant = getConstantsById(constantId);
    if (!constant) {
        constant = db_.makeRecord<MyHV_Constant>();
        // save finds the row by the id inside the details, so a new constant must carry its id
        // before it gets there.
        constant->details()->setConstantId(constantId);
    }
    constant->setFromDictionary(dictionary);
    save(*constant);
    return constant;
}

void MyHV_Constants_DBManager::save(const MyHV_Constant& constant) {
    StoreCall call(db_, "MyHV_Constants_DBManager:save");
    const auto& details = *constant.details();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Constants>(
        Predicate{"constantId IS ?", {keyArg(details.constantId())}}));
    // A row from createEntity has rowId 0, which makes updateEntity insert it; a fetched row keeps
    // its rowId and is updated in place.
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Constants>();
        row->constantId = textColumn(details.constantId());
    }
    row->json_details = details.getJson(kDatabaseMode);
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}
