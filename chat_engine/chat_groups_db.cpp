#include "chat_engine/chat_groups_db.h"

#include "chat_engine/chat_sqlite.h"
#include "chat_engine/chat_util.h"

namespace chat {

namespace {

constexpr const char* kGroupsTable =
    "create table if not exists groups (groupId text primary key, user text, groupName text, owner text, "
    "members text, createdOn real)";
constexpr const char* kGroupColumns = "SELECT groupId, user, groupName, owner, members, createdOn FROM groups ";

ChatGroup groupFromStatement(sqlite3_stmt* st) {
    ChatGroup g;
    g.groupId = columnText(st, 0);
    g.user = columnText(st, 1);
    g.name = columnText(st, 2);
    g.owner = columnText(st, 3);
    g.members = ChatGroup::membersString2Dictionary(columnText(st, 4).value_or(""));
    g.createdOn = sqlite3_column_double(st, 5);
    return g;
}

}  // namespace

struct ChatGroupsDB::State : SqliteConnection {
    bool open(const std::string& file) {
        if (!openFile(file, "groups")) return false;
        // Also repairs a file left without the table by an interrupted creation.
        if (!exec(kGroupsTable)) {
            pf::logLine("Failed to create table groups");
            close();
            return false;
        }
        return true;
    }
};

ChatGroupsDB::ChatGroupsDB() : state_(std::make_shared<State>()), queue_(pf::makeSerialQueue("db.groups.sqllite")) {}

ChatGroupsDB::~ChatGroupsDB() {
    auto s = state_;
    queue_->sync([s] { s->close(); });
}

bool ChatGroupsDB::createDBWithName(const std::string& userId, const std::string& folder) {
    return openMemberFile(*queue_, *state_, userId, folder, "_groups.db");
}

std::string ChatGroupsDB::databasePath() const {
    std::string p;
    queue_->sync([&] { p = state_->path; });
    return p;
}

void ChatGroupsDB::insertOrUpdateGroup(const ChatGroup& group, std::function<void()> done) {
    queue_->async([s = state_, group, done] {
        if (group.groupId) {
            bool exists = false;
            s->run("select 1 from groups where groupId = ?", {*group.groupId}, [&](sqlite3_stmt*) { exists = true; });
            std::string members = ChatGroup::membersDictionary2String(group.members);
            bool ok = exists ? s->run("UPDATE groups SET groupName = ?, owner = ?, members = ? WHERE groupId = ?",
                                      {opt(group.name), opt(group.owner), members, *group.groupId})
                             : s->run("insert into groups (groupId, user, groupName, owner, members, createdOn) "
                                      "values (?, ?, ?, ?, ?, ?)",
                                      {*group.groupId, opt(group.user), opt(group.name), opt(group.owner), members,
                                       group.createdOn});
            if (!ok) pf::logLine(exists ? "Error while updating group." : "Error on insertGroup.");
        }
        if (done) done();
    });
}

void ChatGroupsDB::removeGroup(const std::string& groupId, std::function<void(bool)> done) {
    queue_->async([s = state_, groupId, done] {
        bool ok = s->run("DELETE FROM groups WHERE groupId = ?", {groupId});
        if (done) done(!ok);
    });
}

std::vector<ChatGroup> ChatGroupsDB::getAllGroupsForUser(const std::string& userId) {
    return readRows<ChatGroup>(*queue_, *state_, std::string(kGroupColumns) + "WHERE user = ? order by createdOn desc",
                               {userId}, groupFromStatement);
}

std::vector<ChatGroup> ChatGroupsDB::getAllGroups() {
    return readRows<ChatGroup>(*queue_, *state_, std::string(kGroupColumns) + "order by createdOn desc", {},
                               groupFromStatement);
}

void ChatGroupsDB::dropDatabase() { dropMemberFile(*queue_, *state_, "**** DROP DATABASE "); }

std::optional<ChatGroup> ChatGroupsDB::getGroupById(const std::string& groupId) {
    return last(readRows<ChatGroup>(*queue_, *state_, std::string(kGroupColumns) + "where groupId = ?", {groupId},
                                    groupFromStatement));
}

void ChatGroupsDB::waitForWrites() {
    queue_->sync([] {});
}

}  // namespace chat
