#pragma once
// What the node clients call of the domain managers and of the store's table managers, as small
// interfaces with one settable process-wide instance each (see model/MyHV_ServiceHooks.h). The domain
// layer sets them at start-up; tests set recording fakes. With no instance set, saves are dropped and
// reads find nothing.
//
// The node clients call these on their background queue, possibly while holding their registry or
// counter lock; implementations take the store lock inside and never call back into a node client's
// locked section.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_ServiceHooks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

class MyHV_Constant;
class MyHV_Section;
class MyHV_Section_Details;
class MyHV_Section_Counters;
class MyHV_Invitation;

namespace MyHV_SyncHooks {

// MyHV_Constants_DBManager (constants are shared by every member: no owner).
class ConstantsStore : public MyHV_Hooks::Settable<ConstantsStore> {
public:
    virtual ~ConstantsStore() = default;
    // Loads or creates the stored constant, merges the dictionary, saves it; returns the stored record.
    virtual std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string& constantId,
                                                                const pf::Json& dictionary) = 0;
    // The stored constant's details.value (getConstantsById), nothing when the constant is not stored.
    virtual std::optional<std::string> getConstantValue(const std::string& constantId) = 0;
};

// MyHV_Sections_DBManager.
class SectionsStore : public MyHV_Hooks::Settable<SectionsStore> {
public:
    virtual ~SectionsStore() = default;
    // The stored section, nothing when it is not stored.
    virtual std::shared_ptr<MyHV_Section> getSectionById(const std::string& sectionId) = 0;
};

// MyHV_Invitations_DBManager (rows of the signed-in member).
class InvitationsStore : public MyHV_Hooks::Settable<InvitationsStore> {
public:
    virtual ~InvitationsStore() = default;
    // The newest stored details.timestamp_creation of the member's invitations, 0 when none is stored.
    virtual std::int64_t getInvitationMaxTimestamp(const std::string& userId) = 0;
    // Loads or creates the stored invitation, merges the dictionary, saves it; returns the stored record.
    virtual std::shared_ptr<MyHV_Invitation> insertUpdateInvitation(const std::string& invitationId,
                                                                    const pf::Json& dictionary) = 0;
};

// MyHV_Sections_Manager.
class SectionsManager : public MyHV_Hooks::Settable<SectionsManager> {
public:
    virtual ~SectionsManager() = default;
    // Stores the section and refreshes its picture's media row; returns the stored section.
    virtual std::shared_ptr<MyHV_Section> saveSection(std::shared_ptr<MyHV_Section> section) = 0;
    virtual void saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) = 0;
    virtual void saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters, const std::string& sectionId) = 0;
};

// MyHV_Invitations_Manager.
class InvitationsManager : public MyHV_Hooks::Settable<InvitationsManager> {
public:
    using Completion = std::function<void(pf::OptError error)>;
    virtual ~InvitationsManager() = default;
    virtual void newInvitationReceived(std::shared_ptr<MyHV_Invitation> invitation, Completion completion) = 0;
};

}  // namespace MyHV_SyncHooks
