#pragma once
// Sections: their load and observation after sign-in, the lists the screens show (news page, sponsor area,
// administrator sections, the sections a member may write in, one specialization's sections), the layout
// constant of the sections list, and the saves of the sections node client.
//
// Stateless. Lists come from the store (available sections, ascending sequence) and answer on the caller's
// thread; the saves run on the node client's background queue, each store access under the store lock.
#include <memory>
#include <string>
#include <vector>

#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Section;
class MyHV_Section_Details;
class MyHV_Section_Counters;

class MyHV_Sections_Manager : public MyHV_Managers::SectionsManager, public MyHV_NodeClientInterfaces::SectionsManager {
public:
    explicit MyHV_Sections_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using Sections = std::vector<std::shared_ptr<MyHV_Section>>;

    static constexpr const char* kTypeNormal = "SECTION_TYPE_NORMAL";
    static constexpr const char* kTypeSponsor = "SECTION_TYPE_SPONSOR";
    static constexpr const char* kTypeAdmin = "SECTION_TYPE_ADMIN";

    // Loads the "sections" node once, follows new children, and observes every section reported.
    void initializeSections() override;

    // The constant "SECTION_VISUALIZATION_MODE" as stored, "VISUALIZATION_MODE_1" when not stored.
    std::string getSectionVisualizationMode();

    Sections getAllSectionsTypeNormalWithSpecialization(const std::string& specializationId);
    // With the signed-in member's specialization.
    Sections getAllSectionsTypeNormal();
    // The member's specialization first, then those meant for "ALL".
    Sections getAllSectionsTypeSponsor();
    Sections getAllSectionsTypeAdmin();
    // Normal sections of every known specialization in the known order, then the administrator sections.
    Sections getAllSectionsForNewsPage();
    // Administrator: administrator sections only; sponsor: sponsor sections only; otherwise the normal
    // sections of the own specialization, then those of every other known one (names compared ignoring case).
    Sections getAllSectionsToWriteOn();
    std::shared_ptr<MyHV_Section> getSection(const std::string& sectionId);

    // Saves of the sections node client; each refreshes the picture's media row where it has details.
    std::shared_ptr<MyHV_Section> saveSection(std::shared_ptr<MyHV_Section> section) override;
    void saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) override;
    void saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters, const std::string& sectionId) override;
    void checkMedia(const std::shared_ptr<MyHV_Section_Details>& details);

private:
    std::string memberSpecialization();

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
