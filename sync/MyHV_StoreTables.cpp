#include "sync/MyHV_StoreTables.h"

#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "model/MyHV_Json.h"
#include "platform/tree/path.h"
#include "sync/MyHV_NodeClientServices.h"

namespace {

using pd::store::Predicate;
using pd::store::SqlValue;

class StoreTables final : public MyHV_NodeClientInterfaces::ConstantsStore,
                          public MyHV_NodeClientInterfaces::SectionsStore,
                          public MyHV_NodeClientInterfaces::InvitationsStore,
                          public MyHV_NodeClientInterfaces::UsersPublicStore,
                          public MyHV_NodeClientInterfaces::UsersPrivateStore,
                          public MyHV_NodeClientInterfaces::MessagesStore,
                          public MyHV_NodeClientInterfaces::ConversationsStore,
                          public MyHV_NodeClientInterfaces::PostsStore {
public:
    explicit StoreTables(std::shared_ptr<MyHV_DBManager> db) : db_(std::move(db)) {}

    // Constants, sections, invitations.
    std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string& id, const pf::Json& dictionary) override {
        auto table = db_->constantsDBManager();
        return table ? table->insertUpdateConstant(id, dictionary) : nullptr;
    }
    std::optional<std::string> getConstantValue(const std::string& id) override {
        auto table = db_->constantsDBManager();
        auto constant = table ? table->getConstantsById(id) : nullptr;
        if (!constant || !constant->details()) return std::nullopt;
        const pf::Json& value = constant->details()->value();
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

    // Public users.
    std::shared_ptr<MyHV_User_Public> getUserPublicById(const std::string& userId) override {
        auto table = db_->usersPublicDBManager();
        return table ? table->getUserPublicById(userId) : nullptr;
    }

    // Private users.
    std::shared_ptr<MyHV_User_Private> getUserPrivateById(const std::string& userId) override {
        auto table = db_->usersPrivateDBManager();
        return table ? table->getUserPrivateById(userId) : nullptr;
    }
    std::int64_t getUserPrivateConversationMaxTimestamp(const std::string& userId) override {
        auto table = db_->usersPrivateDBManager();
        return table ? table->getUserPrivateConversationMaxTimestamp(userId) : 0;
    }
    std::int64_t getUserPrivatePostMaxTimestamp(const std::string& userId) override {
        auto table = db_->usersPrivateDBManager();
        return table ? table->getUserPrivatePostMaxTimestamp(userId) : 0;
    }
    std::shared_ptr<MyHV_User_Private> insertUpdateUserPrivate(const std::string& userId,
                                                               const pf::Json& dictionary) override {
        auto table = db_->usersPrivateDBManager();
        return table ? table->insertUpdateUserPrivate(userId, dictionary) : nullptr;
    }
    void insertUpdateUserPrivateDetails(const std::string& userId, const pf::Json& dictionary) override {
        if (auto table = db_->usersPrivateDBManager()) table->insertUpdateUserPrivateDetails(userId, dictionary);
    }
    void insertUpdateUserPrivateCounters(const std::string& userId, const pf::Json& dictionary) override {
        if (auto table = db_->usersPrivateDBManager()) table->insertUpdateUserPrivateCounters(userId, dictionary);
    }
    void insertUpdateUserPrivateConversation(const std::string& userId, const std::string& conversationId,
                                             const pf::Json& dictionary) override {
        if (auto table = db_->usersPrivateDBManager()) {
            table->insertUpdateUserPrivateConversation(userId, conversationId, dictionary);
        }
    }
    void insertUpdateUserPrivatePost(const std::string& userId, const std::string& postId,
                                     const pf::Json& dictionary) override {
        if (auto table = db_->usersPrivateDBManager()) table->insertUpdateUserPrivatePost(userId, postId, dictionary);
    }

    // Messages.
    std::shared_ptr<MyHV_Message> insertUpdateMessage(const std::string& messageId,
                                                      const pf::Json& dictionary) override {
        auto table = db_->messagesDBManager();
        return table ? table->insertUpdateMessage_withDictionary(messageId, dictionary) : nullptr;
    }
    void insertUpdateMessageStatus(const std::string& messageId, const std::string& status) override {
        if (auto table = db_->messagesDBManager()) table->insertUpdateMessage_withNewStatus(messageId, status);
    }
    Position getMessageNewestConfirmed(const std::string& conversationId) override {
        return confirmedExtreme(conversationId, true);
    }
    Position getMessageOldestConfirmed(const std::string& conversationId) override {
        return confirmedExtreme(conversationId, false);
    }
    // The row's column alone: parsing the stored message, or copying its row (a text of up to megabytes),
    // for its time cost a reader seconds when receipts of large texts came in.
    std::int64_t getMessageTimestamp(const std::string& messageId) override {
        auto table = db_->messagesDBManager();
        return table ? table->getMessageTimestamp(messageId) : 0;
    }

    std::vector<Gap> getMessageGaps(const std::string& conversationId) override {
        std::vector<Gap> gaps;
        if (auto table = db_->messagesDBManager()) {
            for (const auto& gap : table->getMessageGaps(conversationId))
                gaps.push_back({gap.id, {gap.upper.time, gap.upper.key}, {gap.lower.time, gap.lower.key}});
        }
        return gaps;
    }
    void insertMessageGap(const std::string& conversationId, const Position& upper, const Position& lower) override {
        if (auto table = db_->messagesDBManager())
            table->insertMessageGap(conversationId, {upper.timestamp, upper.messageId}, {lower.timestamp, lower.messageId});
    }
    void narrowMessageGap(std::int64_t gapId, const std::optional<Position>& edge, bool fromBelow) override {
        using Edge = MyHV_Messages_DBManager::Edge;
        if (auto table = db_->messagesDBManager())
            table->narrowMessageGap(gapId, edge ? std::optional<Edge>(Edge{edge->timestamp, edge->messageId}) : std::nullopt,
                                    fromBelow);
    }

    // Conversations.
    std::shared_ptr<MyHV_Conversation> getConversationById(const std::string& conversationId) override {
        auto table = db_->conversationsDBManager();
        return table ? table->getConversationById(conversationId) : nullptr;
    }

    // Posts.
    std::shared_ptr<MyHV_Post> getPostById(const std::string& postId) override {
        auto table = db_->postsDBManager();
        return table ? table->getPostById(postId) : nullptr;
    }
    std::int64_t getPostMaxTimestampCreation(const std::string& ownerId) override {
        auto table = db_->postsDBManager();
        return table ? table->getPostMaxTimestampCreation(ownerId) : 0;
    }

private:
    // Rows whose status is unset or anything but "SENDING" and "FAILED": their time is the server's.
    // For the oldest also the rows that stay "SENDING" for good (system messages and conversations
    // without delivery states): they are on the server too, and paging back must end before them.
    // Among rows of the same millisecond the database orders by key: the first (last) of them.
    Position confirmedExtreme(const std::string& conversationId, bool newest) {
        std::lock_guard lock(db_->dbSynchObject());
        auto owner = db_->getUserLoggedId();
        if (!owner) return {};
        std::string confirmed = "status IS NULL OR status NOT IN (?, ?)";
        std::vector<SqlValue> args{SqlValue{*owner}, SqlValue{conversationId},
                                   SqlValue{std::string(MyHV_Message::kStatusSending)},
                                   SqlValue{std::string(MyHV_Message::kStatusFailed)}};
        if (!newest) {
            confirmed += " OR (status IS ? AND (message_type IS ? OR conversation_type IS NULL OR "
                         "conversation_type NOT IN (?, ?)))";
            for (const char* value : {MyHV_Message::kStatusSending, "SYSTEM", "1_V_1", "PRIVATE_GROUP"})
                args.push_back(SqlValue{std::string(value)});
        }
        const std::string where = "ownerId IS ? AND conversationId IS ? AND (" + confirmed + ")";
        auto& core = db_->coreDataManager();
        auto row = newest ? core.fetchMaxValueOfType<DB_Messages>("timestamp_creation", Predicate{where, args})
                          : core.fetchMinValueOfType<DB_Messages>("timestamp_creation", Predicate{where, args});
        if (!row) return {};
        Position position{row->timestamp_creation, row->messageId.value_or("")};
        args.push_back(SqlValue{row->timestamp_creation});
        auto same = core.fetchEntitiesOfType<DB_Messages>(Predicate{where + " AND timestamp_creation IS ?", args});
        for (const auto& other : same ? *same : std::vector<DB_Messages>{}) {
            const std::string key = other.messageId.value_or("");
            const int order = pf::tree::KeyLess::compareKeys(key, position.messageId);
            if (newest ? order > 0 : order < 0) position.messageId = key;
        }
        return position;
    }

    std::shared_ptr<MyHV_DBManager> db_;
};

}  // namespace

void MyHV_NodeClientInterfaces::useStoreTables(MyHV_NodeClientServices& services, std::shared_ptr<MyHV_DBManager> db) {
    auto tables = std::make_shared<StoreTables>(std::move(db));
    services.set<ConstantsStore>(tables);
    services.set<SectionsStore>(tables);
    services.set<InvitationsStore>(tables);
    services.set<UsersPublicStore>(tables);
    services.set<UsersPrivateStore>(tables);
    services.set<MessagesStore>(tables);
    services.set<ConversationsStore>(tables);
    services.set<PostsStore>(tables);
}
