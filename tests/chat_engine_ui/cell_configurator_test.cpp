// The conversation rows of the engine's lists: texts, styles, the archived
// badge and the pictures, on a real table with cell reuse.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/application.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

namespace {

using chat::CellConfigurator;
using chat::ChatConversation;

// Null when the cell has no view with that tag or the view is not a label. The tests rely on this
// for rows that lack the sender labels or the badge.
ui::Label* label(ui::TableViewCell& cell, int tag) { return dynamic_cast<ui::Label*>(cell.viewWithTag(tag)); }

// A one-to-one conversation, whose id is the other member's id. The sender is given apart from it,
// so "me" as sender makes the last message the logged-in member's own.
ChatConversation direct(const std::string& with, std::optional<std::string> fullname, const std::string& sender,
                        int status, bool isNew) {
    ChatConversation c;
    c.conversationId = with;
    c.conversWith = with;
    c.conversWith_fullname = std::move(fullname);
    c.sender = sender;
    c.last_message_text = "see you";
    c.channel_type = chat::kChannelDirect;
    c.status = status;
    c.is_new = isNew;
    return c;
}

// A group whose sender has both an id and an optional full name, so a case can leave the name
// blank and see what the row falls back to.
ChatConversation group(int status, bool isNew, std::optional<std::string> senderFullname = "Bob Builder",
                       const std::string& sender = "bob") {
    ChatConversation c;
    c.conversationId = "g1";
    c.recipient = "g1";
    c.recipientFullname = "Team";
    c.sender = sender;
    c.senderFullname = std::move(senderFullname);
    c.last_message_text = "hello all";
    c.channel_type = chat::kChannelGroup;
    c.status = status;
    c.is_new = isNew;
    return c;
}

// A fetch that answers as the test says.
class ScriptedCache : public chat::ChatMemoryAvatarCache {
public:
    // Notes the address and keeps the answer back until the test calls it; requests[i] and
    // pending[i] belong to the same fetch. The other cache methods are inherited, so storing and
    // looking up pictures work as in the real class.
    void getImage(const std::string& url, int, bool, Completion completion) override {
        requests.push_back(url);
        pending.push_back([url, completion](chat::ChatAvatarAnswer answer) { completion(url, answer); });
    }
    std::vector<std::string> requests;
    std::vector<std::function<void(chat::ChatAvatarAnswer)>> pending;
};

// Builds a configurator for section 1 of a real table, with "me" as the logged-in member. Tests
// either call the configurator directly for a single cell or use showList, where the table asks
// for its rows through Source.
class CellConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        // Fixed texts make the expected strings independent of the language the tests run in.
        chat::ChatLocal::setTableOverride({{"You", "You"},
                                           {"ArchivedBadgeLabel", "Archived"},
                                           {"FewSecondsAgoLKey", "a few seconds ago"},
                                           {"MinutesAgoLKey", "minutes ago"}});
        table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 600));
        chat::registerConversationCells(*table);
        info.profileImageBaseURL = "https://files.example/b/%@/o";
        info.storageBucket = "bucket";
        // The configurator reads the fixture's own list, so a test that changes it is seen at
        // once, even without a reload. The explicit return type matters: without it the lambda
        // would return a copy.
        configurator = std::make_shared<CellConfigurator>(
            table, cache, [this]() -> const std::vector<ChatConversation>& { return list; }, 1, "me", info);
    }
    // The text override is shared beyond this fixture, so it is taken back for the next test.
    // Draining runs queued work while the table and configurator are still alive.
    void TearDown() override {
        chat::ChatLocal::setTableOverride(nullptr);
        pf::MainRunLoop::drain();
    }

    // The table shows list in section 1, 70 points a row.
    void showList() {
        source.t = this;
        table->setDataSource(&source);
        // The table is 600 points high, so the two rows the tests use take 140 and are both on
        // screen.
        table->setRowHeight(70);
        table->reloadData();
    }
    // Looks the cell up again on each call, so after a reload it gives the cell now at that index.
    // The row must be on screen, as the result is dereferenced unchecked.
    ui::TableViewCell& row(int index) { return *table->cellForRowAtIndexPath(ui::IndexPath::forRow(index, 1)); }

