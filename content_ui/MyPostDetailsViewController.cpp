/*
 * Shows one post as a two-section table above a strip of buttons. The screen starts with the
 * post's id alone; reloadData asks for the post on a worker, and the answer comes back on the main
 * thread to showPost, which stores it in post_, reloads the table and picks the buttons.
 * Appearing, counter and flag events, a finished favourite write and an opened media go through
 * reloadData, so showPost is the one place where a post reaches the screen. Until the first answer
 * post_ is null, the table has no rows, and the actions that need the post do nothing.
 */
#include "content_ui/MyPostDetailsViewController.h"

#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/MyWholeTextViewController.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_Video.h"

using MyHV_Json::text;

namespace {

// What a title or message row's "Show more" link does: the text is read from the post when tapped.
std::function<void()> wholeTextOpener(MyPostDetailsViewController& screen, bool title) {
    // Holds the screen weakly: a strong reference, kept by a cell of the screen's own table, would
    // form a cycle.
    return [weak = ui::WeakSelf(screen), title] {
        if (auto self = weak.lock()) self->openWholeText(title);
    };
}

// The buttons under the table: the discussion on the left, the favourite or modify button on the right.
class DetailsButtonStrip : public ui::View {
public:
    // Subview order decides the side: the first view goes left and the later ones share one place
    // on the right, so showPost must leave just one of those visible. In a strip 320 wide and 56
    // high, half is 160: the left button spans 8 to 156, the right one 164 to 312, both 44 high. A
    // very narrow strip gives width 0, not a negative one.
    void layoutSubviews() override {
        auto b = bounds();
        double half = b.size.width / 2;
        const auto& views = subviews();
        for (std::size_t i = 0; i < views.size(); ++i)
            views[i]->setFrame(ui::Rect(i == 0 ? 8 : half + 4, 6, std::max(0.0, half - 12), b.size.height - 12));
    }
};

std::shared_ptr<ui::Button> stripButton(const char* name, const std::string& title) {
    auto button = makeMainButton(name, title);
    button->setAccessibilityLabel(title);
    return button;
}

}  // namespace

MyPostDetailsViewController::MyPostDetailsViewController(std::string postId) : postId_(std::move(postId)) {}

// The table is shared and may outlive this object; detaching it here keeps it from calling a
// destroyed data source or delegate. It is null when loadView never ran.
MyPostDetailsViewController::~MyPostDetailsViewController() {
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
}

void MyPostDetailsViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyPostDetailsViewController::onClick_back));
    auto strip = std::make_shared<DetailsButtonStrip>();
    conversationButton_ = stripButton("conversationButton", ui::LocalizedWithDefault("strlocPost_Discussion", "Discussion"));
    conversationButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_openConversation(); });
    modifyButton_ = stripButton("modifyButton", ui::Localized("strlocPostCreator_Modifier_Title"));
    modifyButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_openModify(); });
    // The filled star belongs to a post that is already a favourite, so tapping it takes the
    // favourite back; the outlined star below adds it.
    favoriteButton_ = stripButton("favoriteButton", "\u2605 " + ui::LocalizedWithDefault("strlocPost_Favorite", "Favourite"));
    favoriteButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_favorite(); });
    favoriteNotButton_ =
        stripButton("favoriteNotButton", "\u2606 " + ui::LocalizedWithDefault("strlocPost_AddFavorite", "Add to favourites"));
    favoriteNotButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_notFavorite(); });
    // The discussion button must stay first in this list, since the strip gives index 0 the left
    // side.
    for (const auto& b : {conversationButton_, modifyButton_, favoriteButton_, favoriteNotButton_}) strip->addSubview(b);
    screen_->setBottomStrip(strip, 56);
    setView(screen_);
}

