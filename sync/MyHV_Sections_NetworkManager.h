#pragma once
// Node client of "demo/sections": loads every section once, listens for new ones, and observes each
// known section's details and counters.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_NodeClient.h"

class MyHV_Section;

class MyHV_Sections_NetworkManager : public MyHV_NodeClient {
public:
    using ListCompletion =
        std::function<void(std::optional<std::vector<std::shared_ptr<MyHV_Section>>> sections, pf::OptError error)>;
    using Completion = std::function<void(std::shared_ptr<MyHV_Section> section, pf::OptError error)>;

    MyHV_Sections_NetworkManager(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services);

    cloud::DatabaseReference getSections() const;
    cloud::DatabaseReference getSectionPath(const std::string& sectionId) const;
    cloud::DatabaseReference getSectionDetailsPath(const std::string& sectionId) const;
    cloud::DatabaseReference getSectionCountersPath(const std::string& sectionId) const;

    void initializeSectionsWithCompletion(ListCompletion completion);
    void synchSection(const std::string& sectionId);
    void synchSectionsDetails(const std::string& sectionId);
    void synchSectionsCounters(const std::string& sectionId);
    void checkSection(const std::string& sectionId, Completion completion);
    // The completion is not used.
    void addLivestreamingSeconds(const std::string& sectionId, std::int32_t seconds, std::function<void()> completion);

private:
    std::recursive_mutex sectionCounterSynch_;
};
