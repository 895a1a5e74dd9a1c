// Connection state, offline queueing, on-disconnect, transactions, access
// rules and key validation of the database client.
#include <gtest/gtest.h>

#include "cloud/database_test_support.h"

using namespace dbtest;
using cloud::DataEventType;
using Lines = std::vector<std::string>;

class DatabaseConnection : public DatabaseFixture {};

namespace {
std::vector<bool> watchConnected(const std::shared_ptr<cloud::Database>& d, std::shared_ptr<std::vector<bool>> out) {
    d->reference().child(".info/connected").observeEventType(DataEventType::Value, [out](const cloud::DataSnapshot& s) {
        out->push_back(s.value().get<bool>());
    });
    return {};
}
}  // namespace

// R7.1, R7.6: .info/connected follows goOffline/goOnline and the back end's outages.
TEST_F(DatabaseConnection, InfoConnectedTransitions_R7_1) {
    auto seen = std::make_shared<std::vector<bool>>();
    watchConnected(a, seen);
    settle();
    EXPECT_EQ(*seen, (std::vector<bool>{true}));
    a->goOffline();
    a->goOffline();  // no change, no event
    settle();
    a->goOnline();
    settle();
    backend->setOnline(false);
    settle();
    backend->setOnline(true);
    settle();
    EXPECT_EQ(*seen, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_TRUE(a->reference().child(".info/connected").isValid());
    bool failed = false;
    a->reference().child(".info/connected").setValue(false, [&](const pf::OptError& e, const auto&) { failed = !!e; });
    settle();
    EXPECT_TRUE(failed);  // R1.4: read-only
}

// R7.3, R5.3: offline writes apply locally, wait, and are sent in order on reconnect.
TEST_F(DatabaseConnection, OfflineWritesQueueAndSendOnReconnect_R7_3) {
    Recorder ra, rb;
    ra.attach(a->reference().child("q"), true, false);
    rb.attach(b->reference().child("q"), true, false);
    settle();
    ra.take();
    rb.take();
    a->goOffline();
    std::vector<int> done;
    a->reference().child("q/x").setValue(1, [&](const pf::OptError& e, const auto&) { done.push_back(e ? -1 : 1); });
    a->reference().child("q/x").setValue(2, [&](const pf::OptError& e, const auto&) { done.push_back(e ? -2 : 2); });
    a->reference().child("q/y").setValue(3, [&](const pf::OptError& e, const auto&) { done.push_back(e ? -3 : 3); });
    settle();
    EXPECT_EQ(ra.take(), (Lines{"value [x]", "value [x]", "value [x,y]"}));
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(rb.take().empty());
    EXPECT_TRUE(serverValue("q").is_null());
    a->goOnline();
    settle();
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(serverValue("q"), pf::Json({{"x", 2}, {"y", 3}}));
    EXPECT_EQ(ra.take(), Lines{});  // reconnecting raises no duplicates
    auto lb = rb.take();
    ASSERT_FALSE(lb.empty());
    EXPECT_EQ(lb.back(), "value [x,y]");

    // The whole back end going away behaves the same.
    backend->setOnline(false);
    settle();
    bool ok = false;
    a->reference().child("q/z").setValue(4, [&](const pf::OptError& e, const auto&) { ok = !e; });
    settle();
    EXPECT_FALSE(ok);
    backend->setOnline(true);
    settle();
    EXPECT_TRUE(ok);
    EXPECT_EQ(serverValue("q/z"), 4);
}

// R7.4: on-disconnect writes run on the back end when the connection ends;
// cancel removes them, also the part of an ancestor registration.
TEST_F(DatabaseConnection, OnDisconnectRunsWhenConnectionDrops_R7_4) {
    auto presence = a->reference().child("presence/alice");
    presence.setValue(true);
    int registered = 0;
    auto count = [&](const pf::OptError& e, const auto&) { registered += e ? 100 : 1; };
    presence.onDisconnectRemoveValue(count);
    a->reference().child("lastOnline/alice").onDisconnectSetValue({{".sv", "timestamp"}}, count);
    a->reference().child("p").onDisconnectSetValue({{"x", 1}, {"y", 2}}, count);
    a->reference().child("p/x").cancelDisconnectOperations(count);
    a->reference().child("q").onDisconnectUpdateChildValues({{"a", 1}, {"b", 2}}, count);
    a->reference().child("q").cancelDisconnectOperations(count);
    Recorder rb;
    rb.attach(b->reference().child("presence"), true, false);
    settle();
    EXPECT_EQ(registered, 6);
    EXPECT_EQ(rb.take(), (Lines{"value [alice]"}));
    a->goOffline();
    settle();
    EXPECT_EQ(rb.take(), (Lines{"value null"}));
    EXPECT_TRUE(serverValue("lastOnline/alice").is_number());
    EXPECT_EQ(serverValue("p"), pf::Json({{"y", 2}}));
    EXPECT_TRUE(serverValue("q").is_null());
    // Registrations are one-shot: a second drop does nothing.
    a->goOnline();
    presence.setValue(true);
    settle();
    a->goOffline();
    settle();
    EXPECT_EQ(serverValue("presence/alice"), true);
}

// R6.3, R6.5: transactions from two clients on one counter never lose an increment.
TEST_F(DatabaseConnection, TransactionsUnderContention_R6_3) {
    serverSet("counter", 5);
    // Each commit of one client can make at most one try of the other's conflict, so
    // fewer transactions per client than the retry limit must never fail (R6.4).
    const int perClient = 20;
    int committed = 0, failed = 0;
    auto increment = [&](const std::shared_ptr<cloud::Database>& d) {
        d->reference().child("counter").runTransactionBlock(
            [](cloud::MutableData& data) {
                std::int64_t v = data.value().is_number() ? data.value().get<std::int64_t>() : 0;
                data.setValue(v + 1);
                return cloud::TransactionResult::successWithValue(data);
            },
            [&](const pf::OptError& e, bool ok, const std::optional<cloud::DataSnapshot>&) {
                if (ok && !e) {
                    ++committed;
                } else {
                    ++failed;
                }
            });
    };
    for (int i = 0; i < perClient; ++i) {
        increment(a);
        increment(b);
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return committed + failed == 2 * perClient; }, pf::Millis(20000)));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(serverValue("counter"), 5 + 2 * perClient);
}

