#pragma once
// The sections (DB_Sections), shared by every member who signs in on the
// device: no owner column. Lists hold the available sections of one type (and
// specialization) by ascending sequence.
//
// Synchronous on the caller's thread, under the store lock; no errors
// reported; rows never deleted.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Section.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Sections_DBManager {
public:
    using SectionPtr = std::shared_ptr<MyHV_Section>;

    explicit MyHV_Sections_DBManager(MyHV_DBManager& db);

    SectionPtr getSectionById(const std::string& sectionId);
    std::optional<DB_Sections> getDBSectionById(const std::string& sectionId);
    SectionPtr sectionFromDB(const DB_Sections& row);
    // Exact, case-sensitive type (and specialization) comparisons; available sections only.
    std::vector<SectionPtr> getAllSectionsOfType(const std::string& sectionType);
    std::vector<SectionPtr> getAllSectionsOfType(const std::string& sectionType, const std::string& specialization);

    SectionPtr insertUpdateSection(const std::string& sectionId, const pf::Json& dictionary);
    SectionPtr insertUpdateSection(const MyHV_Section& section);
    std::shared_ptr<MyHV_Section_Details> insertUpdateSectionDetails(const std::string& sectionId,
                                                                     const pf::Json& dictionary);
    std::shared_ptr<MyHV_Section_Details> insertUpdateSectionDetails(const MyHV_Section_Details& details);
    std::shared_ptr<MyHV_Section_Counters> insertUpdateSectionCounters(const std::string& sectionId,
                                                                       const pf::Json& dictionary);
    std::shared_ptr<MyHV_Section_Counters> insertUpdateSectionCounters(const MyHV_Section_Counters& counters,
                                                                       const std::string& sectionId);
    void save(const MyHV_Section& section);

private:
    SectionPtr loadOrNew(const std::string& sectionId);
    std::vector<SectionPtr> list(const std::string& sectionType, const std::string* specialization);

    MyHV_DBManager& db_;
};
