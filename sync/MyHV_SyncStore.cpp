/*
 * Routes table calls from the node clients to the local store. useStore wraps the store in one
 * StoreTables object and sets that object as the instance of three interfaces. Each call then asks
 * the store for the table manager it needs and passes the arguments on. Where the store has no
 * such manager, the call gives null, nothing or 0.
 */
#include "sync/MyHV_SyncStore.h"

#include "model/MyHV_Constant.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Section.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "sync/MyHV_SyncHooks.h"

namespace {

class StoreTables final : public MyHV_SyncHooks::ConstantsStore,
                          public MyHV_SyncHooks::SectionsStore,
                          public MyHV_SyncHooks::InvitationsStore {
public:
    explicit StoreTables(std::shared_ptr<MyHV_DBManager> db) : db_(std::move(db)) {}

    std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string& id, const pf::Json& dictionary) override {
        auto table = db_->constantsDBManager();
        return table ? table->insertUpdateConstant(id, dictionary) : nullptr;
    }
    std::optional<std::string> getConstantValue(const std::string& id) override {
        auto table = db_->constantsDBManager();
        auto constant = table ? table->getConstantsById(id) : nullptr;
        if (!constant || !constant->details()) return std::nullopt;
        const pf::Json& value = constant->details()->value();
        // Only JSON text counts as a value: a stored "5" is returned, while a stored number 5
        // gives nothing, just like a constant that is not stored. The test has to stay ahead of
        // the typed get.
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }
    std::shared_ptr<MyHV_Section> getSectionById(const std::string& id) override {
        auto table = db_->sectionsDBManager();
        return table ? table->getSectionById(id) : nullptr;
    }
    std::int64_t getInvitationMaxTimestamp(const std::string& userId) override {
        auto table = db_->invitationsDBManager();
        return table ? table->getInvitationMaxTimestamp(userId) : 0;
    }
    std::shared_ptr<MyHV_Invitation> insertUpdateInvitation(const std::string& id,
                                                            const pf::Json& dictionary) override {
        auto table = db_->invitationsDBManager();
        return table ? table->insertUpdateInvitation(id, dictionary) : nullptr;
    }

private:
    std::shared_ptr<MyHV_DBManager> db_;
};

}  // namespace

void MyHV_SyncHooks::useStore(std::shared_ptr<MyHV_DBManager> db) {
    // The three instances share this one object and, through it, the store, so they let go of the
    // store only once all three have been replaced.
    auto tables = std::make_shared<StoreTables>(std::move(db));
    ConstantsStore::setInstance(tables);
    SectionsStore::setInstance(tables);
    InvitationsStore::setInstance(tables);
}
