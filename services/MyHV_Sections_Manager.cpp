/*
 * Answers which sections a member sees or may write on, and stores the sections that arrive from
 * the server. Reads go to the local sections table, chosen by section type and specialization; the
 * composed lists are built by appending such reads, so the order of the calls is the order shown.
 * Saves write to the table and, where details came along, pass the picture on to the media
 * manager. The managers and clients are looked up through the session on each call, and a missing
 * one leads to an empty result, a default or no action.
 */
#include "services/MyHV_Sections_Manager.h"

#include <algorithm>
#include <cctype>

#include "model/MyHV_Section.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_Sections_NetworkManager.h"

namespace {

// Null when the session has no database manager, so callers test the result before using it.
std::shared_ptr<MyHV_Sections_DBManager> sectionsTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->sectionsDBManager() : nullptr;
}

std::shared_ptr<MyHV_Sections_NetworkManager> sectionsClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->sectionsNetworkManager() : nullptr;
}

using MyHV_SessionAccess::userLogged;

std::vector<std::string> knownSpecializations(const MyHV_SessionRef& session_) {
    auto manager = session_.specializationManager();
    return manager ? manager->getAllSpecializationIds() : std::vector<std::string>{};
}

// The characters are taken as unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes outside ASCII.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

void append(MyHV_Sections_Manager::Sections& to, const MyHV_Sections_Manager::Sections& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// First asks for the list of sections, then starts synchSection for each one that has a usable id.
// An error or a missing list starts none.
void MyHV_Sections_Manager::initializeSections() {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_Manager:initializeSections");
    auto client = sectionsClient(session_);
    if (!client) return;
    // The callback holds the client weakly, so a pending answer does not keep the client alive
    // after the session has dropped it.
    std::weak_ptr<MyHV_Sections_NetworkManager> weakClient = client;
    client->initializeSectionsWithCompletion(
        [weakClient](std::optional<std::vector<std::shared_ptr<MyHV_Section>>> sections, pf::OptError error) {
            auto client = weakClient.lock();
            if (!client || error || !sections) return;
            for (const auto& section : *sections) {
                if (!section || !section->details()) continue;
                const auto& id = section->details()->sectionId();
                // The id is a JSON value; get would throw on anything but a string, so such a
                // section is skipped.
                if (id.is_string()) client->synchSection(id.get<std::string>());
            }
        });
}

std::string MyHV_Sections_Manager::getSectionVisualizationMode() {
    auto data = session_.dataManager();
    auto constants = data ? data->constantsManager() : nullptr;
    return constants ? constants->getSectionVisualizationMode()
                     : MyHV_Constants_Manager::kDefaultSectionVisualizationMode;
}

// Returns an empty string when no member is logged in, the public details are missing or the
// specialization is not a string. Callers pass that empty value on to the table as it is.
std::string MyHV_Sections_Manager::memberSpecialization() {
    auto logged = userLogged(session_);
    auto details = logged ? logged->getUserLoggedPublicDetails() : nullptr;
    if (!details || !details->specialization().is_string()) return {};
    return details->specialization().get<std::string>();
}

MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsTypeNormalWithSpecialization(
    const std::string& specializationId) {
    auto table = sectionsTable(session_);
    return table ? table->getAllSectionsOfType(kTypeNormal, specializationId) : Sections{};
}

MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsTypeNormal() {
    return getAllSectionsTypeNormalWithSpecialization(memberSpecialization());
}

MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsTypeSponsor() {
    auto table = sectionsTable(session_);
    if (!table) return {};
    // Sponsor sections of the member's own specialization come first, followed by those meant for
    // all specializations.
    Sections result = table->getAllSectionsOfType(kTypeSponsor, memberSpecialization());
    append(result, table->getAllSectionsOfType(kTypeSponsor, MyHV_RecordInterfaces::kSpecializationAll));
    return result;
}

MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsTypeAdmin() {
    auto table = sectionsTable(session_);
    return table ? table->getAllSectionsOfType(kTypeAdmin) : Sections{};
}

// Takes the normal sections of each known specialization, not just the member's own, in the order
// the specialization manager gives them. The admin sections close the list.
MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsForNewsPage() {
    Sections result;
    for (const auto& id : knownSpecializations(session_))
        append(result, getAllSectionsTypeNormalWithSpecialization(id));
    append(result, getAllSectionsTypeAdmin());
    return result;
}

// The admin test comes first, so a member who is both admin and sponsor gets the admin sections.
// Other members get the normal sections, their own specialization ahead of the rest. With own "c"
// and known ids "B", "c", "a", the order is "c", "a", "B".
MyHV_Sections_Manager::Sections MyHV_Sections_Manager::getAllSectionsToWriteOn() {
    auto logged = userLogged(session_);
    if (logged && logged->isAdmin()) return getAllSectionsTypeAdmin();
    if (logged && logged->isSponsor()) return getAllSectionsTypeSponsor();
    const std::string own = memberSpecialization();
    Sections result = getAllSectionsTypeNormalWithSpecialization(own);
    auto ids = knownSpecializations(session_);
    // The stable sort keeps ids that differ just in case in the order they were given.
    std::stable_sort(ids.begin(), ids.end(), lessIgnoringCase);
    for (const auto& id : ids) {
        // The own specialization was added above; without this test its sections would appear
        // twice.
        if (id != own) append(result, getAllSectionsTypeNormalWithSpecialization(id));
    }
    return result;
}

std::shared_ptr<MyHV_Section> MyHV_Sections_Manager::getSection(const std::string& sectionId) {
    auto table = sectionsTable(session_);
    return table ? table->getSectionById(sectionId) : nullptr;
}

// Returns the section as the table holds it after the write, which can differ from the one passed
// in, or null when there is no table or no section.
std::shared_ptr<MyHV_Section> MyHV_Sections_Manager::saveSection(std::shared_ptr<MyHV_Section> section) {
    auto table = sectionsTable(session_);
    if (!table || !section) return nullptr;
    auto stored = table->insertUpdateSection(*section);
    // The picture follows what was received, not what the merge kept.
    checkMedia(section->details());
    return stored;
}

void MyHV_Sections_Manager::saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) {
    auto table = sectionsTable(session_);
    if (!table || !details) return;
    table->insertUpdateSectionDetails(*details);
    checkMedia(details);
}

void MyHV_Sections_Manager::saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters,
                                                const std::string& sectionId) {
    auto table = sectionsTable(session_);
    // Counters are passed without a section of their own, so the id is what ties them to one; an
    // empty id is ignored.
    if (table && counters && !sectionId.empty()) table->insertUpdateSectionCounters(*counters, sectionId);
}

// Passes the picture's addresses and update time to the media manager, under a media id derived
// from the section id. Without a non-empty string id there is no row to address, so nothing
// happens.
void MyHV_Sections_Manager::checkMedia(const std::shared_ptr<MyHV_Section_Details>& details) {
    if (!details || !details->sectionId().is_string()) return;
    const auto sectionId = details->sectionId().get<std::string>();
    if (sectionId.empty()) return;
    auto data = session_.dataManager();
    auto media = data ? data->mediaManager() : nullptr;
    if (!media) return;
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = details->image_url();
    fields.thumbnailUrl = details->thumbnail_url();
    fields.timestampUpdate = details->timestamp_update();
    // As the field name says, this type is meant for a row that does not exist yet.
    fields.mediaTypeOfNewRow = "IMAGE";
    media->refreshMediaRow(MyHV_Media_Manager::getSection_MediaId(sectionId), fields);
}
