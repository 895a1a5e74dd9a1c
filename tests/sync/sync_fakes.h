/*
 * Lets tests run the node clients without a real store and look afterwards at what was saved or
 * received. The fakes keep rows and call logs behind their own mutexes, so clients and test may
 * touch them from different threads. Calls that save or receive a record also queue an empty task
 * on the main queue, so a test waiting there checks its condition again. NodeClientFakes owns one
 * fake of each kind, registers them by interface in a services bundle and installs the clients
 * with it. A test may replace entries of the bundle before installing.
 */
#pragma once
// Recording stand-ins for the domain managers and table managers the node clients call.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_NodeClients.h"

namespace sync_testing {

// Only queues the task, so it may be called with a fake's mutex held: a waiting condition that
// takes the same mutex runs later, from the main loop.
inline void wakeMainLoop() {
    pf::mainQueue().async([] {});
}

class FakeDataManager : public MyHV_RecordInterfaces::DataManager {
public:
    // Gives nothing until setUser has been called, which stands for nobody being signed in.
    std::optional<std::string> getUserLoggedId() override {
        std::lock_guard lock(mutex);
        return userId;
    }
    void setUser(std::optional<std::string> id) {
        std::lock_guard lock(mutex);
        userId = std::move(id);
    }
    std::mutex mutex;
    std::optional<std::string> userId;
};

class FakeConstantsStore : public MyHV_NodeClientInterfaces::ConstantsStore {
public:
    std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string& id, const pf::Json& dictionary) override {
        std::lock_guard lock(mutex);
        auto& row = rows[id];
        // The first save of an id creates the record. Later saves update that same object, so
        // pointers handed out earlier see the change.
        if (!row) row = std::make_shared<MyHV_Constant>();
        row->setFromDictionary(dictionary);
        // Counts calls, not rows: saving one id twice gives a count of 2 with a single row.
        ++saves;
        wakeMainLoop();
        return row;
    }
    // An unknown id and a value that is not a string both give nothing, so a caller cannot tell
    // them apart.
    std::optional<std::string> getConstantValue(const std::string& id) override {
        std::lock_guard lock(mutex);
        auto it = rows.find(id);
        if (it == rows.end()) return std::nullopt;
        const auto& v = it->second->details()->value();
        return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    }
    std::size_t saveCount() {
        std::lock_guard lock(mutex);
        return saves;
    }
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MyHV_Constant>> rows;
    std::size_t saves = 0;
};

// The sections manager and the sections table in one: saves go into `rows`.
class FakeSections : public MyHV_NodeClientInterfaces::SectionsManager, public MyHV_NodeClientInterfaces::SectionsStore {
public:
    std::shared_ptr<MyHV_Section> saveSection(std::shared_ptr<MyHV_Section> section) override {
        std::lock_guard lock(mutex);
        std::string id = section->details()->sectionId().get<std::string>();
        // Keeps the caller's own object, not a copy, and replaces any earlier row of that id.
        rows[id] = section;
        savedSections.push_back(id);
        wakeMainLoop();
        return section;
    }
    void saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) override {
        std::lock_guard lock(mutex);
        std::string id = details->sectionId().get<std::string>();
        // Details may come before the section itself: the lookup creates an empty slot, which is
        // filled with a new section here.
        if (rows[id] == nullptr) rows[id] = std::make_shared<MyHV_Section>();
        rows[id]->setDetails(details);
        savedDetails.push_back(id);
        wakeMainLoop();
    }
    void saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters, const std::string& id) override {
        std::lock_guard lock(mutex);
        // Counters, unlike details, do not create a section. For an unknown id they are dropped,
        // yet the call is still logged in savedCounters.
        if (auto it = rows.find(id); it != rows.end()) it->second->setCounters(counters);
        savedCounters.push_back(id);
        wakeMainLoop();
    }
    std::shared_ptr<MyHV_Section> getSectionById(const std::string& id) override {
        std::lock_guard lock(mutex);
        auto it = rows.find(id);
        if (it == rows.end()) return nullptr;
        // A fresh record, as a store fetch gives.
        auto copy = std::make_shared<MyHV_Section>();
        copy->setFromDictionary(it->second->getDictionary(MyHV_Mode::Database));
        return copy;
    }
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MyHV_Section>> rows;
    std::vector<std::string> savedSections, savedDetails, savedCounters;
};