public:  // the table's data source below reads them
    std::shared_ptr<ScriptedCache> cache = std::make_shared<ScriptedCache>();
    std::shared_ptr<ui::TableView> table;
    std::shared_ptr<CellConfigurator> configurator;
    std::vector<ChatConversation> list;
    chat::ChatInfo info;
    // Section 0 is empty and the conversations sit in section 1, matching the section the
    // configurator was given. An index path for section 0 would name no row.
    struct Source : ui::TableViewDataSource {
        CellConfiguratorTest* t = nullptr;
        int numberOfRowsInSection(ui::TableView&, int section) override { return section == 1 ? int(t->list.size()) : 0; }
        int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
        std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath ip) override {
            return t->configurator->configureConversationCell(t->list[std::size_t(ip.row)], ip);
        }
    } source;
};

TEST_F(CellConfiguratorTest, RowsShowTextsAndUnreadStylesByKindStatusAndFlag) {
    // The cases pin down two rules. Bold needs is_new, and a one-to-one row also needs more than
    // status 1: direct with status 2 is bold, direct with status 1 is not, yet a group with status
    // 1 is. A group's status also decides the layout: 0 replaces the text with the creation error,
    // 1 shows "hello all" in label 3, and 2 hides label 3 and splits sender and text between
    // labels 20 and 22.
    struct Case {
        const char* what;
        ChatConversation conversation;
        const char* name;
        const char* message;  // label 3, "" when hidden
        const char* sender;   // label 20, "" when hidden or absent
        const char* senderMessage;
        bool bold;
    } cases[] = {
        {"unread delivered one-to-one", direct("bob", "Bob Builder", "bob", 2, true), "Bob Builder", "see you", "", "",
         true},
        {"no full name shows the id", direct("bob", std::nullopt, "bob", 2, false), "bob", "see you", "", "", false},
        {"unread but not delivered stays regular", direct("bob", "Bob", "bob", 1, true), "Bob", "see you", "", "",
         false},
        {"own last message", direct("bob", "Bob", "me", 2, false), "Bob", "You: see you", "", "", false},
        {"group creation failed", group(0, false), "Team", "Errore nella creazione del gruppo. Tocca per riprovare", "",
         "", false},
        {"unread group, status 1, is bold", group(1, true), "Team", "hello all", "", "", true},
        {"group with sender", group(2, true), "Team", "", "Bob Builder:", "hello all", true},
        {"blank sender name shows the id", group(2, false, "   "), "Team", "", "bob:", "hello all", false},
        // The own message names its sender once: "You: hello all", not "Me Myself: You: hello all".
        {"own group message", group(2, false, "Me Myself", "me"), "Team", "", "You:", "hello all", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called directly, with the table's own list left empty: the conversation passed in is
        // what fills the cell.
        auto cell = configurator->configureConversationCell(c.conversation, ui::IndexPath::forRow(0, 1));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->reuseIdentifier(), c.conversation.isDirect() ? "conversationDMCell" : "conversationGroupCell");
        EXPECT_EQ(label(*cell, 2)->text(), c.name);
        // Label 3 is expected in both kinds of cell and is used unchecked, while labels 20 and 22
        // may be absent and are tested for null first.
        auto* message = label(*cell, 3);
        EXPECT_EQ(message->isHidden() ? "" : message->text(), c.message);
        auto* sender = label(*cell, 20);
        auto* senderMessage = label(*cell, 22);
        EXPECT_EQ(sender && !sender->isHidden() ? sender->text() : "", c.sender);
        EXPECT_EQ(senderMessage && !senderMessage->isHidden() ? senderMessage->text() : "", c.senderMessage);
        EXPECT_EQ(label(*cell, 2)->font().bold, c.bold);
        EXPECT_EQ(message->font().bold, c.bold);
        // The preview's colour goes together with its weight: black when bold, light gray
        // otherwise.
        EXPECT_EQ(message->textColor(), c.bold ? ui::Color::blackColor() : ui::Color::lightGrayColor());
        if (senderMessage) { EXPECT_EQ(senderMessage->font().bold, c.bold); }
    }
}

