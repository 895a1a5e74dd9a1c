/*
 * Builds the post feeds: a shared base draws each post as one table section, and the news, sponsor
 * and section screens supply the header and the source of posts. reloadData takes a reader from
 * the subclass's postsReader, runs it on a worker, sorts the result newest first and passes it to
 * showPosts, which stores it in toShow_. The table methods look posts up there by section index.
 * An event about one post takes a shorter way: takeStoredPost reads that post again and swaps its
 * entry.
 */
#include "content_ui/MyPostFeeds.h"

#include <algorithm>

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MySystem.h"
#include "screen_parts/MyUtils.h"
#include "content_ui/MyPostDetailsViewController.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostPreviewCells.h"
#include "content_ui/MySectionsViewController.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "sync/MyHV_NetworkManager.h"

using content_ui::FeedKind;
using content_ui::PostRow;
using MyHV_Json::text;

MyPostFeedViewController::MyPostFeedViewController(FeedKind kind) : kind_(kind) {}

// The table is shared and may outlive the feed, so its pointers back to this object are cleared.
// It is null when loadView never ran.
MyPostFeedViewController::~MyPostFeedViewController() {
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
}

void MyPostFeedViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    setView(screen_);
}

void MyPostFeedViewController::viewDidLoad() {
    // Called here and not from the constructor: the header exists only after loadView, a base
    // constructor would not reach the subclass's override, and the section feed's factories set
    // their flags after construction.
    setUpHeader();
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    registerPostCells(*tableView_);
    serveTable(*tableView_, *this);
    refreshControl_ = std::make_shared<ui::RefreshControl>();
    // A pull runs the same read as an appearance; showPosts stops the indicator when the answer
    // comes.
    refreshControl_->addTarget(ui::ValueChanged, [this](ui::Control&) { reloadData(); });
    tableView_->setRefreshControl(refreshControl_);
    reloadData();
    if ((countersCenter_ = MyPendrake::notificationCenter())) {
        ui::WeakSelf weak(*this);
        // A shown post's counters take its footer; its title, text, media or details (an edit, here or
        // elsewhere) the whole table.
        using Changed = void (MyPostFeedViewController::*)(const std::string&);
        // Pairs each event with its handler: counters go to postCountersChanged, the three content
        // events to postContentChanged. A further event needs just another pair, as the loop gives
        // each its own scoped listener.
        for (auto [event, changed] :
             {std::pair<const char*, Changed>{MyHV_Events::MyHV_EVENT_POST_UPDATED_COUNTERS,
                                              &MyPostFeedViewController::postCountersChanged},
              {MyHV_Events::MyHV_EVENT_POST_UPDATED_MAIN, &MyPostFeedViewController::postContentChanged},
              {MyHV_Events::MyHV_EVENT_POST_UPDATED_MAIN_MEDIA, &MyPostFeedViewController::postContentChanged},
              {MyHV_Events::MyHV_EVENT_POST_UPDATED_DETAILS, &MyPostFeedViewController::postContentChanged}}) {
            auto token = countersCenter_->addObserver(
                event, nullptr, nullptr, [weak, changed = changed](const pf::Notification& n) {
                    const char* key = MyHV_Events::MyHV_EVENT_USERINFO_POST_ID;
                    // The id must be a string, because get would throw on another type. It is
                    // copied out before the hop to the main thread, as the notification is only a
                    // reference for the length of this call.
                    if (!n.userInfo.is_object() || !n.userInfo.contains(key) || !n.userInfo.at(key).is_string()) return;
                    weak.onMain([postId = n.userInfo.at(key).get<std::string>(), changed](auto& self) {
                        (self.*changed)(postId);
                    });
                });
            postListeners_.emplace_back(*countersCenter_, token);
        }
        // The member's flags can land after the counters that come of them (a like from another device, or
        // one the back end took though this device was told it failed): the heart follows the store too.
        // Showing the feed records the preview of each post in view, one flag write each: their events take
        // the rows in view once.
        auto flags = countersCenter_->addObserver(
            MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS, nullptr, nullptr,
            [weak, merged = ui::MergedOnMain()](const pf::Notification&) {
                merged.ask(weak, [](MyPostFeedViewController& self) { self.ownFlagsChanged(); });
            });
        flagsListener_ = pf::ScopedObserver(*countersCenter_, flags);
    }
}

