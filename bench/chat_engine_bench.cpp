// The chat engine's member store against raw SQLite with the same schema,
// journal settings and commit policy, and the one-to-one send-to-delivered
// latency and the group fan-out on the embedded back end; circular 120-point
// avatars from JPEG photos against libvips' own thumbnail call, and the
// memory cache of message pictures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <vips/vips.h>

#include <unordered_map>

#include <chrono>
#include <filesystem>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/inprocess_transport.h"
#include "bench/temp_folder.h"
#include "chat_engine/chat_image_cache.h"
#include "chat_engine/chat_image_util.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

// Builds n messages from alice to bob in one conversation, with ids "m0", "m1" and so on and dates
// one second apart. As the ids are distinct, an existence check against a fresh store never finds
// a row.
std::vector<chat::ChatMessage> makeMessages(int n) {
    std::vector<chat::ChatMessage> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        chat::ChatMessage m;
        m.messageId = "m" + std::to_string(i);
        m.storedConversationId = "bob";
        m.sender = "alice";
        m.recipient = "bob";
        m.senderFullname = "Alice";
        m.recipientFullName = "Bob";
        m.text = "message number " + std::to_string(i);
        m.date = 1.7e9 + i;
        m.status = 100;
        m.mtype = "text";
        m.channel_type = "direct";
        out.push_back(std::move(m));
    }
    return out;
}