TEST_F(CellConfiguratorTest, ArchivedBadgeAndRestylingWithoutReload) {
    auto archived = direct("bob", "Bob", "bob", 2, true);
    archived.archived = true;
    auto cell = configurator->configureConversationCell(archived, ui::IndexPath::forRow(0, 1));
    auto* badge = label(*cell, 80);
    ASSERT_TRUE(badge);
    EXPECT_FALSE(badge->isHidden());
    EXPECT_EQ(badge->text(), "Archived");
    EXPECT_EQ(badge->cornerRadius(), 5);
    EXPECT_EQ(badge->borderWidth(), 0.5);
    // Hides the badge on the existing cell, with no second pass through the configurator.
    CellConfigurator::archiveLabel(*cell, false);
    EXPECT_TRUE(badge->isHidden());

    // Restyling follows is_new alone, whatever the status.
    auto read = archived;
    read.is_new = false;
    CellConfigurator::changeReadStatus(read, *cell);
    EXPECT_FALSE(label(*cell, 2)->font().bold);
    read.is_new = true;
    // With status 1 a full configuration would leave this one-to-one row regular, as the case
    // table above shows; changeReadStatus still makes it bold.
    read.status = 1;
    CellConfigurator::changeReadStatus(read, *cell);
    EXPECT_TRUE(label(*cell, 2)->font().bold);

    // A row built without a badge is configured without one.
    chat::ChatConversationCell plain(false, "conversationDMCell", false);
    CellConfigurator::archiveLabel(plain, true);
    EXPECT_FALSE(plain.viewWithTag(80));
}

TEST_F(CellConfiguratorTest, PicturesFailedFetchesAndReusedRows) {
    list = {direct("bob", "Bob", "bob", 2, false), direct("carol", "Carol", "carol", 2, false)};
    showList();
    // One fetch for each row on screen, asked in row order, so index 0 is Bob's and index 1
    // Carol's.
    ASSERT_EQ(cache->requests.size(), 2u);
    std::string bobURL = cache->requests[0], carolURL = cache->requests[1];
    // The slashes inside the picture's path arrive encoded as %2F, which keeps the path a single
    // segment of the address.
    EXPECT_NE(bobURL.find("profiles%2Fbob%2Fthumb_photo.jpg"), std::string::npos);
    auto picture = [&](int index) { return dynamic_cast<ui::ImageView*>(row(index).viewWithTag(1)); };
    // The default picture shows while the fetch runs.
    EXPECT_EQ(picture(0)->image(), CellConfigurator::avatarTypeDirect(true));

    // "Already being fetched" stores nothing; a failed fetch stores the placeholder under the sized key.
    cache->pending[0](chat::ChatAvatarAnswer{std::nullopt, true});
    // That something does not happen cannot be waited for, so the loop runs for a fixed 20 ms to
    // let the answer take effect.
    pf::MainRunLoop::runFor(pf::Millis(20));
    EXPECT_FALSE(cache->getCachedImage(chat::ChatAvatarCache::urlAsKey(bobURL), 120, true));
    // An answer with neither a picture nor the "already being fetched" flag is a failed fetch.
    cache->pending[1](chat::ChatAvatarAnswer{});
    pf::MainRunLoop::runFor(pf::Millis(20));
    auto carolKey = chat::ChatAvatarCache::urlAsKey(carolURL);
    // The stored placeholder is what spares Carol a second fetch at the reload below.
    ASSERT_TRUE(cache->getCachedImage(carolKey, 120, true));
    EXPECT_EQ(cache->getCachedImage(carolKey, 120, true)->size(), (ui::Size{120, 120}));

    // Row 0 now shows Carol: Bob's late picture is not put there; Carol's cached placeholder is.
    std::swap(list[0], list[1]);
    table->reloadData();
    ASSERT_EQ(cache->requests.size(), 3u);  // only Bob asked again; Carol came from the cache
    auto red = ui::Image::filled(ui::Size{120, 120}, ui::Color::redColor());
    // pending[2] is the fetch Bob's row made after the swap, when it was row 1, so the red picture
    // belongs there.
    cache->pending[2](chat::ChatAvatarAnswer{red, false});
    pf::MainRunLoop::runFor(pf::Millis(20));
    EXPECT_NE(picture(0)->image(), red);
    EXPECT_EQ(picture(1)->image(), red);
    // The list changed under the rows without a reload: the answer finds a row asking for another address.
    std::swap(list[0], list[1]);
    auto blue = ui::Image::filled(ui::Size{120, 120}, ui::Color::blueColor());
    // The same completion is called a second time. By the list Bob is in row 0, but the cell there
    // asked for Carol's address, so blue is dropped and row 1 keeps its red.
    cache->pending[2](chat::ChatAvatarAnswer{blue, false});
    pf::MainRunLoop::runFor(pf::Millis(20));
    EXPECT_NE(picture(0)->image(), blue);
    EXPECT_EQ(picture(1)->image(), red);

    // A reused row clears its picture before it is filled again.
    chat::ChatConversationCell cell(false, "conversationDMCell");
    dynamic_cast<ui::ImageView*>(cell.viewWithTag(1))->setImage(red);
    cell.requestedImageURL = bobURL;
    cell.prepareForReuse();
    EXPECT_FALSE(dynamic_cast<ui::ImageView*>(cell.viewWithTag(1))->image());
    // With the address cleared too, a late answer for Bob no longer matches this cell.
    EXPECT_TRUE(cell.requestedImageURL.empty());
}