void MyPostFeedViewController::ownFlagsChanged() {
    // Rows out of view need no reload, since cellForRowAtIndexPath fills them when they scroll in.
    auto rows = tableView_->indexPathsForVisibleRows();
    if (!rows.empty()) tableView_->reloadRowsAtIndexPaths(rows);
}

// Gives the index of the first shown post with this id, or nothing when the feed does not show it.
// Null entries and posts without details cannot match.
std::optional<std::size_t> MyPostFeedViewController::sectionOf(const std::string& postId) const {
    for (std::size_t section = 0; section < toShow_.size(); ++section) {
        const auto& shown = toShow_[section];
        if (shown && shown->details() && text(shown->details()->postId()) == postId) return section;
    }
    return std::nullopt;
}

void MyPostFeedViewController::takeStoredPost(const std::string& postId, bool contentChanged) {
    auto posts = content_ui::postsManager();
    // An event about a post this feed does not show costs no read.
    if (!posts || !sectionOf(postId)) return;
    // The key carries the kind of change and the post, so a counters read and a content read of
    // one post are asked under different names.
    reads_.ask<MyPostFeedViewController, std::shared_ptr<MyHV_Post>>(
        *this, (contentChanged ? "content " : "counters ") + postId,
        [posts, postId] { return posts->getStoredPost(postId); },
        [postId, contentChanged](MyPostFeedViewController& self, std::shared_ptr<MyHV_Post> stored) {
            // Looked up again, because the list may have changed during the read: a post at
            // section 3 when asked is at 4 once a newer one has come in front. If it has left the
            // feed, the answer is dropped.
            const auto section = self.sectionOf(postId);
            if (!stored || !section) return;
            self.toShow_[*section] = std::move(stored);
            // A picture or a text may come or go: the table is laid out again. Only the footer shows counters.
            auto& table = *self.tableView_;
            // The footer is the last row: a post with five rows has it at index 4. Reloading that
            // row alone requires the table to count five rows as well; if the counts differ, or
            // the content changed, the whole table reloads.
            const int footer = int(content_ui::postRowsInFeed(*self.toShow_[*section]).size()) - 1;
            if (!contentChanged && footer >= 0 && table.numberOfRowsInSection(int(*section)) == footer + 1)
                table.reloadRowsAtIndexPaths({ui::IndexPath::forRow(footer, int(*section))});
            else
                table.reloadData();
        });
}

void MyPostFeedViewController::postContentChanged(const std::string& postId) {
    takeStoredPost(postId, true);
}

void MyPostFeedViewController::postCountersChanged(const std::string& postId) {
    takeStoredPost(postId, false);
}

void MyPostFeedViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->setUserInteractionEnabled(true);
    reloadData();
}

