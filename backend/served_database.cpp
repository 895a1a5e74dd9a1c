/*
 * Wires the database protocol to the HTTP server and owns its lifetime. The constructor copies the
 * server's limits into the shared Impl, loads stored write receipts, then adds the routes and
 * starts the ticker, so requests find the state complete. Handlers and ticker work on that one
 * Impl, whose stream and session maps are guarded by its mutex. The destructor takes this down in
 * order: routes, ticker, open streams, then writes still waiting for an answer.
 */
#include "backend/served_database.h"

#include "backend/backend.h"
#include "backend/served_database_parts.h"
#include "backend/served_route_table.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"

namespace backend {

std::string dbRandomId() {
    auto bytes = pf::crypto::randomBytes(16);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first, so the byte 0xa7 becomes "a7" and small bytes keep their leading zero.
        out.push_back(digits[(b >> 4) & 15]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

ServedDatabase::Impl::Impl(Backend& b) : backend(b), engine(b.database()), accounts(b.services().accounts()) {}

ServedDatabase::ServedDatabase(Backend& backend, ServedServer& server) : impl_(std::make_shared<Impl>(backend)) {
    Impl& d = *impl_;
    d.server = &server;
    const ServedDatabaseLimits& limits = server.limits().database;
    d.answerWait = std::chrono::milliseconds(limits.answerWaitMs);
    d.keepAlive = std::chrono::seconds(limits.keepAliveSeconds);
    d.sessionKeepAlive = std::chrono::seconds(limits.sessionKeepAliveSeconds);
    d.maxBodyBytes = limits.maxWriteBytes;
    d.listenPieceBytes = server.limits().listenPieceBytes;
    d.maxStreamQueueBytes = server.limits().maxStreamQueueBytes;
    d.receipts = std::make_shared<ServedWriteReceipts>(
        ServedWriteReceipts::Limits{limits.receiptKeepMillis, limits.maxReceiptsPerMember, limits.maxReceipts,
                                    limits.maxForgottenWriteIds});
    // Must come before the routes: a repeated write is answered from the receipt of its first
    // sending.
    d.receipts->load(d.engine.storedRecords(), pf::now().millis);
    // The handlers and the ticker borrow Impl without owning it, so the destructor must remove the
    // routes and join the thread before impl_ is released.
    Impl* raw = impl_.get();
    d.routeIds = addServedRoutes(
        server,
        ServedDatabaseHandlers{
            [raw](const HttpRequest& r, const std::shared_ptr<EventStream>& e) { return raw->openSession(r, e); },
            [raw](const HttpRequest& r, const std::shared_ptr<EventStream>& e) { return raw->listen(r, e); },
            [raw](const HttpRequest& r) { return raw->rest(r); }, d.maxBodyBytes});
    d.ticker = std::thread([raw] { raw->tickerLoop(); });
}

ServedDatabase::~ServedDatabase() {
    Impl& d = *impl_;
    for (auto id : d.routeIds) d.server->removeRoute(id);
    {
        std::lock_guard lock(d.tickMutex);
        d.stopping = true;
    }
    d.tickCv.notify_all();
    if (d.ticker.joinable()) d.ticker.join();
    // Copied out first because forget() locks the same mutex and erases from these maps; ending
    // streams inside the loop could deadlock or break the iteration.
    std::vector<std::shared_ptr<DbStream>> all;
    {
        std::lock_guard lock(d.mutex);
        for (auto& [k, s] : d.streams) all.push_back(s);
        for (auto& [k, s] : d.sessions) all.push_back(s);
    }
    for (auto& s : all) s->end();
    // Without a time, every pending write is given up, not just those due.
    d.giveUpLater(std::nullopt);
}

const std::string& ServedDatabase::runId() const { return impl_->runId; }

std::size_t ServedDatabase::openStreams() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streams.size();
}

std::size_t ServedDatabase::writeReceipts() const { return impl_->receipts->size(); }

std::size_t ServedDatabase::openSessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

}  // namespace backend