// R6.5: abort leaves the value; R6.9: a transaction in flight fails on disconnect.
TEST_F(DatabaseConnection, TransactionAbortAndNullAsAbsent_R6_5) {
    std::optional<pf::Json> seen;
    bool committed = true;
    a->reference().child("t").runTransactionBlock(
        [&](cloud::MutableData& d) {
            seen = d.value();
            return cloud::TransactionResult::abort();
        },
        [&](const pf::OptError& e, bool ok, const auto&) { committed = ok || e; });
    settle();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->is_null());
    EXPECT_FALSE(committed);
    EXPECT_TRUE(serverValue("t").is_null());
}

// R5.4, R8.7: a denied path refuses writes (local events reverted before the
// error) and cancels its observers; other paths keep working.
TEST_F(DatabaseConnection, DeniedPath_R5_4) {
    backend->database().setRule("secret", backend::Access::Denied, backend::Access::Denied);
    serverSet("items", {{"a", 1}});
    Recorder r;
    r.attach(a->reference().child("items"), true, true);
    settle();
    r.take();
    backend->database().setRule("items/b", backend::Access::SignedIn, backend::Access::Denied);
    std::optional<pf::Error> error;
    a->reference().child("items/b").setValue(2, [&](const pf::OptError& e, const auto&) {
        error = e;
        r.lines->push_back("done");
    });
    settle();
    EXPECT_EQ(r.take(), (Lines{"added b prev=a", "value [a,b]", "removed b", "value [a]", "done"}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, pf::tree::kErrorPermissionDenied);
    // A write above a denied location would replace it: refused too.
    error.reset();
    a->reference().child("items").setValue({{"c", 1}}, [&](const pf::OptError& e, const auto&) { error = e; });
    settle();
    EXPECT_TRUE(error);
    EXPECT_EQ(serverValue("items"), pf::Json({{"a", 1}}));

    std::optional<pf::Error> cancelled;
    bool valueSeen = false;
    a->reference().child("secret/x").observeEventType(
        DataEventType::Value, [&](const auto&) { valueSeen = true; }, [&](const pf::Error& e) { cancelled = e; });
    settle();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, pf::tree::kErrorPermissionDenied);
    EXPECT_FALSE(valueSeen);
}

