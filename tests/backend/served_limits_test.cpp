// The served limits as read from the settings: each taken within its bounds, and fitted to what
// depends on it (the client's write timeout, the clients' idea of a lost session).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "backend/account_settings.h"
#include "backend/served_limits.h"
#include "platform/cloud/database_wire.h"
#include "support/test_support.h"

namespace {

// Runs the limit readers against settings written for each check and compares what comes out.
// limitsWith puts a "served" and a "database" section into a settings file in a temporary folder
// and returns the limits by value, so most checks go through the same reading of the settings. The
// open-files test instead starts from default limits and fits that one object several times. The
// route limits have their own reader and are checked from the "messaging" and "storage" sections.
backend::ServedLimits limitsWith(const pf::Json& served, const pf::Json& database) {
    testing_support::TempDir dir;
    auto settings = backend::SettingsFile::open(dir.path());
    settings->updateSection("served", served);
    settings->updateSection("database", database);
    return backend::ServedLimits::fromSettings(*settings);
}

TEST(ServedLimits, TheAnswerWaitEndsBeforeTheClientGivesUpOnAWrite) {
    // Taken from the client's own constant, so the test follows a change of that timeout.
    const std::int64_t clientWaitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(cloud::kDatabaseWriteTimeout).count();
    EXPECT_LT(backend::ServedLimits{}.database.answerWaitMs, clientWaitMs);
    // A wait below, at or far above the client's timeout may all come out lower than asked; what
    // must hold is a gap of at least 10 seconds, leaving time for the answer to travel.
    for (std::int64_t asked : {std::int64_t{45000}, clientWaitMs, std::int64_t{10} * clientWaitMs}) {
        backend::ServedLimits l = limitsWith(pf::Json::object(), {{"answer_wait_ms", asked}});
        EXPECT_LE(l.database.answerWaitMs, clientWaitMs - 10000) << asked;
    }
    // A short wait passes unchanged. Without this check, a reader that returned its cap for every
    // value would pass the loop above.
    EXPECT_EQ(limitsWith(pf::Json::object(), {{"answer_wait_ms", 300}}).database.answerWaitMs, 300);
}

TEST(ServedLimits, EachSettingIsTakenWithinItsBounds) {
    struct Case {
        const char* what;
        pf::Json served, database;
        // A predicate rather than one expected value, because the cases look at different fields
        // and some at two together.
        std::function<bool(const backend::ServedLimits&)> holds;
    };
    // Dependent limits move in either direction: 50 handlers for a client come down to the 3
    // threads of the pool, while body memory of 4096 and 2048 goes up to the 100000 of the largest
    // write.
    const Case cases[] = {
        {"the defaults", pf::Json::object(), pf::Json::object(),
         [](const backend::ServedLimits& l) {
             // The thread count depends on the machine, so it is compared with the function that
             // computes it, not with a number.
             return l.ioThreads == backend::ServedLimits::ioThreadsForCores() && l.database.keepAliveSeconds == 30 && l.database.sessionKeepAliveSeconds == 5 &&
                    l.database.maxWriteBytes == 16u * 1024 * 1024 && l.database.maxReceipts == 100000;
         }},
        {"a session keep-alive clients would take for a lost connection", pf::Json::object(),
         {{"session_keep_alive_seconds", 15}},
         [](const backend::ServedLimits& l) { return l.database.sessionKeepAliveSeconds == 5; }},
        {"a client's handlers beyond the pool", {{"handler_threads", 3}, {"max_handlers_per_client", 50}},
         pf::Json::object(), [](const backend::ServedLimits& l) { return l.maxHandlersPerClient == 3; }},
        {"a request line longer than the head", {{"max_head_bytes", 1000}, {"max_request_line_bytes", 5000}},
         pf::Json::object(), [](const backend::ServedLimits& l) { return l.head.maxRequestLine == 1000; }},
        {"a write cap below a kilobyte", pf::Json::object(), {{"max_write_bytes", 10}},
         [](const backend::ServedLimits& l) { return l.database.maxWriteBytes == 1024; }},
        {"receipts kept in seconds", pf::Json::object(), {{"write_receipt_seconds", 7}},
         [](const backend::ServedLimits& l) { return l.database.receiptKeepMillis == 7000; }},
        {"body memory below the largest write", {{"max_body_bytes_per_client", 4096}, {"max_body_bytes", 2048}},
         {{"max_write_bytes", 100000}},
         [](const backend::ServedLimits& l) { return l.maxBodyBytesPerClient == 100000 && l.maxBodyBytes == 100000; }},
        {"stream queue bounds below the bounds they hold",
         {{"max_stream_queue_bytes", 8 << 20}, {"max_stream_queue_bytes_per_member", 1 << 20},
          {"max_members_stream_queue_bytes", 1 << 20}},
         pf::Json::object(),
         [](const backend::ServedLimits& l) {
             // Both bounds were asked as 1 << 20 (1048576) and are raised to the single queue's 8
             // << 20 (8388608), so that one full queue fits.
             return l.maxStreamQueueBytesPerMember == 8u << 20 && l.maxMembersStreamQueueBytes == 8u << 20;
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(limitsWith(c.served, c.database))) << c.what;
}

TEST(ServedLimits, ConnectionCapsFitTheOpenFilesLimit) {
    backend::ServedLimits l;
    l.fitToOpenFiles(4096);
    // The numbers agree with three quarters of what is left after 256 descriptors: (4096 - 256) *
    // 3/4 = 2880, and below (1024 - 256) * 3/4 = 576.
    EXPECT_EQ(l.maxConnections, 2880u);
    // Less than half of 2880, which would be 1440; under the smaller limit below, the cap is
    // exactly half, 288 of 576.
    EXPECT_EQ(l.maxConnectionsPerClient, 1024u);
    // Uploads hold a file each: half of the 960 kept for what connections open beside their sockets.
    EXPECT_EQ(l.maxUploads, 480u);
    // The same object is fitted again, each time to a smaller limit, so these checks say nothing
    // of a cap rising again.
    l.fitToOpenFiles(1024);
    EXPECT_EQ(l.maxConnections, 576u);
    EXPECT_EQ(l.maxConnectionsPerClient, 288u);
    // With fewer descriptors than the reserve, the caps stop at 1 rather than reaching zero or
    // wrapping around as unsigned numbers.
    l.fitToOpenFiles(10);
    EXPECT_EQ(l.maxConnections, 1u);
    EXPECT_EQ(l.maxConnectionsPerClient, 1u);
}

TEST(ServedRouteLimits, ReadsTheAccountsMessagingAndStorageSections) {
    testing_support::TempDir dir;
    auto settings = backend::SettingsFile::open(dir.path());
    settings->updateSection("messaging", {{"max_topics_per_token", 0}, {"max_registrations_per_client_per_hour", 7}});
    settings->updateSection("storage", {{"max_object_bytes", 1234}});
    backend::ServedRouteLimits l = backend::ServedRouteLimits::fromSettings(*settings);
    // Zero topics was asked; the lower bound makes it one.
    EXPECT_EQ(l.maxTopicsPerToken, 1u);
    EXPECT_EQ(l.maxRegistrationsPerClientPerHour, 7);
    // Not set in the section above, so this is the default, unaffected by its neighbours.
    EXPECT_EQ(l.maxSignupsPerClientPerHour, 100);
    EXPECT_EQ(l.maxUploadBytes, 1234u);
}

}  // namespace
