#include "sync/MyHV_Sections_NetworkManager.h"

#include "model/MyHV_Events.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"

namespace {

using MyHV_NetworkHelpers::genericError;

std::shared_ptr<MyHV_Section> saveSection(const MyHV_NodeClientServices& services,
                                          MyHV_NodeClientInterfaces::SectionsManager& manager, const pf::Json& dictionary) {
    auto section = services.makeRecord<MyHV_Section>();
    section->setFromDictionary(dictionary);
    auto saved = manager.saveSection(section);
    return saved ? saved : section;
}

void postSectionEvent(const MyHV_NodeClientServices& services, const char* name, const std::string& sectionId) {
    services.notificationCenter().post(name, nullptr,
                                       pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_SECTION_ID, sectionId}});
}

}  // namespace

MyHV_Sections_NetworkManager::MyHV_Sections_NetworkManager(MyHV_NetworkManager& network,
                                                           std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_NodeClient(network, "MyHV_Sections_NetworkManager", std::move(services),
                      RequiredInterfaces<MyHV_NodeClientInterfaces::SectionsManager, MyHV_NodeClientInterfaces::SectionsStore>{}) {}

cloud::DatabaseReference MyHV_Sections_NetworkManager::getSections() const {
    return root().child("sections");
}

cloud::DatabaseReference MyHV_Sections_NetworkManager::getSectionPath(const std::string& sectionId) const {
    return getSections().child(sectionId);
}

cloud::DatabaseReference MyHV_Sections_NetworkManager::getSectionDetailsPath(const std::string& sectionId) const {
    return getSectionPath(sectionId).child("details");
}

cloud::DatabaseReference MyHV_Sections_NetworkManager::getSectionCountersPath(const std::string& sectionId) const {
    return getSectionPath(sectionId).child("counters");
}

void MyHV_Sections_NetworkManager::initializeSectionsWithCompletion(ListCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:initializeSectionsWithCompletion");
    auto shared = std::make_shared<ListCompletion>(std::move(completion));
    auto report = [shared](std::optional<std::vector<std::shared_ptr<MyHV_Section>>> list, pf::OptError error) {
        if (*shared) (*shared)(std::move(list), std::move(error));
    };
    const std::string cancelLabel = "MyHV_Sections_NetworkManager:synchSections";
    auto ref = getSections();

    readOnce(ref, cancelLabel, "",
             [report, manager = hook<MyHV_NodeClientInterfaces::SectionsManager>(), services = sharedServices()](
                 std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:initializeSectionsWithCompletion:response");
                 pf::Json value = snapshot ? snapshot->value() : pf::Json();
                 if (!value.is_object()) {
                     report(std::nullopt, genericError());
                     return;
                 }
                 std::vector<std::shared_ptr<MyHV_Section>> sections;
                 for (const auto& [sectionId, dictionary] : value.items()) {
                     if (!dictionary.is_object()) {
                         pf::logLine("initializeSectionsWithCompletion: skipping malformed section " + sectionId);
                         continue;
                     }
                     sections.push_back(saveSection(*services, *manager, dictionary));
                 }
                 report(std::move(sections), std::nullopt);
             });

    // Reports every existing section once more, then each new one; logout stops it like the others.
    observeOnce(
        ref, ref, cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel,
        [report, manager = hook<MyHV_NodeClientInterfaces::SectionsManager>(),
         services = sharedServices()](const cloud::DataSnapshot& snapshot) {
            MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:initializeSectionsWithCompletion:response");
            pf::Json value = snapshot.value();
            if (!value.is_object()) {
                report(std::nullopt, genericError());
                return;
            }
            report(std::vector<std::shared_ptr<MyHV_Section>>{saveSection(*services, *manager, value)}, std::nullopt);
        });
}

void MyHV_Sections_NetworkManager::synchSection(const std::string& sectionId) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:synchSection");
    if (!isValidPathId(sectionId)) {
        pf::logLine("synchSection: unusable section id");
        return;
    }
    std::lock_guard lock(synchObject);
    synchSectionsDetails(sectionId);
    synchSectionsCounters(sectionId);
}

void MyHV_Sections_NetworkManager::synchSectionsDetails(const std::string& sectionId) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:synchSectionsDetails");
    if (!isValidPathId(sectionId)) return;
    auto ref = getSectionDetailsPath(sectionId);
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                "MyHV_Sections_NetworkManager:synchSectionsDetails",
                [sectionId, manager = hook<MyHV_NodeClientInterfaces::SectionsManager>(),
                 services = sharedServices()](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:synchSectionsDetails:response");
                    pf::Json value = snapshot.value();
                    if (value.is_null()) return;
                    if (!value.is_object()) {
                        pf::logLine("synchSectionsDetails: skipping malformed details of " + sectionId);
                        return;
                    }
                    auto details = services->makeRecord<MyHV_Section_Details>();
                    details->setFromDictionary(value);
                    manager->saveSectionDetails(details);
                    postSectionEvent(*services, MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED, sectionId);
                });
}

void MyHV_Sections_NetworkManager::synchSectionsCounters(const std::string& sectionId) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:synchSectionsCounters");
    if (!isValidPathId(sectionId)) return;
    auto ref = getSectionCountersPath(sectionId);
    observeOnce(
        ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE,
        "MyHV_Sections_NetworkManager:synchSectionsCounters", [this, sectionId](const cloud::DataSnapshot& snapshot) {
            MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:synchSectionsCounters:response");
            std::lock_guard lock(sectionCounterSynch_);
            pf::Json value = snapshot.value();
            if (value.is_null()) return;
            auto store = hook<MyHV_NodeClientInterfaces::SectionsStore>();
            auto section = store ? store->getSectionById(sectionId) : nullptr;
            if (!section) {
                pf::logLine("synchSectionsCounters: section " + sectionId + " is not stored, change skipped");
                return;
            }
            auto counters = section->counters() ? section->counters() : services().makeRecord<MyHV_Section_Counters>();
            counters->setSingleCounter(snapshot.key(), value);
            if (auto manager = hook<MyHV_NodeClientInterfaces::SectionsManager>()) {
                manager->saveSectionCounters(counters, sectionId);
            }
            postSectionEvent(services(), MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_COUNTERS, sectionId);
        });
}

void MyHV_Sections_NetworkManager::checkSection(const std::string& sectionId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:checkSection");
    if (!isValidPathId(sectionId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    readOnce(getSectionPath(sectionId), "MyHV_Sections_NetworkManager:checkSection", sectionId,
             [completion, manager = hook<MyHV_NodeClientInterfaces::SectionsManager>(), services = sharedServices()](
                 std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:checkSection:response");
                 pf::Json value = snapshot ? snapshot->value() : pf::Json();
                 if (!value.is_object()) {
                     if (completion) completion(nullptr, genericError());
                     return;
                 }
                 auto saved = saveSection(*services, *manager, value);
                 if (completion) completion(std::move(saved), std::nullopt);
             });
}

void MyHV_Sections_NetworkManager::addLivestreamingSeconds(const std::string& sectionId, std::int32_t seconds,
                                                           std::function<void()>) {
    MyHV_Utils::logCurrentMethod("MyHV_Sections_NetworkManager:addLivestreamingSeconds");
    if (!isValidPathId(sectionId)) {
        pf::logLine("addLivestreamingSeconds: unusable section id");
        return;
    }
    addValueToCounter(getSectionCountersPath(sectionId).child("counter_livestreaming_seconds"), seconds);
}