// Reads and writes need a signed-in client unless a rule makes them public;
// signing out revokes listens that are no longer allowed.
TEST_F(DatabaseConnection, SignedInByDefault) {
    auto anon = client("");
    anon->setAuth(std::nullopt, std::nullopt);
    std::optional<pf::Error> error;
    anon->reference().child("x").setValue(1, [&](const pf::OptError& e, const auto&) { error = e; });
    settle();
    EXPECT_TRUE(error);
    backend->database().setRule("public", backend::Access::Public, backend::Access::Denied);
    serverSet("public/APP_MIN_VERSION_ALLOWED", 3);
    std::optional<pf::Json> version;
    anon->reference().child("public/APP_MIN_VERSION_ALLOWED").observeSingleEventOfType(
        DataEventType::Value, [&](const cloud::DataSnapshot& s) { version = s.value(); });
    settle();
    EXPECT_EQ(version, pf::Json(3));

    bool cancelled = false;
    a->reference().child("private").observeEventType(
        DataEventType::Value, [](const auto&) {}, [&](const pf::Error&) { cancelled = true; });
    settle();
    EXPECT_FALSE(cancelled);
    a->setAuth(std::nullopt, std::nullopt);
    settle();
    EXPECT_TRUE(cancelled);
}

// R1.1, R1.3: invalid keys give an error and never write elsewhere.
TEST_F(DatabaseConnection, InvalidKeysNeverWrite_R1_1) {
    auto root = a->reference();
    struct Case {
        const char* name;
        std::function<void(cloud::WriteCompletion)> write;
    };
    std::vector<Case> cases = {
        {"child with .", [&](auto d) { root.child("a.b").setValue(1, d); }},
        {"child with #", [&](auto d) { root.child("x").child("a#").setValue(1, d); }},
        {"empty child", [&](auto d) { root.child("x").child("").setValue(1, d); }},
        {"control char", [&](auto d) { root.child("a\x01").setValue(1, d); }},
        {"bad key in value", [&](auto d) { root.child("x").setValue({{"ok", 1}, {"bad$", 2}}, d); }},
        {"bad key in update", [&](auto d) { root.child("x").updateChildValues({{"a/[b]", 1}}, d); }},
        {"overlapping update", [&](auto d) { root.child("x").updateChildValues({{"a", 1}, {"a/b", 2}}, d); }},
        {"overlapping on-disconnect update",
         [&](auto d) { root.child("x").onDisconnectUpdateChildValues({{"a", 1}, {"a/b", 2}}, d); }},
        {".info write", [&](auto d) { root.child(".info/x").setValue(1, d); }},
        {"not finite", [&](auto d) { root.child("x").setValue(std::numeric_limits<double>::infinity(), d); }},
        {"Latin-1 text", [&](auto d) { root.child("x").setValue({{"text", "caf\xe9"}}, d); }},
        {"Latin-1 key", [&](auto d) { root.child("caf\xe9").setValue(1, d); }},
        {"Latin-1 key in value", [&](auto d) { root.child("x").setValue({{"caf\xe9", 1}}, d); }},
        {"Latin-1 key in update", [&](auto d) { root.child("x").updateChildValues({{"a/caf\xe9", 1}}, d); }},
        {"cut sequence", [&](auto d) { root.child("x").setValue("\xe2\x82", d); }},
    };
    for (const auto& c : cases) {
        std::optional<pf::OptError> result;
        c.write([&](const pf::OptError& e, const auto&) { result = e; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); })) << c.name;
        EXPECT_TRUE(*result) << c.name;
    }
    settle();
    EXPECT_TRUE(serverValue("").is_null());
}

