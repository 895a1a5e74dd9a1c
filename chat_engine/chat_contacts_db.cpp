/*
 * Stores contacts as rows of one SQLite table and turns the rows back into ChatUser values. State
 * holds the connection and the SQL, while the outer class schedules State's work on one serial
 * queue, so two statements never overlap. Queued calls copy their arguments and a shared pointer
 * to State into the task and return at once. Waiting calls capture locals by reference, which
 * works because the caller is blocked until the task has ended. The store must be opened with
 * createDBWithName before reads and writes have a table to work on.
 */
#include "chat_engine/chat_contacts_db.h"

#include "chat_engine/chat_sqlite.h"

namespace chat {

namespace {

// The primary key makes a second plain insert of the same contactId fail instead of adding a
// duplicate row. The real affinity of createdon makes SQLite keep the bound whole seconds as a
// floating-point number.
constexpr const char* kContactsTable =
    "create table if not exists contacts (contactId text primary key, firstname text, lastname text, "
    "fullname text, email text, imageurl text, createdon real)";
// Ends in a space because select appends its where or order clause directly to this text.
constexpr const char* kContactColumns =
    "SELECT contactId, firstname, lastname, fullname, email, imageurl, createdon FROM contacts ";

// The indexes follow the column order of kContactColumns, so a column added or moved there must be
// changed here too.
ChatUser contactFromStatement(sqlite3_stmt* st) {
    ChatUser c;
    c.userId = columnText(st, 0);
    c.firstname = columnText(st, 1);
    c.lastname = columnText(st, 2);
    c.storedFullname = columnText(st, 3);
    c.email = columnText(st, 4);
    c.imageurl = columnText(st, 5);
    // A NULL createdon reads as 0, which sorts such a contact as the oldest.
    c.createdon = sqlite3_column_int64(st, 6);
    return c;
}

// LIKE pattern that holds text with '%', '_' and the escape itself literal.
std::string containsPattern(const std::string& text) {
    // The text "50%_a" becomes "%50\%\_a%". An empty text becomes "%%", which matches every row
    // whose fullname is not NULL.
    std::string p = "%";
    for (char ch : text) {
        // The backslash needs escaping as well: a text ending in one would otherwise turn the
        // closing wildcard into a literal '%'.
        if (ch == '%' || ch == '_' || ch == '\\') p += '\\';
        p += ch;
    }
    return p + "%";
}

}  // namespace

// Does no locking of its own, so its methods have to run on the store's queue. Queued tasks share
// ownership of it and do not touch the ChatContactsDB object.
struct ChatContactsDB::State : SqliteConnection {
    bool open(const std::string& file) {
        if (!openFile(file, "contacts")) return false;
        // Also repairs a file left without the table by an interrupted creation.
        if (!exec(kContactsTable)) {
            // Without its table the connection could serve no later statement, so it is closed and
            // the opening reported as failed.
            pf::logLine("Failed to create table contacts.");
            close();
            return false;
        }
        return true;
    }