void BM_ChatStoreInsert(benchmark::State& state) {
    auto messages = makeMessages(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench_support::TempFolder dir;
        chat::ChatDB db;
        db.createDBWithName("alice", dir.path());
        // insertMessages consumes its batch, so every iteration needs a copy; making it before the
        // clock starts keeps the copying out of the result.
        auto batch = messages;
        auto start = std::chrono::steady_clock::now();
        db.insertMessages(std::move(batch));
        // The clock stops only after this wait, so writes still pending when insertMessages
        // returns are counted too.
        db.waitForWrites();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same rows, existence check and bound insert, in one transaction.
void BM_RawSqliteInsert(benchmark::State& state) {
    auto messages = makeMessages(static_cast<int>(state.range(0)));
    std::vector<std::string> snapshots;
    // Serialised ahead of the timed part, so the raw figure holds SQLite's work and no JSON cost.
    for (const auto& m : messages) snapshots.push_back(m.snapshotAsJSONString());
    for (auto _ : state) {
        bench_support::TempFolder dir;
        {
            // The inner block ends this store object before the raw connection opens the same
            // file, leaving only the tables and settings it put there.
            chat::ChatDB schema;  // same file layout and settings
            schema.createDBWithName("alice", dir.path());
        }
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() + "/alice_chat.db").c_str(), &db);
        // SQLite keeps the synchronous setting per connection and not in the file, so the new
        // connection has to set it itself.
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        sqlite3_stmt* check = nullptr;
        // The store's own check, by its key (conversation and id): the primary key serves it.
        sqlite3_prepare_v2(db, "select 1 from messages where conversationId = ? and messageId = ?", -1, &check,
                           nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "insert into messages (messageId, conversationId, sender, recipient, text_body, status, "
                           "timestamp, type, channel_type, snapshot) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr);
        auto start = std::chrono::steady_clock::now();
        // Without an explicit transaction every insert would commit on its own, and commits would
        // dominate the time.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            const std::string cid = m.conversationId().value_or("");
            // SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed for cid, which
            // dies at the end of each pass while bindings survive sqlite3_reset.
            sqlite3_bind_text(check, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(check, 2, m.messageId->c_str(), -1, SQLITE_TRANSIENT);
            bool exists = sqlite3_step(check) == SQLITE_ROW;
            // A stepped statement must be reset before it can be bound again, or the next
            // sqlite3_bind call fails with SQLITE_MISUSE. It is done before the continue so that
            // both paths leave the statement ready.
            sqlite3_reset(check);
            if (exists) continue;
            sqlite3_bind_text(st, 1, m.messageId->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, cid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, m.sender->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, m.recipient->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 5, m.text->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 6, m.status);
            sqlite3_bind_double(st, 7, m.date);
            sqlite3_bind_text(st, 8, m.mtype->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 9, m.channel_type->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 10, snapshots[i].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Both statements must be finalized before the close: sqlite3_close refuses with
        // SQLITE_BUSY and leaves the connection open while a statement remains.
        sqlite3_finalize(check);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A throwaway back end; it installs the chat functions of "chat" when it opens.
std::shared_ptr<backend::Backend> openBackend(bench_support::TempFolder& dir) {
    backend::BackendOptions options;
    options.durable = false;
    return backend::Backend::open(dir.file("backend"), options);
}

// A member's engine on the shared back end, with its own documents folder.
std::shared_ptr<chat::ChatManager> startMember(const std::shared_ptr<backend::Backend>& server,
                                               bench_support::TempFolder& dir, const std::string& uid) {
    std::filesystem::create_directories(dir.file(uid));
    chat::ChatManager::Services s;
    // The order counts: the connection to the shared back end is made and signed in as uid before
    // the manager receives it, and the manager is started last, once its folder and database are
    // in place.
    s.database = cloud::Database::open(backend::inProcessDatabase(server));
    backend::signInDatabase(*server, *s.database, uid);
    s.documentsFolder = dir.file(uid);
    auto m = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, s);
    m->startWithUser(chat::ChatUser(uid, uid));
    return m;
}

// Time from Alice's send until her copy reads 250 (Bob's device took it in).
void BM_SendToDelivered(benchmark::State& state) {
    // The current sink is kept so that the last line can put it back for the benchmarks that
    // follow.
    auto previousSink = pf::setLogSink({});
    bench_support::TempFolder dir;
    auto server = openBackend(dir);
    auto alice = startMember(server, dir, "alice");
    auto bob = startMember(server, dir, "bob");
    auto toBob = alice->getConversationHandlerForRecipient(chat::ChatUser("bob", "bob"));
    auto toAlice = bob->getConversationHandlerForRecipient(chat::ChatUser("alice", "alice"));
    toBob->connect();
    toAlice->connect();
    // The observer below captures these two by reference. They are declared after toBob and would
    // be destroyed before it on return, so the handlers are reset explicitly at the end while both
    // are still alive.
    std::string waiting;
    bool delivered = false;
    toBob->events().observeEvent(chat::kMessageChanged, [&](const chat::ChatMessage& m) {
        // Matching both the id and the status skips the message's earlier status changes and late
        // reports about messages of previous iterations.
        if (m.messageId == waiting && m.status == chat::status::kRecipientReceived) delivered = true;
    });
    for (auto _ : state) {
        delivered = false;
        auto start = std::chrono::steady_clock::now();
        toBob->sendTextMessage("ping");
        // The id is known only after the send, and is read from the newest message in the handler.
        // The delivery report has to arrive after this line, while runUntil turns the loop, or the
        // observer would compare it with the previous id.
        waiting = *toBob->messages().back().messageId;
        if (!pf::MainRunLoop::runUntil([&] { return delivered; })) state.SkipWithError("not delivered");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Teardown runs from the outside in: conversation handlers, then the managers, then a flush of
    // the server's database, and last a drain of the work left on the main loop.
    toBob.reset();
    toAlice.reset();
    alice.reset();
    bob.reset();
    server->database().flush();
    pf::MainRunLoop::drain();
    pf::setLogSink(previousSink);
}

// Time from Alice's send to a group of N members until the back end has
// written every member's copy and summary.
void BM_GroupSendFanOut(benchmark::State& state) {
    auto previousSink = pf::setLogSink({});
    bench_support::TempFolder dir;
    auto server = openBackend(dir);
    auto alice = startMember(server, dir, "alice");
    pf::Json members = {{"alice", 1}};
    // Alice is already in the list, so counting starts at 1: Arg(10) gives alice and member1 to
    // member9, ten members in all.
    for (int i = 1; i < state.range(0); ++i) members["member" + std::to_string(i)] = 1;
    // The group is written straight into the server's database and flushed before Alice opens it,
    // so the first send already finds its full member list.
    server->database().setValue(*backend::db::Path::parse("apps/chat/groups/g1"),
                                {{"owner", "alice"}, {"name", "Bench"}, {"members", members}, {"createdOn", 1}});
    server->database().flush();
    auto group = alice->getConversationHandlerForGroup("g1", "Bench");
    for (auto _ : state) {
        bool sent = false;
        auto start = std::chrono::steady_clock::now();
        group->sendTextMessage("hello all", [&](const chat::ChatMessage&, const pf::OptError&) { sent = true; });
        if (!pf::MainRunLoop::runUntil([&] { return sent; })) state.SkipWithError("not sent");
        // The callback only tells that the send has completed. The flush is inside the timed part
        // so that the writes for the other members are counted as well.
        server->database().flush();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    group.reset();
    alice.reset();
    server->database().flush();
    pf::MainRunLoop::drain();
    pf::setLogSink(previousSink);
}


// ---- avatars ------------------------------------------------------------------------

constexpr int kPhotos = 1000;

struct Photo {
    pf::image::Bytes jpeg;
    int side;  // pixel side of the circular avatar both paths make
};

// 1,000 distinct photo-like JPEGs (smooth colour fields with grain), landscape
// and portrait, 1024 x 768 or 768 x 1024, quality 85.
const std::vector<Photo>& photos() {
    // Built once, on the first call, and shared by the avatar benchmarks. They call photos()
    // before their timed loops, so making the JPEGs is never measured.
    static const std::vector<Photo> all = [] {
        std::vector<Photo> out;
        out.reserve(kPhotos);
        pf::image::solid(1, 1, 0, 0, 0);  // starts libvips
        for (int i = 0; i < kPhotos; ++i) {
            // Every fourth photo is portrait (i = 3, 7, 11 and so on), 250 of the 1,000.
            bool portrait = i % 4 == 3;
            int w = portrait ? 768 : 1024, h = portrait ? 1024 : 768;
            VipsImage *xyz = nullptr, *noise = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *rgb = nullptr,
                      *u8 = nullptr;
            // vips_xyz yields an image whose pixels hold their own coordinates: band 0 is x and
            // band 1 is y. The colour gradients are computed from these.
            vips_xyz(&xyz, w, h, nullptr);
            vips_extract_band(xyz, &x, 0, nullptr);
            vips_extract_band(xyz, &y, 1, nullptr);
            // Slope and offset of each colour's gradient. For i = 0, red runs from 0 to about 102
            // across the 1024 columns, and green from 40 to about 193 down the 768 rows. The
            // remainders by 7, 5, 97 and 120 repeat together only after 81,480 values of i, so no
            // two of the 1,000 photos share their parameters.
            double a[3] = {0.1 + (i % 7) * 0.02, 0.2, 0.05 + (i % 5) * 0.03};
            double b[3] = {double(i % 97), 40, double((i * 7) % 120)};
            VipsImage* bands[3];
            for (int c = 0; c < 3; ++c) {
                VipsImage* t = nullptr;
                // Green (c == 1) follows the row; red and blue follow the column.
                vips_linear1(c == 1 ? y : x, &t, a[c], b[c], nullptr);
                bands[c] = t;
            }
            vips_bandjoin(bands, &sum, 3, nullptr);
            vips_gaussnoise(&noise, w, h, "sigma", 6.0, "mean", 0.0, nullptr);
            // The noise has one band, which libvips adds to all three colours alike, so the grain
            // changes brightness and not hue.
            vips_add(sum, noise, &rgb, nullptr);
            // The sum is floating point and can leave 0 to 255: with the steepest red slope, 0.22
            // * 1023 is already 225 before an offset of up to 96. The cast clips such values
            // instead of wrapping them.
            vips_cast_uchar(rgb, &u8, nullptr);
            VipsImage* tagged = nullptr;
            // Changes only the tag, not the pixels, so that the JPEG encoder takes the three bands
            // as sRGB colours.
            vips_copy(u8, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
            void* buf = nullptr;
            size_t len = 0;
            // libvips evaluates lazily, so the pixels of the steps above are mostly computed
            // during this save. The buffer it allocates belongs to the caller, hence the copy and
            // g_free below.
            vips_jpegsave_buffer(tagged, &buf, &len, "Q", 85, nullptr);
            Photo p;
            p.jpeg.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
            g_free(buf);
            auto fitted = chat::ChatImageUtil::fitSize({double(w), double(h)}, {120, 120});
            // Half the shorter fitted side, times the screen scale, gives the avatar's pixel side.
            // A fitted size of 120 x 90 at scale 2, for example, gives 45 and then 90. checkSide
            // holds the finished avatars to this number, so it must stay in step with circleImage.
            float half = static_cast<float>(std::min(std::lround(fitted.width), std::lround(fitted.height))) / 2.0f;
            p.side = static_cast<int>(std::lround(half * chat::ChatImageUtil::screenScale()));
            out.push_back(std::move(p));
            // Each call returned a reference the caller owns. The images keep their own references
            // to their inputs, so the order of release does not matter.
            for (VipsImage* img : {xyz, x, y, bands[0], bands[1], bands[2], sum, noise, rgb, u8, tagged}) {
                g_object_unref(img);
            }
        }
        return out;
    }();
    return all;
}

// Decodes a finished PNG and expects a square of the given side with four bands, three colours and
// alpha. An undecodable PNG fails as well.
void checkSide(benchmark::State& state, const pf::image::Bytes& png, int side) {
    auto back = pf::image::decode(png);
    if (!back || back->width() != side || back->height() != side || back->bands() != 4) {
        state.SkipWithError("wrong avatar");
    }
}

// The profile cache's path for a stored photo: shrink while decoding, circle, PNG.
void BM_AvatarsThroughImageUtil(benchmark::State& state) {
    const auto& all = photos();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& p : all) {
            auto scaled = chat::ChatImageUtil::scaledImageFromData(p.jpeg, {120, 120});
            auto png = pf::image::encodePNG(chat::ChatImageUtil::circleImage(*scaled));
            bytes += png->size();
            benchmark::DoNotOptimize(png);
        }
    }
    // Checks the first photo's avatar after the loop, so the extra decoding is not timed.
    checkSide(state, *pf::image::encodePNG(chat::ChatImageUtil::circleImage(
                         *chat::ChatImageUtil::scaledImageFromData(all[0].jpeg, {120, 120}))),
              all[0].side);
    state.SetItemsProcessed(state.iterations() * kPhotos);
    // Average PNG size per avatar. The thumbnail benchmark reports the same counter, so a speed
    // difference can be read next to the output size.
    state.counters["png_bytes"] = double(bytes) / double(state.iterations() * kPhotos);
}

// The same avatars from a whole decode, then the fit at scale 1.
void BM_AvatarsFullDecode(benchmark::State& state) {
    const auto& all = photos();
    for (auto _ : state) {
        for (const auto& p : all) {
            // Decodes all 1024 x 768 pixels before anything shrinks, which is the cost the
            // shrink-while-decoding path is compared against.
            auto full = pf::image::decode(p.jpeg);
            auto png = pf::image::encodePNG(
                chat::ChatImageUtil::circleImage(chat::ChatImageUtil::scaleImage(*full, {120, 120})));
            benchmark::DoNotOptimize(png);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}

// libvips' own thumbnail call straight to the avatar's square (centre crop),
// the same circular alpha and the same PNG encoding.
void BM_AvatarsVipsThumbnail(benchmark::State& state) {
    const auto& all = photos();
    auto make = [](const Photo& p) {
        VipsImage* thumb = nullptr;
        // The const_cast is there because the C signature takes a non-const pointer; the call only
        // reads the JPEG. With width, height and a centre crop given, the picture fills the square
        // and the excess on its longer side is cut off.
        vips_thumbnail_buffer(const_cast<std::uint8_t*>(p.jpeg.data()), p.jpeg.size(), &thumb, p.side, "height",
                              p.side, "crop", VIPS_INTERESTING_CENTRE, nullptr);
        VipsImage *black = nullptr, *mask = nullptr, *joined = nullptr;
        vips_black(&black, p.side, p.side, nullptr);
        vips_cast_uchar(black, &mask, nullptr);
        double ink = 255;
        // Paints into mask itself instead of returning a new image. The mask starts at 0 and the
        // disc becomes 255, so as alpha the corners are transparent and the circle opaque.
        vips_draw_circle(mask, &ink, 1, p.side / 2, p.side / 2, p.side / 2, "fill", TRUE, nullptr);
        // Appends the mask as the fourth band, which the PNG encoder stores as alpha and checkSide
        // expects.
        vips_bandjoin2(thumb, mask, &joined, nullptr);
        void* buf = nullptr;
        size_t len = 0;
        vips_pngsave_buffer(joined, &buf, &len, nullptr);
        pf::image::Bytes png(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
        g_free(buf);
        for (VipsImage* img : {thumb, black, mask, joined}) g_object_unref(img);
        return png;
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& p : all) {
            auto png = make(p);
            bytes += png.size();
            benchmark::DoNotOptimize(png);
        }
    }
    checkSide(state, make(all[0]), all[0].side);
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.counters["png_bytes"] = double(bytes) / double(state.iterations() * kPhotos);
}

// ---- memory cache of message pictures ------------------------------------------------

std::vector<std::string> cacheKeys() {
    std::vector<std::string> keys;
    // Starting at 100000 gives all 50 keys the same length, so hashing and comparing cost the same
    // for each.
    for (int i = 0; i < 50; ++i) keys.push_back("-Nmessage" + std::to_string(100000 + i));
    return keys;
}

void BM_MemoryCacheHit(benchmark::State& state) {
    chat::ChatImageCache cache;
    auto picture = pf::image::solid(4, 4, 1, 2, 3);
    auto keys = cacheKeys();
    for (const auto& k : keys) cache.addImage(picture, k);
    std::size_t i = 0;
    for (auto _ : state) {
        // Walks the 50 keys in turn and starts again after the last, so the loop does not keep
        // asking for a single entry. The plain map below is walked the same way.
        auto hit = cache.getImage(keys[i++ % keys.size()]);
        benchmark::DoNotOptimize(hit);
    }
}

// A plain hash map lookup of the same keys, for scale.
void BM_RawMapHit(benchmark::State& state) {
    std::unordered_map<std::string, pf::image::Image> map;
    auto picture = pf::image::solid(4, 4, 1, 2, 3);
    auto keys = cacheKeys();
    for (const auto& k : keys) map[k] = picture;
    std::size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i++ % keys.size()]);
        benchmark::DoNotOptimize(it);
    }
}

}  // namespace

// One iteration already makes 1,000 avatars, so two are enough; a fixed count also keeps the
// library from choosing its own.
BENCHMARK(BM_AvatarsThroughImageUtil)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AvatarsFullDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AvatarsVipsThumbnail)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MemoryCacheHit);
BENCHMARK(BM_RawMapHit);
// UseManualTime makes the report use the values given to SetIterationTime, which leaves folder and
// database set-up out of the result.
BENCHMARK(BM_ChatStoreInsert)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteInsert)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SendToDelivered)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
// All 50 iterations send to the same group in the same back end, so later sends meet a
// conversation that already holds the earlier ones.
BENCHMARK(BM_GroupSendFanOut)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

BENCHMARK_MAIN();
