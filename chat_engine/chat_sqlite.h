#pragma once
// One SQLite connection of a member's store, used only on that store's serial
// queue: statements prepared once, every value bound.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat_engine/chat_util.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace chat {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

inline Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

inline std::optional<std::string> columnText(sqlite3_stmt* st, int i) {
    auto p = sqlite3_column_text(st, i);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i));
}

struct SqliteConnection {
    sqlite3* db = nullptr;
    std::string path;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements;  // prepared once per connection

    ~SqliteConnection() { close(); }
    void close() {
        for (auto& [sql, st] : statements) sqlite3_finalize(st);
        statements.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    sqlite3_stmt* prepare(const char* sql) {
        if (auto it = statements.find(std::string_view(sql)); it != statements.end()) return it->second;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            pf::logf("Database returned error %d: %s", sqlite3_errcode(db), sqlite3_errmsg(db));
            return nullptr;
        }
        statements.emplace(sql, st);
        return st;
    }

    bool exec(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            pf::logLine(std::string("Database returned error: ") + (err ? err : ""));
            sqlite3_free(err);
            return false;
        }
        return true;
    }

    // Prepares sql, binds values in order, runs onRow for each row; true when
    // the statement ran to completion.
    template <class F>
    bool run(const char* sql, const std::vector<Value>& values, F&& onRow) {
        if (!db) return false;
        sqlite3_stmt* st = prepare(sql);
        if (!st) return false;
        int i = 1;
        for (const auto& v : values) {
            if (std::holds_alternative<std::nullptr_t>(v)) sqlite3_bind_null(st, i);
            else if (auto n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(st, i, *n);
            else if (auto d = std::get_if<double>(&v)) sqlite3_bind_double(st, i, *d);
            else {
                const auto& s = std::get<std::string>(v);
                sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
            ++i;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
        if (rc != SQLITE_DONE) pf::logf("Database returned error %d: %s", sqlite3_errcode(db), sqlite3_errmsg(db));
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return rc == SQLITE_DONE;
    }
    bool run(const char* sql, const std::vector<Value>& values) {
        return run(sql, values, [](sqlite3_stmt*) {});
    }

    // Opens (creating) file with the store's pragmas; label names the store in logs.
    bool openFile(const std::string& file, const char* label) {
        close();
        bool existed = std::filesystem::exists(file);
        pf::logLine(std::string("Using ") + label + " database: " + file);
        // Before SQLite opens it: closing another descriptor of the file afterwards would drop SQLite's locks.
        pf::makeSqliteFilesPrivate(file);
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            pf::logLine(existed ? "Failed to open database." : "Failed to open/create database");
            close();
            return false;
        }
        path = file;
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        return true;
    }
};

// Opens the member's file "<folder>/<member id><suffix>" on the store's queue;
// a member id that cannot be a file name is refused (the store stays closed).
template <class State>
bool openMemberFile(pf::DispatchQueue& queue, State& state, const std::string& userId, const std::string& folder,
                    const char* suffix) {
    auto name = safeFileComponent(userId);
    if (!name) {
        pf::logLine(std::string("Refusing a store for a member id that is not a file name: ") + suffix);
        queue.sync([&] { state.close(); });
        return false;
    }
    bool ok = false;
    queue.sync([&] { ok = state.open(folder + "/" + *name + suffix); });
    return ok;
}

// Closes the store and deletes its file with SQLite's side files, on the store's queue.
template <class State>
void dropMemberFile(pf::DispatchQueue& queue, State& state, const char* logPrefix) {
    queue.sync([&] {
        std::string file = state.path;
        state.close();
        if (file.empty()) return;
        pf::logLine(logPrefix + file);
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ec);
        if (ec) pf::logLine(ec.message());
    });
}

// Runs a read on the store's queue and collects its rows.
template <class T, class State, class Read>
std::vector<T> readRows(pf::DispatchQueue& queue, State& state, const std::string& sql, const std::vector<Value>& values,
                        Read read) {
    std::vector<T> out;
    queue.sync([&] { state.run(sql.c_str(), values, [&](sqlite3_stmt* st) { out.push_back(read(st)); }); });
    return out;
}

template <class T>
std::optional<T> last(std::vector<T> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.back());
}

}  // namespace chat
