/*
 * Gives each test a database manager built on top of its own core store, with the time and the
 * signed-in member read through callbacks, so a test can change either midway. Because db is built
 * on core, it is released first, both on teardown and on reopening.
 */
#pragma once
// A fresh store in a temp folder with a settable signed-in member and a fixed clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/date.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "support/test_support.h"

namespace store_test {

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pf::setNowSource([this] { return pf::Date{nowMillis}; });
        openStore();
    }
    void TearDown() override {
        db.reset();
        core.reset();
        // The clock callback captures this fixture, so it must go before the fixture does.
        pf::setNowSource({});
    }

    std::string storePath() const { return dir.file("demo_MyPendrakeDataBase.sqlite"); }

    // A second call closes the store and reopens the same path.
    void openStore() {
        db.reset();
        core = std::make_unique<MyHV_CoreDataManager>(storePath());
        db = std::make_unique<MyHV_DBManager>(*core);
        db->setLoggedUserSource([this] { return signedIn; });
        db->initialize();
    }

    void signIn(std::optional<std::string> id) { signedIn = std::move(id); }

    testing_support::TempDir dir;
    std::int64_t nowMillis = 1'700'000'000'000;
    std::optional<std::string> signedIn = std::string("alice");
    std::unique_ptr<MyHV_CoreDataManager> core;
    std::unique_ptr<MyHV_DBManager> db;
};

}  // namespace store_test