std::optional<MyPostFeedViewController::Posts> MyPostFeedViewController::postsOfSections(
    MyHV_Posts_Manager& posts, const std::vector<std::shared_ptr<MyHV_Section>>& sections) {
    // No sections gives nothing, which showPosts takes as "keep the current list". Sections that
    // hold no posts give an empty list, which clears the feed and brings up the empty note.
    if (sections.empty()) return std::nullopt;
    Posts all;
    for (const auto& section : sections) {
        // A null section or one without details is skipped and does not end the read.
        if (!section || !section->details()) continue;
        auto some = posts.getPostsOfSection(text(section->details()->sectionId()));
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// postsReader is called on the caller's thread, as the capture is evaluated; the function it
// returns runs on the worker. A reader must therefore carry what it needs and not reach back into
// the screen.
void MyPostFeedViewController::reloadData() {
    reads_.ask<MyPostFeedViewController, std::optional<Posts>>(
        *this, "list",
        [read = postsReader()]() -> std::optional<Posts> {
            auto posts = read();
            if (!posts) return posts;
            auto created = [](const std::shared_ptr<MyHV_Post>& post) {
                // A null post or one without details counts as time 0 and sinks below posts with a
                // positive time. Creation times 100, 300, 200 come out as 300, 200, 100; the
                // stable sort leaves equal times in the order they were read.
                return post && post->details() ? MyHV_Json::int64(post->details()->timestamp_creation()) : 0;
            };
            std::stable_sort(posts->begin(), posts->end(),
                             [&](const auto& a, const auto& b) { return created(a) > created(b); });
            return posts;
        },
        [](MyPostFeedViewController& self, std::optional<Posts> posts) { self.showPosts(std::move(posts)); });
}

// Nothing means the posts could not be read, and the list already on screen stays. An empty list
// is a real answer: it replaces the old one and shows the note.
void MyPostFeedViewController::showPosts(std::optional<Posts> posts) {
    if (posts) {
        toShow_ = std::move(*posts);
        tableView_->reloadData();
        screen_->setEmptyNote(toShow_.empty() ? ui::Localized(emptyNoteKey()) : "");
    }
    // Also when nothing could be read: a pull never leaves the indicator spinning.
    if (refreshControl_ && refreshControl_->isRefreshing()) refreshControl_->endRefreshing();
}

int MyPostFeedViewController::numberOfRowsInSection(ui::TableView&, int section) {
    // A null entry gets no rows, which is why the height and cell methods can dereference the post
    // without testing it.
    if (section < 0 || std::size_t(section) >= toShow_.size() || !toShow_[section]) return 0;
    const auto& post = toShow_[section];
    // Counting rows has a side effect in feeds that observe their posts: each count calls
    // synchPost for that post, so the same post may be asked for many times.
    if (observesShownPosts() && post->details()) {
        if (auto posts = content_ui::postsManager()) posts->synchPost(text(post->details()->postId()));
    }
    return int(content_ui::postRowsInFeed(*post).size());
}

double MyPostFeedViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    // Falls back to 44 when the list no longer covers the index. The cast to an unsigned type also
    // turns a negative index into a huge one, which this test catches.
    if (std::size_t(indexPath.section) >= toShow_.size()) return 44;
    auto rows = content_ui::postRowsInFeed(*toShow_[indexPath.section]);
    if (std::size_t(indexPath.row) >= rows.size()) return 44;
    return content_ui::feedRowHeight(rows[indexPath.row], kind_);
}

std::shared_ptr<ui::TableViewCell> MyPostFeedViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    const auto& post = toShow_.at(indexPath.section);
    auto rows = content_ui::postRowsInFeed(*post);
    PostRow row = rows.at(indexPath.row);
    // Indexed by the numeric value of PostRow, so the order here must follow the enumerators:
    // Profile, Title, Message, Media, Footer. A new kind of row needs its entry at the matching
    // place.
    const char* identifiers[] = {MyPostPreviewProfileTableViewCell::kReuseIdentifier,
                                 MyPostPreviewTitleTableViewCell::kReuseIdentifier,
                                 MyPostPreviewTextTableViewCell::kReuseIdentifier,
                                 MyPostPreviewMediaTableViewCell::kReuseIdentifier,
                                 MyPostPreviewFooterTableViewCell::kReuseIdentifier};
    auto cell = tableView.dequeueReusableCell(identifiers[int(row)], indexPath);
    MyUtils::resetCell(*cell);
    // The cases below use main, its medias and the details unchecked, so postRowsInFeed must list
    // a title, message or media row only for a post that has the parts it draws.
    const auto& main = post->main();
    switch (row) {
        case PostRow::Profile:
            if (auto* c = dynamic_cast<MyPostPreviewProfileTableViewCell*>(cell.get())) c->setPost(post, this);
            break;
        case PostRow::Title:
            if (auto* c = dynamic_cast<MyPostPreviewTitleTableViewCell*>(cell.get())) c->setTitle(text(main->title()));
            break;
        case PostRow::Message:
            if (auto* c = dynamic_cast<MyPostPreviewTextTableViewCell*>(cell.get()))
                c->setMessage(content_ui::previewText(text(main->message())));
            break;
        case PostRow::Media:
            // A feed shows just the first media of a post; the details screen lists them all.
            if (auto* c = dynamic_cast<MyPostPreviewMediaTableViewCell*>(cell.get()))
                c->setMedia(main->medias()->elements().front(), text(post->details()->postId()), true);
            break;
        case PostRow::Footer:
            if (auto* c = dynamic_cast<MyPostPreviewFooterTableViewCell*>(cell.get())) c->setPost(post);
            break;
    }
    return cell;
}

void MyPostFeedViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (std::size_t(indexPath.section) >= toShow_.size()) return;
    const auto& post = toShow_[indexPath.section];
    if (!post || !post->details()) return;
    // Only the id is handed on: the details screen reads the post itself, so it does not depend on
    // this entry of toShow_ staying in place.
    std::string postId = text(post->details()->postId());
    if (kind_ == FeedKind::Section) {
        if (auto posts = content_ui::postsManager()) posts->synchPost(postId);
    }
    auto details = std::make_shared<MyPostDetailsViewController>(postId);
    // The sponsor feed pushes onto its own navigation controller, and does nothing without one;
    // the other kinds go through pushScreen. onClick_AddPost makes the same choice.
    if (kind_ == FeedKind::Sponsor) {
        if (auto* nav = navigationController()) nav->pushViewController(details, true);
    } else {
        pushScreen(*this, details);
    }
}

