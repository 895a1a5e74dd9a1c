#pragma once
// The member's contacts store: one SQLite file "<member id>_contacts.db" with
// one table of contacts. One connection, used only on the store's own serial
// queue "db.sqllite": writes and the queued reads run there and call their
// completions there; the plain reads wait for their result.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "platform/foundation/dispatch.h"

namespace chat {

class ChatContactsDB {
public:
    ChatContactsDB();
    ~ChatContactsDB();
    ChatContactsDB(const ChatContactsDB&) = delete;
    ChatContactsDB& operator=(const ChatContactsDB&) = delete;

    // Opens (creating when needed) the member's file in folder; the table is
    // made when missing. A member id that cannot be a file name is refused.
    bool createDBWithName(const std::string& userId, const std::string& folder);
    std::string databasePath() const;
    // Closes and deletes the member's file.
    void dropDatabase();

    // Queued: updates the stored contact with this id, else inserts it; done
    // runs on the store's queue whatever the outcome.
    void insertOrUpdateContactSyncronized(const ChatUser& contact, std::function<void()> done = {});
    void removeContactSynchronized(const std::string& contactId, std::function<void()> done = {});
    void getContactByIdSyncronized(const std::string& contactId,
                                   std::function<void(const std::optional<ChatUser>&)> completion);
    void getMultipleContactsByIdsSyncronized(const std::vector<std::string>& ids,
                                             std::function<void(const std::vector<ChatUser>&)> completion);
    // Contacts whose full name holds text (ASCII case ignored; '%' and '_'
    // match only themselves), ascending by full name; empty on failure.
    void searchContactsByFullnameSynchronized(const std::string& text,
                                              std::function<void(const std::vector<ChatUser>&)> completion);

    // Waiting reads and writes (not from the store's own queue).
    bool insertContact(const ChatUser& contact);
    bool updateContact(const ChatUser& contact);
    std::vector<ChatUser> getAllContacts();  // full name descending
    std::optional<ChatUser> getMostRecentContact();
    std::optional<ChatUser> getContactById(const std::string& contactId);
    std::vector<ChatUser> getMultipleContactsByIds(const std::vector<std::string>& ids);
    std::vector<ChatUser> searchContactsByFullname(const std::string& text);
    void waitForWrites();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<pf::DispatchQueue> queue_;
};

}  // namespace chat
