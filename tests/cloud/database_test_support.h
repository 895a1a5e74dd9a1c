#pragma once
// Fixture for database client tests: a fresh back end and signed-in clients,
// and a recorder that writes each event as one line in the notation
// "added k prev=p", "changed k prev=p", "moved k prev=p", "removed k",
// "value <json>".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "support/test_support.h"

namespace dbtest {

struct Recorder {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    // Value observer: logs "value <json>"; child observers: the child line.
    std::vector<cloud::DatabaseHandle> attach(const cloud::DatabaseQuery& q, bool value = true, bool children = true,
                                              const std::string& tag = "") {
        std::vector<cloud::DatabaseHandle> handles;
        auto lines_ = lines;
        using T = cloud::DataEventType;
        if (children) {
            for (auto [type, name] : {std::pair{T::ChildRemoved, "removed"}, std::pair{T::ChildAdded, "added"},
                                      std::pair{T::ChildMoved, "moved"}, std::pair{T::ChildChanged, "changed"}}) {
                std::string n = tag + name;
                handles.push_back(q.observeEventType_andPreviousSiblingKey(
                    type, [lines_, n, type](const cloud::DataSnapshot& s, const std::optional<std::string>& prev) {
                        std::string line = n + " " + s.key();
                        if (type != T::ChildRemoved) line += " prev=" + (prev ? *prev : std::string("null"));
                        lines_->push_back(line);
                    }));
            }
        }
        if (value) {
            std::string n = tag + "value ";
            handles.push_back(q.observeEventType(T::Value, [lines_, n](const cloud::DataSnapshot& s) {
                std::string keys;
                for (const auto& c : s.children()) keys += (keys.empty() ? "" : ",") + c.key();
                lines_->push_back(n + (s.exists() && s.hasChildren() ? "[" + keys + "]" : s.value().dump()));
            }));
        }
        return handles;
    }
    std::vector<std::string> take() {
        auto out = *lines;
        lines->clear();
        return out;
    }
};

class DatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend = backend::Backend::open(dir.path(), options());
        ASSERT_TRUE(backend);
        a = client("alice");
        b = client("bob");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        pf::MainRunLoop::drain();
        backend.reset();
    }
    // These tests exercise the client on a tree of their own: every signed-in
    // client may read and write it (the app's rules are tested in the back end's tests).
    static backend::BackendOptions signedInRules() {
        backend::BackendOptions o;
        o.rulesText = R"({"rules": {".read": "auth != null", ".write": "auth != null"}})";
        return o;
    }
    virtual backend::BackendOptions options() { return signedInRules(); }

    std::shared_ptr<cloud::Database> client(const std::string& uid) {
        auto d = cloud::Database::open(backend::inProcessDatabase(backend));
        if (uid.empty()) {
            d->setAuth(std::nullopt, std::nullopt);
        } else {
            backend::signInDatabase(*backend, *d, uid);
        }
        return d;
    }
    // Waits until everything sent so far is stored and delivered, then runs
    // the main queue dry.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            backend->database().flush();
            pf::MainRunLoop::drain();
        }
    }
    // Writes through the back end directly (rules do not apply).
    void serverSet(const std::string& path, const pf::Json& v) {
        backend->database().setValue(*pf::tree::Path::parse(path), v);
        settle();
    }
    pf::Json serverValue(const std::string& path) {
        backend->database().flush();
        return backend->database().value(*pf::tree::Path::parse(path));
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> backend;
    std::shared_ptr<cloud::Database> a, b;
};

}  // namespace dbtest