void MyPostFeedViewController::onClick_AddPost() {
    auto editor = MyPostModifierViewController::initToCreate();
    if (kind_ == FeedKind::Sponsor) {
        if (auto* nav = navigationController()) nav->pushViewController(editor, true);
    } else {
        pushScreen(*this, editor);
    }
}

void MyPostFeedViewController::onClick_Back() {
    popScreen(*this);
}

// MARK: - News

MyNewsViewController::MyNewsViewController() : MyPostFeedViewController(FeedKind::News) {
    setTitle(ui::LocalizedWithDefault("strloc_tabbar_news", ""));
}

void MyNewsViewController::setUpHeader() {
    header().setLeftAction(weakAction(*this, &MyNewsViewController::onClick_LateralMenu));
    header().leftButton().setTitle("\u2630");
    header().leftButton().setAccessibilityIdentifier("buttonLeft");
    header().leftButton().setAccessibilityLabel("Menu");
    badgeLateralMenu_ = makeLateralMenuBadge();
    header().addSubview(badgeLateralMenu_);
    pageTitle().setText(ui::LocalizedWithDefault("strloc_tabbar_news", "News"));
    header().setRightAction("+", weakAction<MyPostFeedViewController>(*this, &MyPostFeedViewController::onClick_AddPost));
    header().rightButton().setAccessibilityIdentifier("buttonAddNews");
    header().rightButton().setAccessibilityLabel(ui::Localized("strlocPostCreator_Creator_Title"));
    // Has to come after the badge is made, because refreshLateralMenu dereferences
    // badgeLateralMenu_.
    refreshLateralMenu();
}

void MyNewsViewController::viewWillAppear(bool animated) {
    // The observers are in place before the base class starts its read, so a post added while that
    // read runs causes another one.
    addObservers();
    refreshLateralMenu();
    MyPostFeedViewController::viewWillAppear(animated);
}

void MyNewsViewController::viewWillDisappear(bool) {
    // While hidden, the feed no longer reloads for added posts; the reload on its next appearance
    // catches up.
    removeObservers();
}

MyPostFeedViewController::PostsRead MyNewsViewController::postsReader() const {
    auto sections = content_ui::sectionsManager();
    auto posts = content_ui::postsManager();
    // Without a manager the reader answers nothing: the list on screen stays, and a running pull
    // indicator is still stopped.
    if (!sections || !posts) return [] { return std::optional<Posts>{}; };
    return [sections, posts] { return postsOfSections(*posts, sections->getAllSectionsForNewsPage()); };
}

void MyNewsViewController::refreshLateralMenu() {
    refreshLateralMenuButton(header().leftButton(), *badgeLateralMenu_);
}

void MyNewsViewController::onClick_LateralMenu() {
    if (auto navigation = screenNavigation()) navigation->openLateralMenu();
}

void MyNewsViewController::addObservers() {
    // The old listeners go before notifications_ is replaced, so they detach while their own
    // center is still held. It also keeps a repeated appearance from reloading twice per event.
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    lateralMenuListener_.emplace(content_ui::observeOnMain(center, MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, *this,
                                                           &MyNewsViewController::refreshLateralMenu));
    refreshNews_.emplace(content_ui::observeOnMain<MyPostFeedViewController>(center, MyHV_Events::MyHV_EVENT_POST_ADDED,
                                                                             *this, &MyPostFeedViewController::reloadData));
}

void MyNewsViewController::removeObservers() {
    lateralMenuListener_.reset();
    refreshNews_.reset();
}

// MARK: - Sponsor feed

void MySponsorNewsViewController::setUpHeader() {
    pageTitle().setText(content_ui::sponsorNewsTitle(MyHV_NetworkManager::kRootNode));
    header().setLeftAction(weakAction<MyPostFeedViewController>(*this, &MyPostFeedViewController::onClick_Back));
    header().setRightAction("+", weakAction<MyPostFeedViewController>(*this, &MyPostFeedViewController::onClick_AddPost));
    header().rightButton().setAccessibilityIdentifier("buttonAddNews");
}

