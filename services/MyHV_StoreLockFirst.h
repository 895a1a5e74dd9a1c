#pragma once

#include <memory>
#include <mutex>

#include "services/MyHV_SessionAccess.h"
#include "store/MyHV_DBManager.h"

// The store lock, taken before a manager's own: a batch of received messages tells of them (moves the read
// pointer, counts unread) while it holds the store lock, so a lock taken the other way round would wait on it
// for good.
struct MyHV_StoreLockFirst {
    explicit MyHV_StoreLockFirst(const MyHV_SessionRef& session) : db(session.dbManager()) {
        if (db) lock = std::unique_lock(db->dbSynchObject());
    }
    std::shared_ptr<MyHV_DBManager> db;
    std::unique_lock<std::recursive_mutex> lock;
};
