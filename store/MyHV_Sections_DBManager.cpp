/*
 * Keeps sections as rows with two JSON columns, details and counters, found by section id alone.
 * Reads go from a row lookup through sectionFromDB to a record; lists convert every row and filter
 * the records in memory. Writes load or create the section, merge a dictionary into it and let
 * save write both columns back.
 */
#include "store/MyHV_Sections_DBManager.h"

#include "store/store_tables_p.h"

using namespace pd::store;

MyHV_Sections_DBManager::MyHV_Sections_DBManager(MyHV_DBManager& db) : db_(db) {}

// Null means no row was found. An unavailable section is still returned, since only the lists
// check the status.
MyHV_Sections_DBManager::SectionPtr MyHV_Sections_DBManager::getSectionById(const std::string& sectionId) {
    StoreRead call(db_, "MyHV_Sections_DBManager:getSectionById");
    auto row = getDBSectionById(sectionId);
    return row ? sectionFromDB(*row) : nullptr;
}

std::optional<DB_Sections> MyHV_Sections_DBManager::getDBSectionById(const std::string& sectionId) {
    StoreRead call(db_, "MyHV_Sections_DBManager:getDBSectionById");
    return firstRow(
        db_.coreDataManager().fetchEntitiesOfType<DB_Sections>(Predicate{"sectionId IS ?", {keyArg(sectionId)}}));
}

// A column that is unset is skipped, leaving that part as makeRecord created it.
MyHV_Sections_DBManager::SectionPtr MyHV_Sections_DBManager::sectionFromDB(const DB_Sections& row) {
    StoreRead call(db_, "MyHV_Sections_DBManager:sectionFromDB");
    auto section = db_.makeRecord<MyHV_Section>();
    if (row.json_details) section->details()->setFromJson(*row.json_details);
    if (row.json_counters) section->counters()->setFromJson(*row.json_counters);
    return section;
}

// A null specialization means no filter on it, while a pointer to an empty string still compares.
// The callers hold the StoreRead around the fetch and the conversions.
std::vector<MyHV_Sections_DBManager::SectionPtr> MyHV_Sections_DBManager::list(const std::string& sectionType,
                                                                               const std::string* specialization) {
    std::vector<SectionPtr> sections;
    // The type and specialization live in the details JSON: the few sections are
    // read whole and filtered here.
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Sections>(Predicate{});
    // No fetch result is treated like no sections: the caller gets an empty list and no error.
    if (!rows) return sections;
    for (const auto& row : *rows) {
        auto section = sectionFromDB(row);
        const auto& details = *section->details();
        // All tests read the details, so a row without json_details is judged on the values of a
        // fresh record.
        if (!MyHV_Json::isText(details.section_type(), sectionType)) continue;
        if (specialization && !MyHV_Json::isText(details.section_specialization(), *specialization)) continue;
        if (details.isStatusAvailable()) sections.push_back(std::move(section));
    }
    // The stable sort keeps fetch order for equal sequences: sections A, B and C with sequences 2,
    // 1 and 2 come out as B, A, C.
    std::stable_sort(sections.begin(), sections.end(), [](const SectionPtr& a, const SectionPtr& b) {
        return number(a->details()->sequence()) < number(b->details()->sequence());
    });
    return sections;
}

std::vector<MyHV_Sections_DBManager::SectionPtr> MyHV_Sections_DBManager::getAllSectionsOfType(
    const std::string& sectionType) {
    StoreRead call(db_, "MyHV_Sections_DBManager:getAllSectionsOfType");
    return list(sectionType, nullptr);
}

std::vector<MyHV_Sections_DBManager::SectionPtr> MyHV_Sections_DBManager::getAllSectionsOfType(
    const std::string& sectionType, const std::string& specialization) {
    StoreRead call(db_, "MyHV_Sections_DBManager:getAllSectionsOfType");
    // The pointer is only used during this call, so pointing at the caller's string is enough.
    return list(sectionType, &specialization);
}

// Does not touch the table. The id is set on a new section because save reads the key from the
// details, even when only counters are merged.
MyHV_Sections_DBManager::SectionPtr MyHV_Sections_DBManager::loadOrNew(const std::string& sectionId) {
    if (auto stored = getSectionById(sectionId)) return stored;
    auto section = db_.makeRecord<MyHV_Section>();
    section->details()->setSectionId(sectionId);
    return section;
}

// Load, merge and save run inside one StoreCall, so another writer cannot change the row between
// the read and the write.
MyHV_Sections_DBManager::SectionPtr MyHV_Sections_DBManager::insertUpdateSection(const std::string& sectionId,
                                                                                  const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Sections_DBManager:insertUpdateSection");
    auto section = loadOrNew(sectionId);
    section->setFromDictionary(dictionary);
    save(*section);
    return section;
}

// Turns the section into a dictionary to reuse the merge above, instead of overwriting the stored
// section as save would.
MyHV_Sections_DBManager::SectionPtr MyHV_Sections_DBManager::insertUpdateSection(const MyHV_Section& section) {
    return insertUpdateSection(MyHV_Json::text(section.details()->sectionId()), section.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Section_Details> MyHV_Sections_DBManager::insertUpdateSectionDetails(
    const std::string& sectionId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Sections_DBManager:insertUpdateSectionDetails");
    auto section = loadOrNew(sectionId);
    // The counters loaded with the section are untouched by this merge and go back to the row as
    // they were.
    section->details()->setFromDictionary(dictionary);
    save(*section);
    return section->details();
}

std::shared_ptr<MyHV_Section_Details> MyHV_Sections_DBManager::insertUpdateSectionDetails(
    const MyHV_Section_Details& details) {
    return insertUpdateSectionDetails(MyHV_Json::text(details.sectionId()), details.getDictionary(kDatabaseMode));
}

// If the section is unknown, this creates its row from the counters, with details that start from
// the id alone.
std::shared_ptr<MyHV_Section_Counters> MyHV_Sections_DBManager::insertUpdateSectionCounters(
    const std::string& sectionId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Sections_DBManager:insertUpdateSectionCounters");
    auto section = loadOrNew(sectionId);
    section->counters()->setFromDictionary(dictionary);
    save(*section);
    return section->counters();
}

// The section id is passed beside the counters, as it becomes the key of the row to load.
std::shared_ptr<MyHV_Section_Counters> MyHV_Sections_DBManager::insertUpdateSectionCounters(
    const MyHV_Section_Counters& counters, const std::string& sectionId) {
    return insertUpdateSectionCounters(sectionId, counters.getDictionary(kDatabaseMode));
}

// Replaces both JSON columns with what the section holds now, so a caller with only one part must
// go through the insertUpdate methods.
void MyHV_Sections_DBManager::save(const MyHV_Section& section) {
    StoreCall call(db_, "MyHV_Sections_DBManager:save");
    const auto& details = *section.details();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Sections>(
        Predicate{"sectionId IS ?", {keyArg(details.sectionId())}}));
    // The key column is written only at creation; an existing row was found by that same value.
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Sections>();
        row->sectionId = textColumn(details.sectionId());
    }
    row->json_counters = section.counters()->getJson(kDatabaseMode);
    row->json_details = details.getJson(kDatabaseMode);
    // Runs for new and existing rows alike: createEntity comes before the columns are filled, so a
    // new row needs this update too.
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}