// "A few seconds ago" is true only for a minute: the rows on screen redraw their times by themselves,
// and a profile's new picture goes into the rows that show it.
TEST_F(CellConfiguratorTest, RowsOnScreenRedrawTheirTimesAndTakeANewPicture) {
    double start = pf::now().secondsSince1970();
    double clock = start;
    // Time stands still until the test moves clock. The source holds a reference to that local, so
    // it has to be replaced before the test ends.
    pf::setNowSource([&] { return pf::Date::fromSeconds(clock); });
    list = {direct("bob", "Bob", "bob", 2, false), direct("carol", "Carol", "carol", 2, false)};
    list[0].date = list[1].date = start - 10;
    // Set before the rows are shown, so the redraw comes within the wait and not at the normal
    // pace.
    configurator->timeRefreshInterval = pf::Millis(20);
    showList();
    auto time = [&](int index) { return label(row(index), chat::kCellTimeTag)->text(); };
    EXPECT_EQ(time(0), "a few seconds ago");
    // The messages were 10 seconds old at the start, so they are now 430 seconds old: seven whole
    // minutes and 10 seconds over.
    clock = start + 7 * 60;
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return time(0) == "7 minutes ago" && time(1) == time(0); }))
        << time(0);
    pf::setNowSource({});

    // Bob's picture is new: his row takes it from the cache, Carol's asks for nothing.
    auto red = ui::Image::filled(ui::Size{120, 120}, ui::Color::redColor());
    std::string bobURL = cache->requests.at(0);
    // Stored under the key a row looks up, the address key combined with size 120, so the picture
    // can be found without a fetch.
    cache->addImageToMemoryCache(red, chat::ChatAvatarCache::sizedKey(chat::ChatAvatarCache::urlAsKey(bobURL), 120));
    // Neither fetch has been answered in this test, so the red picture can reach Bob's row only
    // through the cache. The count taken here must be the same at the end, which shows that the
    // notification made no row ask again.
    std::size_t asked = cache->requests.size();
    pf::NotificationCenter::defaultCenter().post(chat::ChatDiskImageCache::kProfilePictureChanged, nullptr,
                                                 {{"profileId", "bob"}});
    EXPECT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return dynamic_cast<ui::ImageView*>(row(0).viewWithTag(1))->image() == red; }));
    EXPECT_EQ(cache->requests.size(), asked);
}

// The addresses end in the same picture path but differ in host, in encoded or plain slashes, in
// the query, or in being no address at all. If any two shared a key, one member's picture could be
// shown for another's address.
TEST(ChatAvatarCacheTest, KeysTellApartAddressesThatShareAPath) {
    const std::vector<std::string> addresses = {
        "https://h.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media",
        "https://other.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media",
        "https://h.example/files/o/profiles/u1/photo.jpg?alt=media",
        "https://h.example/files/o/profiles%2Fu1%2Fphoto.jpg",
        "not an address /files/o/profiles%2Fu1%2Fphoto.jpg",
        "another text /files/o/profiles%2Fu1%2Fphoto.jpg",
    };
    // A set drops duplicates, so a single clash would leave fewer than six keys.
    std::set<std::string> keys;
    for (const auto& a : addresses) keys.insert(chat::ChatAvatarCache::urlAsKey(a));
    EXPECT_EQ(keys.size(), addresses.size());
    // The memory and disk caches must name an address alike; the disk version returns an optional,
    // hence the dereference.
    EXPECT_EQ(chat::ChatAvatarCache::urlAsKey(addresses[0]), *chat::ChatDiskImageCache::urlAsKey(addresses[0]));
}

}  // namespace