    // The clause becomes part of the SQL itself, so it must be fixed text; anything that comes
    // from a caller goes through values, bound to the '?' marks in order. An empty result means
    // either no match or a failed query.
    std::vector<ChatUser> select(const std::string& clause, const std::vector<Value>& values, const char* failure) {
        std::vector<ChatUser> out;
        if (!run((kContactColumns + clause).c_str(), values, [&](sqlite3_stmt* st) { out.push_back(contactFromStatement(st)); })) {
            pf::logLine(failure);
            // Rows collected before the error are dropped, so a caller gets the whole result or
            // nothing.
            out.clear();
        }
        return out;
    }
    // The primary key allows one row at most. A failed query gives the same empty list as an
    // unknown id.
    std::optional<ChatUser> byId(const std::string& id) {
        return last(select("where contactId = ?", {id}, "**** PROBLEMS WHILE QUERYING CONTACTS..."));
    }
    // Rows come back in no promised order, unknown ids are simply absent, and a repeated id yields
    // one row: {"a", "b", "a"} gives at most two contacts.
    std::vector<ChatUser> byIds(const std::vector<std::string>& ids) {
        if (ids.empty()) return {};
        pf::logLine("Searching multiple contacts by ids: " + pf::Json(ids).dump());
        // One statement whatever the number of ids: the list is bound as one JSON array.
        return select("where contactId in (select value from json_each(?))", {pf::Json(ids).dump()},
                      "**** PROBLEMS WHILE QUERYING CONTACTS...");
    }
    std::vector<ChatUser> search(const std::string& text) {
        // The ESCAPE character must be the one containsPattern writes; the C++ literal '\\'
        // reaches SQLite as a single backslash.
        return select("WHERE fullname LIKE ? ESCAPE '\\' ORDER BY fullname", {containsPattern(text)},
                      "**** PROBLEMS WHILE SEARCHING CONTACTS...");
    }
    bool insert(const ChatUser& c) {
        pf::logLine("Insert contact " + c.fullname());
        bool ok = run("insert into contacts (contactId, firstname, lastname, fullname, email, imageurl, createdon) "
                      "values (?, ?, ?, ?, ?, ?, ?)",
                      {opt(c.userId), opt(c.firstname), opt(c.lastname), c.fullname(), opt(c.email), opt(c.imageurl),
                       c.createdon});
        if (!ok) pf::logLine("Error on insertContact.");
        return ok;
    }
    // SQLite reports no error when the WHERE matches no row, so a true result is no proof that the
    // contact was stored.
    bool update(const ChatUser& c) {
        pf::logLine("Update contact " + c.fullname());
        bool ok = run("UPDATE contacts SET firstname = ?, lastname = ?, fullname = ?, email = ?, imageurl = ?, "
                      "createdon = ? WHERE contactId = ?",
                      {opt(c.firstname), opt(c.lastname), c.fullname(), opt(c.email), opt(c.imageurl), c.createdon,
                       opt(c.userId)});
        pf::logLine(ok ? "Contact successfully updated." : "Error while updating contact.");
        return ok;
    }
};

ChatContactsDB::ChatContactsDB() : state_(std::make_shared<State>()), queue_(pf::makeSerialQueue("db.sqllite")) {}

// The sync waits for the tasks queued earlier before closing the connection. The last owner must
// therefore not let go of the store on its own queue, where the sync would wait for itself.
ChatContactsDB::~ChatContactsDB() {
    auto s = state_;
    queue_->sync([s] { s->close(); });
}

bool ChatContactsDB::createDBWithName(const std::string& userId, const std::string& folder) {
    return openMemberFile(*queue_, *state_, userId, folder, "_contacts.db");
}

std::string ChatContactsDB::databasePath() const {
    std::string p;
    // Read on the queue, so the answer reflects openings and drops that were requested before it.
    queue_->sync([&] { p = state_->path; });
    return p;
}

void ChatContactsDB::dropDatabase() { dropMemberFile(*queue_, *state_, "DROPPING ARCHIVE: "); }

// Lookup and write share one task, so nothing else on the queue can come between them. Two quick
// calls for the same new id end as an insert followed by an update.
void ChatContactsDB::insertOrUpdateContactSyncronized(const ChatUser& contact, std::function<void()> done) {
    queue_->async([s = state_, contact, done] {
        // A contact without an id is not written, yet done still runs.
        if (contact.userId) {
            if (s->byId(*contact.userId)) s->update(contact);
            else s->insert(contact);
        }
        if (done) done();
    });
}

void ChatContactsDB::removeContactSynchronized(const std::string& contactId, std::function<void()> done) {
    queue_->async([s = state_, contactId, done] {
        s->run("DELETE FROM contacts WHERE contactId = ?", {contactId});
        if (done) done();
    });
}

// The completion occupies the store's queue while it runs, so it must not call one of the waiting
// methods of the same store.
void ChatContactsDB::getContactByIdSyncronized(const std::string& contactId,
                                               std::function<void(const std::optional<ChatUser>&)> completion) {
    queue_->async([s = state_, contactId, completion] {
        auto c = s->byId(contactId);
        if (completion) completion(c);
    });
}

void ChatContactsDB::getMultipleContactsByIdsSyncronized(const std::vector<std::string>& ids,
                                                         std::function<void(const std::vector<ChatUser>&)> completion) {
    queue_->async([s = state_, ids, completion] {
        auto found = s->byIds(ids);
        if (completion) completion(found);
    });
}

void ChatContactsDB::searchContactsByFullnameSynchronized(const std::string& text,
                                                          std::function<void(const std::vector<ChatUser>&)> completion) {
    queue_->async([s = state_, text, completion] {
        auto found = s->search(text);
        if (completion) completion(found);
    });
}

// Unlike the queued upsert, this returns false for an id that is already stored.
bool ChatContactsDB::insertContact(const ChatUser& contact) {
    bool ok = false;
    queue_->sync([&] { ok = state_->insert(contact); });
    return ok;
}

bool ChatContactsDB::updateContact(const ChatUser& contact) {
    bool ok = false;
    queue_->sync([&] { ok = state_->update(contact); });
    return ok;
}

std::vector<ChatUser> ChatContactsDB::getAllContacts() {
    std::vector<ChatUser> out;
    queue_->sync([&] { out = state_->select("order by fullname desc", {}, "**** PROBLEMS WHILE QUERYING CONTACTS..."); });
    return out;
}

// When several contacts share the newest createdon, SQL leaves open which of them is returned.
std::optional<ChatUser> ChatContactsDB::getMostRecentContact() {
    std::vector<ChatUser> out;
    queue_->sync([&] {
        out = state_->select("order by createdon desc LIMIT 1", {}, "**** PROBLEMS WHILE QUERYING CONTACTS...");
    });
    return last(std::move(out));
}

std::optional<ChatUser> ChatContactsDB::getContactById(const std::string& contactId) {
    std::optional<ChatUser> out;
    queue_->sync([&] { out = state_->byId(contactId); });
    return out;
}

std::vector<ChatUser> ChatContactsDB::getMultipleContactsByIds(const std::vector<std::string>& ids) {
    std::vector<ChatUser> out;
    queue_->sync([&] { out = state_->byIds(ids); });
    return out;
}

std::vector<ChatUser> ChatContactsDB::searchContactsByFullname(const std::string& text) {
    std::vector<ChatUser> out;
    queue_->sync([&] { out = state_->search(text); });
    return out;
}

void ChatContactsDB::waitForWrites() {
    // The queue is serial, so this empty task runs only after the earlier tasks and their
    // completions have finished.
    queue_->sync([] {});
}

}  // namespace chat