void MyPostDetailsViewController::viewDidLoad() {
    pageTitle().setText(ui::Localized("strlocSection_Post_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    registerPostCells(*tableView_);
    serveTable(*tableView_, *this);
    // Done on load and not on each appearance, so coming back from a pushed screen does not mark
    // the post again.
    if (auto posts = content_ui::postsManager()) posts->setVisualized(postId_, nullptr);
    // The counters the database sends (a like counted, taken back) replace what the screen shows.
    if ((notifications_ = MyPendrake::notificationCenter())) {
        ui::WeakSelf weak(*this);
        auto token = notifications_->addObserver(
            MyHV_Events::MyHV_EVENT_POST_UPDATED_COUNTERS, nullptr, nullptr,
            [weak, postId = postId_](const pf::Notification& n) {
                const pf::Json& info = n.userInfo;
                const char* key = MyHV_Events::MyHV_EVENT_USERINFO_POST_ID;
                // Events for other posts are dropped before the hop to the main thread. The
                // comparison uses a copy of the id, so this handler does not touch the screen on
                // whatever thread the notification arrives.
                if (!info.is_object() || !info.contains(key) || info.at(key) != postId) return;
                weak.onMain([](auto& self) { self.reloadData(); });
            });
        countersListener_ = pf::ScopedObserver(*notifications_, token);
        // The member's own flags (the favourite, the like) changed elsewhere or came late: shown as stored.
        auto flags = notifications_->addObserver(MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS, nullptr, nullptr,
                                                 [weak](const pf::Notification&) {
                                                     weak.onMain([](auto& self) { self.reloadData(); });
                                                 });
        // The class declares notifications_ before both listeners, so the listeners are destroyed
        // first, while the center they refer to is still held.
        flagsListener_ = pf::ScopedObserver(*notifications_, flags);
    }
}

void MyPostDetailsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // Which of the three fits depends on the post's creator and the favourite flag, so they stay
    // hidden until showPost has decided. The discussion button is not hidden here, but its tap
    // does nothing while post_ is null.
    favoriteButton_->setHidden(true);
    favoriteNotButton_->setHidden(true);
    modifyButton_->setHidden(true);
    reloadData();
}

// The post does not travel through the read's return value: the worker returns true just to end
// the read, hence the empty last function, while getPost's callback carries the post to showPost.
// A failed or empty answer leaves the current post on screen.
void MyPostDetailsViewController::reloadData() {
    auto posts = content_ui::postsManager();
    if (!posts) return;
    // A stored post is read on the worker and answered before the read's own answer; one read from the
    // server answers when it arrives.
    reads_.ask<MyPostDetailsViewController, bool>(
        *this, "post",
        [posts, postId = postId_, weak = ui::WeakSelf(*this)] {
            posts->getPost(postId, [weak](std::shared_ptr<MyHV_Post> post, pf::OptError error) {
                if (error || !post) return;
                weak.onMain([post](auto& self) { self.showPost(post); });
            });
            return true;
        },
        [](MyPostDetailsViewController&, bool) {});
}

// The post must not be null. It is stored before the table reloads, because the row counts and
// cells are taken from post_.
void MyPostDetailsViewController::showPost(std::shared_ptr<MyHV_Post> post) {
    post_ = std::move(post);
    tableView_->reloadData();
    // A post without a discussion (none was made with it) offers none to open.
    conversationButton_->setHidden(!post_->details() || text(post_->details()->conversationId()).empty());
    // A post without details counts as somebody else's. For the creator the method ends early with
    // both favourite buttons hidden; otherwise exactly one of them shows, the adding one when
    // there is no posts manager to ask.
    bool creator = post_->details() && text(post_->details()->creatorId()) == content_ui::loggedUserId();
    modifyButton_->setHidden(!creator);
    if (creator) {
        favoriteButton_->setHidden(true);
        favoriteNotButton_->setHidden(true);
        return;
    }
    auto posts = content_ui::postsManager();
    bool favorite = posts && posts->isFavorite(postId_);
    favoriteButton_->setHidden(!favorite);
    favoriteNotButton_->setHidden(favorite);
}

// The names give the flag's present state, not the wanted one: the button of a favourite passes
// false to take it back, the other passes true.
void MyPostDetailsViewController::onClick_favorite() { changeFavorite(false); }
void MyPostDetailsViewController::onClick_notFavorite() { changeFavorite(true); }

void MyPostDetailsViewController::changeFavorite(bool favorite) {
    auto posts = content_ui::postsManager();
    if (!posts) return;
    ui::WeakSelf weak(*this);
    // Hops to the main queue before touching the screen. The alert appears even when the screen
    // has gone, and the reload follows success and failure alike, so after a failed write the
    // buttons return to the stored flag.
    auto done = [weak](pf::OptError error) {
        pf::mainQueue().async([weak, error] {
            auto self = weak.lock();
            if (error) content_ui::alertConnectionError();
            if (self) self->reloadData();
        });
    };
    if (favorite) {
        posts->setFavorite(postId_, done);
    } else {
        posts->setNotFavorite(postId_, done);
    }
}

void MyPostDetailsViewController::onClick_openModify() {
    if (!post_) return;
    pushScreen(*this, MyPostModifierViewController::initWithPostToModify(post_));
}

void MyPostDetailsViewController::onClick_openConversation() {
    // One discussion screen per tap: a second tap while the first is on its way would push a second one,
    // whose membership the first screen's leaving ends.
    if (!post_ || !post_->details() || openingConversation_) return;
    openingConversation_ = true;
    ui::WeakSelf weak(*this);
    // Must be handed on by both paths below: nothing else sets openingConversation_ back to false,
    // and without that the discussion button would stay dead.
    auto ended = [weak] { weak.onMain([](MyPostDetailsViewController& self) { self.openingConversation_ = false; }); };
    std::string conversationId = text(post_->details()->conversationId());
    auto posts = content_ui::postsManager();
    auto conversations = content_ui::conversationsManager();
    // A favourite, or a conversation already marked for synching, opens straight away, as does the
    // case with no manager to join through. Otherwise a temporary join comes first; the
    // conversation then opens whatever error the join reports, provided the screen still exists.
    if ((posts && posts->isFavorite(postId_)) || (conversations && conversations->isToSynch(conversationId)) ||
        !conversations) {
        content_ui::openPostConversation(*this, conversationId, ended);
        return;
    }
    conversations->joinTempPublicConversation(conversationId, [weak, conversationId, ended](pf::OptError) {
        weak.onMain([conversationId, ended](auto& self) { content_ui::openPostConversation(self, conversationId, ended); });
    });
}

void MyPostDetailsViewController::onClick_back() {
    popScreen(*this);
}

void MyPostDetailsViewController::openWholeText(bool title) {
    const auto main = post_ ? post_->main() : nullptr;
    if (!main) return;
    // With title true, the page is headed by the general post heading and shows the post's title
    // as its body. With false, the post's title becomes the heading and the message the body.
    const std::string heading = ui::Localized("strlocSection_Post_Title");
    pushScreen(*this, std::make_shared<MyWholeTextViewController>(title ? heading : text(main->title()),
                                                                  text(title ? main->title() : main->message())));
}

void MyPostDetailsViewController::openMedia(std::shared_ptr<MyHV_Post_Main_Media> media) {
    if (!media) return;
    // Types are sorted out before the progress indicator appears, so an unlisted one such as
    // "AUDIO" returns with nothing left spinning. "PDF" sets document and ends in the last branch
    // below.
    std::string type = text(media->file_type());
    bool document = type == "PDF" || type == "PPT" || type == "XLS" || type == "OTHER";
    if (type != "IMAGE" && type != "VIDEO" && !document) return;
    hud_.showHUD(*view());
    ui::WeakSelf weak(*this);
    media->getDataForPost(postId_, [weak, type](MyHV_MediaData data, pf::OptError) {
        weak.onMain([type, data](auto& self) {
            // Hidden before the data is checked, so a failed load does not leave the indicator on
            // screen.
            self.hud_.hideHUD();
            if (!data) return;
            auto services = MyMediaViewers::payloadServices();
            // A void pointer carries no type and this class has several bases, so the cast fixes
            // which base's address is passed: the receiver has to read it as a ui::ViewController.
            void* presenter = static_cast<ui::ViewController*>(&self);
            if (type == "IMAGE") {
                MyHV_Image image(services);
                image.setFromData(data.bytes);
                image.showImage(presenter);
            } else if (type == "VIDEO") {
                MyHV_Video video(services);
                video.setFrom(data);
                video.showVideo(presenter);
            } else {
                MyHV_Document document(services, type);
                document.setFrom(data);
                document.showDocument(presenter);
            }
            self.reloadData();  // from the store: what changed while the media loaded shows too
        });
    });
}

// Section 0 has profile, title, message and footer, in that order. The height and cell methods
// rely on the same row numbers, so a change here must be made in them too. Section 1 has one row
// per media.
int MyPostDetailsViewController::numberOfRowsInSection(ui::TableView&, int section) {
    if (!post_) return 0;
    if (section == 0) return 4;
    const auto& main = post_->main();
    return main && main->medias() ? int(main->medias()->elements().size()) : 0;
}

double MyPostDetailsViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 1) return 200;
    switch (indexPath.row) {
        case 0:
            return 60;
        case 3:
            return 35;
        default:
            return ui::TableView::automaticDimension;
    }
}

