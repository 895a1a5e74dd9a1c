#pragma once
// The post feeds, newest first, one table section per post: the news feed (tab root, follows new posts while
// visible), the sponsor feed, and the section feed in its four modes (one section, own posts, favourites,
// administrator posts). A tapped row opens the post details; the add button opens the post editor. Every
// appearance and every pull-to-refresh rebuilds the list from the store; new counters of a post on the list
// (a like counted) show as they arrive. Main thread only; the store is read off it (see StoreReads), so what
// a change asks shows once its read answers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "content_ui/MyPostsCommon.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_view.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_Post;
class MyHV_Posts_Manager;
class MyHV_Section;

class MyPostFeedViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
public:
    using Posts = std::vector<std::shared_ptr<MyHV_Post>>;
    explicit MyPostFeedViewController(content_ui::FeedKind kind);
    ~MyPostFeedViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // Reads the list again; it shows once read.
    void reloadData();
    // Takes the post's counters from the store into its row.
    void postCountersChanged(const std::string& postId);
    // Takes the member's own flags (like, opened) from the store into the rows in view.
    void ownFlagsChanged();
    // A shown post's title, text, media or details changed in the store (an edit, here or elsewhere).
    void postContentChanged(const std::string& postId);
    // A read of the list or of a shown post has not answered yet.
    bool isReading() const { return reads_.waiting(); }
    void onClick_AddPost();
    void onClick_Back();

    ui::TableView& tableView() { return *tableView_; }
    ui::Label& pageTitle() { return screen_->header().pageTitle(); }
    MyHeaderView& header() { return screen_->header(); }
    const Posts& toShow() const { return toShow_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return int(toShow_.size()); }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

protected:
    // Reads the posts to show, unsorted; nothing when the feed works from sections and finds none (the list
    // then keeps what it shows). Made on the main thread and run off it: it holds what it reads with and
    // touches no screen.
    using PostsRead = std::function<std::optional<Posts>()>;
    virtual PostsRead postsReader() const = 0;
    virtual void setUpHeader() = 0;
    // The news and sponsor feeds keep every post on screen observed.
    virtual bool observesShownPosts() const { return kind_ != content_ui::FeedKind::Section; }
    // The key of the line an empty feed shows.
    virtual std::string emptyNoteKey() const { return "strlocFeed_Empty"; }
    static std::optional<Posts> postsOfSections(MyHV_Posts_Manager& posts,
                                                const std::vector<std::shared_ptr<MyHV_Section>>& sections);

    content_ui::FeedKind kind_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::RefreshControl> refreshControl_;
    Posts toShow_;

private:
    void showPosts(std::optional<Posts> posts);
    // Reads the shown post again from the store and lays out its rows (its content changed) or its footer.
    void takeStoredPost(const std::string& postId, bool contentChanged);
    std::optional<std::size_t> sectionOf(const std::string& postId) const;

    content_ui::StoreReads reads_;
    std::shared_ptr<pf::NotificationCenter> countersCenter_;
    std::vector<pf::ScopedObserver> postListeners_;
    pf::ScopedObserver flagsListener_;
};

class MyNewsViewController : public MyPostFeedViewController {
public:
    MyNewsViewController();
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void refreshLateralMenu();
    void addObservers();
    void removeObservers();
    void onClick_LateralMenu();
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }

protected:
    PostsRead postsReader() const override;
    void setUpHeader() override;

private:
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::optional<pf::ScopedObserver> lateralMenuListener_, refreshNews_;
};

class MySponsorNewsViewController : public MyPostFeedViewController {
public:
    MySponsorNewsViewController() : MyPostFeedViewController(content_ui::FeedKind::Sponsor) {}

protected:
    PostsRead postsReader() const override;
    void setUpHeader() override;
};

class MyPostSectionViewController : public MyPostFeedViewController {
public:
    explicit MyPostSectionViewController(std::shared_ptr<MyHV_Section> section);
    static std::shared_ptr<MyPostSectionViewController> initWithMyPost();
    static std::shared_ptr<MyPostSectionViewController> initWithMyFavoritePost();
    static std::shared_ptr<MyPostSectionViewController> initWithAdminPost();

    ui::Button& buttonRight() { return header().rightButton(); }
    bool withMyPost() const { return withMyPost_; }
    bool withFavorite() const { return withFavorite_; }
    bool withAdminPosts() const { return withAdminPosts_; }
    const std::shared_ptr<MyHV_Section>& section() const { return section_; }

protected:
    PostsRead postsReader() const override;
    void setUpHeader() override;
    std::string emptyNoteKey() const override;

private:
    std::shared_ptr<MyHV_Section> section_;
    bool withMyPost_ = false, withFavorite_ = false, withAdminPosts_ = false;
};