// References: normalised paths, parent/key/root, stable text form, push keys.
TEST_F(DatabaseConnection, ReferencesNormalise) {
    auto r = a->reference().child("/demo//sections/").child("s1/details");
    EXPECT_EQ(r.key(), "details");
    EXPECT_EQ(r.description(), "https://pendrake-db.local/demo/sections/s1/details");
    EXPECT_EQ(r.description(), b->reference().child("demo/sections/s1/details").description());
    EXPECT_EQ(r.parent()->key(), "s1");
    EXPECT_EQ(r.parent()->parent()->key(), "sections");
    EXPECT_FALSE(a->reference().parent());
    EXPECT_EQ(a->reference().key(), "");
    EXPECT_EQ(r.root(), a->reference());
    EXPECT_EQ(a->reference().child("a b").description(), "https://pendrake-db.local/a%20b");
    auto k1 = r.childByAutoId().key(), k2 = r.childByAutoId().key();
    EXPECT_EQ(k1.size(), 20u);
    EXPECT_LT(k1, k2);
}

// R5.8, R6.7: a local set at a transaction's location fails a transaction
// that has not been sent yet.
TEST_F(DatabaseConnection, OfflineTransactionOverriddenBySet_R6_7) {
    a->goOffline();
    std::optional<pf::Error> error;
    a->reference().child("c").runTransactionBlock(
        [](cloud::MutableData& d) {
            d.setValue(1);
            return cloud::TransactionResult::successWithValue(d);
        },
        [&](const pf::OptError& e, bool, const auto&) { error = e; });
    a->reference().child("c").setValue(7);
    settle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, pf::tree::kErrorOverriddenBySet);
    a->goOnline();
    settle();
    EXPECT_EQ(serverValue("c"), 7);
}

// A write or transaction the back end took just as the connection dropped is
// settled by its answer, even though that answer comes after the drop: it
// completes once, never as failed, and is not sent again (a transaction that
// was sent again is not applied again). Its value never goes back meanwhile.
TEST_F(DatabaseConnection, AWriteTakenAsTheConnectionDropsCompletesOnce) {
    struct Case {
        const char* name;
        bool transaction;
        bool onlineAtOnce;  // reconnect before the answer comes (the write is sent again)
    };
    const std::vector<Case> cases = {
        {"transaction, back online later", true, false},
        {"transaction, back online at once", true, true},
        {"increment, back online later", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = a->reference().child("dropped" + std::to_string(n++));
        Recorder r;
        r.attach(ref, true, false);
        settle();
        EXPECT_EQ(r.take(), Lines{"value null"});
        int completions = 0;
        pf::OptError error;
        if (c.transaction) {
            ref.runTransactionBlock(
                [](cloud::MutableData& d) {
                    d.setValue(d.value().is_number() ? d.value().get<int>() + 1 : 1);
                    return cloud::TransactionResult::successWithValue(d);
                },
                [&](const pf::OptError& e, bool committed, const auto&) {
                    ++completions;
                    error = committed ? e : pf::OptError(e.value_or(pf::Error{"test", 1, "not committed"}));
                });
        } else {
            ref.setValue({{".sv", {{"increment", 1}}}}, [&](const pf::OptError& e, const auto&) {
                ++completions;
                error = e;
            });
        }
        a->goOffline();
        if (!c.onlineAtOnce) settle();
        a->goOnline();
        settle();
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(error) << error->description;
        EXPECT_EQ(serverValue(ref.key()), 1);
        EXPECT_EQ(r.take(), Lines{"value 1"});
        ref.removeAllObservers();
    }
}