// Differs from the news reader in taking the sponsor sections alone. If there are none,
// postsOfSections answers nothing and the current list stays.
MyPostFeedViewController::PostsRead MySponsorNewsViewController::postsReader() const {
    auto sections = content_ui::sectionsManager();
    auto posts = content_ui::postsManager();
    if (!sections || !posts) return [] { return std::optional<Posts>{}; };
    return [sections, posts] { return postsOfSections(*posts, sections->getAllSectionsTypeSponsor()); };
}

// MARK: - Section feed

MyPostSectionViewController::MyPostSectionViewController(std::shared_ptr<MyHV_Section> section)
    : MyPostFeedViewController(FeedKind::Section), section_(std::move(section)) {}

// The three factories pass a null section and set one flag instead. It must be set before the view
// loads, because the header, the empty note and the reader all choose by it.
std::shared_ptr<MyPostSectionViewController> MyPostSectionViewController::initWithMyPost() {
    auto screen = std::make_shared<MyPostSectionViewController>(nullptr);
    screen->withMyPost_ = true;
    return screen;
}

std::shared_ptr<MyPostSectionViewController> MyPostSectionViewController::initWithMyFavoritePost() {
    auto screen = std::make_shared<MyPostSectionViewController>(nullptr);
    screen->withFavorite_ = true;
    return screen;
}

std::shared_ptr<MyPostSectionViewController> MyPostSectionViewController::initWithAdminPost() {
    auto screen = std::make_shared<MyPostSectionViewController>(nullptr);
    screen->withAdminPosts_ = true;
    return screen;
}

void MyPostSectionViewController::setUpHeader() {
    header().setLeftAction(weakAction<MyPostFeedViewController>(*this, &MyPostFeedViewController::onClick_Back));
    header().setRightAction("+", weakAction<MyPostFeedViewController>(*this, &MyPostFeedViewController::onClick_AddPost));
    buttonRight().setAccessibilityIdentifier("buttonRight");
    buttonRight().setAccessibilityLabel(ui::Localized("strlocPostCreator_Creator_Title"));
    std::string title;
    // Each factory sets a single flag, so the order of these tests does not matter for its
    // screens. With no flag and no section details the title stays empty.
    if (withMyPost_) {
        title = ui::Localized("strlocSection_MyPost");
    } else if (withFavorite_) {
        title = ui::Localized("strlocSection_MyFavorite");
    } else if (withAdminPosts_) {
        title = ui::Localized("strlocAdmin_News");
        // The add action was set above for each variant, so the admin feed hides its button.
        buttonRight().setHidden(true);
    } else if (section_ && section_->details()) {
        title = section_->details()->getTitleWithSpecialization();
    }
    pageTitle().setText(title);
}

// The admin feed has no section and no case of its own here, so it ends up with the base class's
// note.
std::string MyPostSectionViewController::emptyNoteKey() const {
    if (withFavorite_) return "strlocFeed_Empty_Favorites";
    if (withMyPost_) return "strlocFeed_Empty_MyPosts";
    return section_ ? "strlocFeed_Empty_Section" : MyPostFeedViewController::emptyNoteKey();
}

MyPostFeedViewController::PostsRead MyPostSectionViewController::postsReader() const {
    auto posts = content_ui::postsManager();
    auto sections = content_ui::sectionsManager();
    // Only the posts manager is needed by each variant. The sections manager is tested in the
    // admin branch, so its absence does not stop the favourites, the member's own posts or a
    // single section.
    if (!posts) return [] { return std::optional<Posts>{}; };
    if (withFavorite_) return [posts] { return std::optional<Posts>(posts->getAllPostsFavorite()); };
    if (withMyPost_) return [posts] { return std::optional<Posts>(posts->getAllMyPosts()); };
    if (withAdminPosts_) {
        if (!sections) return [] { return std::optional<Posts>{}; };
        return [posts, sections] { return postsOfSections(*posts, sections->getAllSectionsTypeAdmin()); };
    }
    // An empty list and not nothing: with no section to read, the feed is cleared and shows its
    // empty note, whereas a missing manager leaves it as it was.
    if (!section_ || !section_->details()) return [] { return std::optional<Posts>(Posts{}); };
    // The id is taken out as text here, on the caller's thread, so the worker does not touch
    // section_.
    return [posts, sectionId = text(section_->details()->sectionId())] {
        return std::optional<Posts>(posts->getPostsOfSection(sectionId));
    };
}