std::string MyPostDetailsViewController::titleForHeaderInSection(ui::TableView& table, int section) {
    if (section == 1 && numberOfRowsInSection(table, 1) > 0) return ui::Localized("strlocMedia_Multimedia_Title");
    return "";
}

std::shared_ptr<ui::TableViewCell> MyPostDetailsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    // post_ is used unchecked: while it is null both sections report no rows, so the table has no
    // cell to ask for.
    const auto& main = post_->main();
    if (indexPath.section == 1) {
        auto cell = tableView.dequeueReusableCell(MyPostPreviewMediaTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        if (auto* c = dynamic_cast<MyPostPreviewMediaTableViewCell*>(cell.get())) {
            // The cell gets a weak pointer to the screen as its media opener, so it can reach
            // openMedia without keeping the screen alive.
            auto self = std::dynamic_pointer_cast<MyPostDetailsViewController>(weak_from_this().lock());
            c->setMedia(main->medias()->elements().at(indexPath.row), postId_, false,
                        std::weak_ptr<MyPostMediaOpener>(std::static_pointer_cast<MyPostMediaOpener>(self)));
        }
        return cell;
    }
    // An empty title gives its place to the message.
    bool noTitle = !main || MyUtils::isStringEmptyOrNull(text(main->title()));
    int row = indexPath.row;
    if (row == 0) {
        auto cell = tableView.dequeueReusableCell(MyPostPreviewProfileTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        if (auto* c = dynamic_cast<MyPostPreviewProfileTableViewCell*>(cell.get())) c->setPost(post_, this);
        return cell;
    }
    if (row == 1 && !noTitle) {
        auto cell = tableView.dequeueReusableCell(MyPostPreviewTitleTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        if (auto* c = dynamic_cast<MyPostPreviewTitleTableViewCell*>(cell.get())) {
            c->setTitle(text(main->title()));
            c->setPreview(MyPostPreviewTitleTableViewCell::kLinesInPost, wholeTextOpener(*this, true));
        }
        return cell;
    }
    // With title "Trip" and message "Hello", row 1 was served above and row 2 shows "Hello". With
    // an empty title, row 1 shows "Hello" and row 2 remains as a cell with empty text, so the
    // footer keeps row 3.
    if (row == 1 || row == 2) {
        auto cell = tableView.dequeueReusableCell(MyPostPreviewTextTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        if (auto* c = dynamic_cast<MyPostPreviewTextTableViewCell*>(cell.get())) {
            c->setMessage(row == 2 && noTitle ? "" : (main ? text(main->message()) : ""));
            c->setPreview(MyPostPreviewTextTableViewCell::kLinesInPost, wholeTextOpener(*this, false));
        }
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(MyPostPreviewFooterTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* c = dynamic_cast<MyPostPreviewFooterTableViewCell*>(cell.get())) c->setPost(post_);
    return cell;
}