// The invitations table and the invitations manager.
class FakeInvitations : public MyHV_NodeClientInterfaces::InvitationsStore, public MyHV_NodeClientInterfaces::InvitationsManager {
public:
    // Ignores the user id and looks at every row. Rows with 100 and 200 give 200; no rows, or none
    // with a numeric time, give 0, so every positive time counts as newer.
    std::int64_t getInvitationMaxTimestamp(const std::string&) override {
        std::lock_guard lock(mutex);
        std::int64_t newest = 0;
        for (const auto& [id, row] : rows) {
            const auto& t = row->details()->timestamp_creation();
            if (t.is_number() && t.get<std::int64_t>() > newest) newest = t.get<std::int64_t>();
        }
        return newest;
    }
    std::shared_ptr<MyHV_Invitation> insertUpdateInvitation(const std::string& id, const pf::Json& dict) override {
        std::lock_guard lock(mutex);
        auto& row = rows[id];
        if (!row) row = std::make_shared<MyHV_Invitation>();
        row->setFromDictionary(dict);
        const auto& status = row->details()->status();
        // Logs the status as it stands after the update, with an empty string when it is not text,
        // so the list has one entry per call.
        appliedStatuses.push_back(status.is_string() ? status.get<std::string>() : "");
        wakeMainLoop();
        return row;
    }
    void newInvitationReceived(std::shared_ptr<MyHV_Invitation> invitation, Completion completion) override {
        std::lock_guard lock(mutex);
        received.push_back(invitation->details()->invitationId().get<std::string>());
        wakeMainLoop();
        // Always reports success. The completion runs with the mutex held, so it must not call a
        // locking method of this fake, or the thread would wait for itself.
        if (completion) completion(std::nullopt);
    }
    std::string status(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = rows.find(id);
        // An empty string stands both for an unknown invitation and for one whose status is not
        // text.
        if (it == rows.end()) return "";
        const auto& s = it->second->details()->status();
        return s.is_string() ? s.get<std::string>() : "";
    }
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MyHV_Invitation>> rows;
    std::vector<std::string> appliedStatuses;
    std::vector<std::string> received;
};

// Fakes for what the constants, sections and invitations clients call, in the bundle they are made with.
struct NodeClientFakes {
    std::shared_ptr<FakeDataManager> data = std::make_shared<FakeDataManager>();
    std::shared_ptr<FakeConstantsStore> constants = std::make_shared<FakeConstantsStore>();
    std::shared_ptr<FakeSections> sections = std::make_shared<FakeSections>();
    std::shared_ptr<FakeInvitations> invitations = std::make_shared<FakeInvitations>();
    // Must stay below the four fakes: members are initialized in the order they are declared, and
    // makeServices reads them all.
    std::shared_ptr<MyHV_NodeClientServices> services = makeServices();

    std::shared_ptr<MyHV_NodeClientServices> makeServices() const {
        auto made = std::make_shared<MyHV_NodeClientServices>();
        made->set<MyHV_RecordInterfaces::DataManager>(data);
        made->set<MyHV_NodeClientInterfaces::ConstantsStore>(constants);
        made->set<MyHV_NodeClientInterfaces::SectionsManager>(sections);
        // The same object answers for both interfaces, so a section saved through the manager is
        // found by the store lookup. The invitations fake is registered twice in the same way.
        made->set<MyHV_NodeClientInterfaces::SectionsStore>(sections);
        made->set<MyHV_NodeClientInterfaces::InvitationsStore>(invitations);
        made->set<MyHV_NodeClientInterfaces::InvitationsManager>(invitations);
        made->setNotificationCenter(testing_support::defaultCenter());
        return made;
    }
    // Makes the three clients on the network manager with this bundle.
    void install(MyHV_NetworkManager& network) const {
        using MyHV_NodeClientInterfaces::NodeClient;
        // May be called for several network managers, which then share these fakes and their logs.
        MyHV_NodeClientInterfaces::installNodeClients(network, services,
                                           {NodeClient::Constants, NodeClient::Sections, NodeClient::Invitations});
    }
};

}  // namespace sync_testing
