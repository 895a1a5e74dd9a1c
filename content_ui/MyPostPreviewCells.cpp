/*
 * Builds the table cells that show a post in a list: author header, title or message text, one
 * media item and a footer of counters. A table fills a cell through its setter, which shows what
 * is at hand and, in the header and media cells, requests the rest. Answers come back through the
 * main queue and land only if the cell still holds the same fill, tracked by a token that the next
 * fill replaces. The header's store reads share one serial queue, so their order holds across
 * cells. Text cells measure and lay out with the same width rule, so the row height and the "more"
 * link agree.
 */
#include "content_ui/MyPostPreviewCells.h"

#include <algorithm>

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "screen_parts/MediaCells.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/localized.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"

namespace {

using MyHV_Json::text;

// The largest a post's picture shows in the feed, in points: it is decoded to that, not whole.
constexpr ui::Size kPostPicturePoints{800, 600};
// The "Show more" link under a cut text.
constexpr double kMoreHeight = 22;

// Used in the constructors' initializer lists, so the labels exist before the constructor bodies
// style them and add them to the content view.
std::shared_ptr<ui::Label> makeLabel(const char* name, double size = 14, bool bold = false) {
    auto label = std::make_shared<ui::Label>();
    label->setAccessibilityIdentifier(name);
    label->setFont(bold ? ui::Font::boldSystem(size) : ui::Font::system(size));
    return label;
}

std::shared_ptr<ui::ImageView> makeIcon(const char* name, const std::string& picture, unsigned rgb) {
    auto view = std::make_shared<ui::ImageView>(ui::Rect{}, content_ui::pictureOrFilled(picture, rgb));
    view->setAccessibilityIdentifier(name);
    view->setContentMode(ui::ContentMode::ScaleAspectFit);
    return view;
}

// A round badge label: white text on the app's green.
void roundBadge(ui::Label& label) {
    // The radius is half the current width, so a badge is round only once it has its frame: 36
    // wide gives 18, 26 wide gives 13. That is why layoutSubviews calls this again after setting
    // the frames.
    label.setClipsToBounds(true);
    label.setCornerRadius(label.frame().size.width / 2);
}

// Height of a row for its text at this width, never below the minimum. The 12 extra points cover
// the 4 above and 4 below the label in layoutSubviews, with 4 to spare. A text 50 high gives 62;
// one 20 high gives 32, which a minimum of 44 raises to 44.
double fittedHeight(const ui::Label& label, double width, double minimum) {
    return std::max(minimum, label.sizeThatFits(ui::Size{width, 0}).height + 12);
}

}  // namespace

// MARK: - Header

MyPostPreviewProfileTableViewCell::MyPostPreviewProfileTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      profileImage_(std::make_shared<ui::ImageView>(ui::Rect(10, 8, 44, 44))),
      profileName_(makeLabel("profileName", 15, true)),
      newsDate_(makeLabel("newsDate", 12)),
      sectionLabel_(makeLabel("sectionLabel", 12)),
      unreadLabel_(makeLabel("unreadLabel", 12, true)),
      newsLabel_(makeLabel("newsLabel", 10, true)) {
    profileImage_->setAccessibilityIdentifier("profileImage");
    profileImage_->setContentMode(ui::ContentMode::ScaleAspectFill);
    profileImage_->setUserInteractionEnabled(true);
    // The handler keeps a bare pointer to the cell; the recognizer sits on the cell's own picture
    // view.
    profileImage_->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(
        [this](ui::TapGestureRecognizer&) { onClick_ProfileImage(); }));
    newsDate_->setTextColor(ui::Color::darkGrayColor());
    sectionLabel_->setTextColor(MyUtils::colorFromHexString("#74BD91"));
    // Both badges start hidden; a fill shows them only once it has found unread messages or a new
    // post.
    for (auto* badge : {unreadLabel_.get(), newsLabel_.get()}) {
        badge->setTextAlignment(ui::TextAlignment::Center);
        badge->setTextColor(ui::Color::whiteColor());
        badge->setHidden(true);
    }
    unreadLabel_->setBackgroundColor(ui::Color::redColor());
    newsLabel_->setBackgroundColor(MyUtils::colorFromHexString("#74BD91"));
    newsLabel_->setText("NEW");
    for (const auto& view : {std::static_pointer_cast<ui::View>(profileImage_), std::static_pointer_cast<ui::View>(profileName_),
                             std::static_pointer_cast<ui::View>(newsDate_), std::static_pointer_cast<ui::View>(sectionLabel_),
                             std::static_pointer_cast<ui::View>(unreadLabel_), std::static_pointer_cast<ui::View>(newsLabel_)})
        contentView().addSubview(view);
}

namespace {

// The previews' store reads and their flag writes, off the main thread and in the order the cells ask: a post's
// "new" mark is read before its preview is recorded seen.
const std::shared_ptr<pf::DispatchQueue>& previewReads() {
    // Made on first use and shared by the header cells. As the queue is serial, one cell's block
    // finishes its own reads and its flag write before the next cell's block begins.
    static const auto queue = pf::makeSerialQueue("post preview reads");
    return queue;
}

}  // namespace

// Fills the header in two steps. On the calling thread it resets the badges and starts a new fill;
// the member, section, unread count and "new" mark are then looked up on the reading queue and
// posted back one by one. A null post or one without details leaves both badges hidden and starts
// no reads.
void MyPostPreviewProfileTableViewCell::setPost(std::shared_ptr<MyHV_Post> post, ui::ViewController* nav) {
    post_ = std::move(post);
    nav_ = nav ? nav->weak_from_this() : std::weak_ptr<ui::ViewController>();
    // The number inside is never used, only the pointer's lifetime. Replacing it drops the last
    // strong reference, so the weak copies held by earlier callbacks expire; destroying the cell
    // does the same. Callbacks must test it on the main thread before touching the cell, because
    // they hold only a bare pointer to it.
    fill_ = std::make_shared<int>(0);
    unreadLabel_->setHidden(true);
    newsLabel_->setHidden(true);
    reading_ = false;
    if (!post_ || !post_->details()) return;
    reading_ = true;
    // What the row shows lands once read, if the cell still shows this post then.
    std::weak_ptr<int> fill = fill_;
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    // The block takes its own copies of the details and managers and reads no field of the cell,
    // since the main thread may replace post_ meanwhile. It only passes the cell's pointer on to
    // the main queue blocks.
    previewReads()->async([this, fill, details = post_->details(), users, sections = content_ui::sectionsManager(),
                           logged = content_ui::userLoggedManager(),
                           conversations = content_ui::conversationsManager(), posts = content_ui::postsManager()] {
        if (users) {
            users->getUserPublic(text(details->creatorId()), [this, fill, details, sections](
                                                                 std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
                // Without a member the row keeps what it shows; the unread count and the "new"
                // mark do not depend on this answer.
                if (error || !user) return;
                // The section is looked up before the hop to the main queue, and the block below
                // holds it so that the plain pointer given to setUser stays valid during the call.
                auto section = sections ? sections->getSection(text(details->sectionId())) : nullptr;
                pf::mainQueue().async([this, fill, details, user, section] {
                    if (!fill.expired()) setUser(*user, details->timestamp_creation_AsDate(), section.get());
                });
            });
        }
        // Unread messages of the post's discussion, for an open membership only.
        const std::string conversationId = text(details->conversationId());
        // No logged member manager or no membership in this conversation means the count is not
        // requested, and the red badge stays hidden as setPost left it.
        auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
        if (membership && MyHV_Json::isText(membership->status(), "OPEN") && conversations) {
            conversations->getConversation(conversationId, [this, fill](std::shared_ptr<MyHV_Conversation> conversation,
                                                                        pf::OptError) {
                // A conversation that could not be had counts as zero unread, which hides the
                // badge.
                std::int64_t n = conversation ? conversation->getUnreadMessagesNum() : 0;
                pf::mainQueue().async([this, fill, n] {
                    if (fill.expired()) return;
                    unreadLabel_->setHidden(n <= 0);
                    if (n <= 0) return;
                    unreadLabel_->setText(std::to_string(n));
                    roundBadge(*unreadLabel_);
                });
            });
        }
        const std::string postId = text(details->postId());
        // Without a posts manager nothing counts as new. The answer is kept in a local because the
        // write below changes what a later call would find.
        const bool isNew = posts && posts->isNew(postId);
        // Decided before this write: the mark shows at the fill that first records the preview.
        if (posts) posts->setPreviewisualized(postId, nullptr);
        pf::mainQueue().async([this, fill, isNew] {
            if (fill.expired()) return;
            // A stale fill has returned above, so it cannot end the reading state of the fill that
            // replaced it. This marks the end of the block's own reads; it does not wait for the
            // member, the picture or the unread count.
            reading_ = false;
            newsLabel_->setHidden(!isNew);
            if (isNew) roundBadge(*newsLabel_);
        });
    });
}

// Runs on the main thread for a fill that is still current. It shows the placeholder at once and
// replaces it when the picture arrives, so a member without a usable picture keeps the
// placeholder.
void MyPostPreviewProfileTableViewCell::setUser(const MyHV_User_Public& user, pf::Date date, const MyHV_Section* section) {
    profileImage_->setImage(memberPlaceholderPicture());
    profileImage_->makeCircular();
    const auto& details = user.details();
    if (details) {
        std::weak_ptr<int> fill = fill_;
        // The picture's media row is read off the main thread too.
        previewReads()->async([this, fill, details] {
            details->getImageWithCompletion([this, fill](MyHV_PicturePtr picture, pf::OptError) {
                pf::mainQueue().async([this, fill, picture] {
                    // The fill is tested again here because the cell may have been given another
                    // post while the picture was being read.
                    if (fill.expired() || !picture || !picture->data) return;
                    // The circle is applied again once the decoded picture is in place, after the
                    // one set for the placeholder.
                    profileImage_->showDecoded(picture->data, kRowPicturePoints,
                                               [](ui::ImageView& view) { view.makeCircular(); });
                });
            });
        });
        profileName_->setText(details->fullname());
    }
    newsDate_->setText(pf::formatDate(date, "dd MMM, HH:mm"));
    // An unknown section clears the label, so a reused row does not keep the section of the post
    // it showed before.
    sectionLabel_->setText(section && section->details() ? section->details()->getTitleWithSpecialization() : "");
}

// Asks for the author again rather than using what the row shows, so a tap works even before the
// header is filled. It does nothing without a post, its details, a live screen or a users manager.
void MyPostPreviewProfileTableViewCell::onClick_ProfileImage() {
    auto nav = nav_.lock();
    if (!post_ || !nav || !post_->details()) return;
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    if (!users) return;
    // The request holds the screen weakly: if the screen is closed before the member arrives, it
    // can go away and no profile opens.
    std::weak_ptr<ui::ViewController> weak = nav;
    users->getUserPublic(text(post_->details()->creatorId()), [weak](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
        if (!user) return;
        pf::mainQueue().async([weak, user] {
            auto screen = weak.lock();
            if (auto navigation = screenNavigation(); screen && navigation) navigation->openMemberProfile(*screen, user, true);
        });
    });
}

// Places the picture and three text lines on the left and the badges on the right. At width 320
// the name and date run from 64 to 230, the "NEW" badge from 240 to 276 and the unread badge from
// 282 to 308. The clamps to zero keep frames valid while the cell is still narrow.
void MyPostPreviewProfileTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    double w = contentView().bounds().size.width;
    profileImage_->setFrame(ui::Rect(10, 8, 44, 44));
    profileImage_->makeCircular();
    double x = 64, right = 90;
    profileName_->setFrame(ui::Rect(x, 6, std::max(0.0, w - x - right), 20));
    newsDate_->setFrame(ui::Rect(x, 26, std::max(0.0, w - x - right), 14));
    sectionLabel_->setFrame(ui::Rect(x, 40, std::max(0.0, w - x - 10), 16));
    newsLabel_->setFrame(ui::Rect(std::max(0.0, w - 80), 10, 36, 36));
    unreadLabel_->setFrame(ui::Rect(std::max(0.0, w - 38), 14, 26, 26));
    // Done for hidden badges too, so that one shown later already has the right radius.
    roundBadge(*newsLabel_);
    roundBadge(*unreadLabel_);
}

// MARK: - Title and message

MyPostPreviewLabelTableViewCell::MyPostPreviewLabelTableViewCell(std::string reuseIdentifier, const char* labelName,
                                                                 double fontSize, bool bold, double minimumHeight,
                                                                 int lines)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      label_(makeLabel(labelName, fontSize, bold)),
      more_(makeLabel("moreLabel", 14, true)),
      minimumHeight_(minimumHeight) {
    label_->setNumberOfLines(lines);
    more_->setTextColor(MyUtils::colorFromHexString("#3C8D5E"));
    more_->setText(ui::Localized("strlocPost_Text_More"));
    more_->setHidden(true);
    more_->setUserInteractionEnabled(true);
    more_->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([this](ui::TapGestureRecognizer&) {
        // The callback is copied before it is called: opening the whole text may fill this cell
        // again and replace openWhole_ while the call is still running.
        if (auto open = openWhole_) open();
    }));
    contentView().addSubview(label_);
    contentView().addSubview(more_);
}

// Sets how many lines the label may take and what the "more" link opens. An empty function means
// no link, however much is cut. The new layout is requested because both values decide whether the
// link takes up room.
void MyPostPreviewLabelTableViewCell::setPreview(int lines, std::function<void()> openWhole) {
    label_->setNumberOfLines(lines);
    openWhole_ = std::move(openWhole);
    setNeedsLayout();
}

// The link needs both a callback and a text that does not fit at this width. Layout and measuring
// both ask here, and must pass the same width, the cell's less 24, or the row would be too high or
// too low for its link.
bool MyPostPreviewLabelTableViewCell::showsMore(double width) const {
    return openWhole_ && label_->cutsTextAt(width);
}

// Gives the link the bottom of the row and the label what remains. For a text 50 high with a link
// the row is 62 + 22 = 84: the label takes 84 - 8 - 22 = 54 points from 4 to 58, and the link runs
// from 58 to 80.
void MyPostPreviewLabelTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    const double width = std::max(0.0, b.size.width - 24);
    const bool more = showsMore(width);
    const double moreHeight = more ? kMoreHeight : 0;
    label_->setFrame(ui::Rect(12, 4, width, std::max(0.0, b.size.height - 8 - moreHeight)));
    more_->setHidden(!more);
    more_->setFrame(ui::Rect(12, std::max(0.0, b.size.height - 4 - moreHeight), width, moreHeight));
}

// Returns the given width unchanged and the height the text needs, plus the link's height when it
// will show. The margins must match those in layoutSubviews.
ui::Size MyPostPreviewLabelTableViewCell::sizeThatFits(ui::Size size) const {
    const double width = std::max(0.0, size.width - 24);
    return ui::Size{size.width, fittedHeight(*label_, width, minimumHeight_) + (showsMore(width) ? kMoreHeight : 0)};
}

// MARK: - Media

MyPostPreviewMediaTableViewCell::MyPostPreviewMediaTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageView_(std::make_shared<ui::ImageView>()),
      playIcon_(makeIcon("playIcon", "post_play.png", 0x333333)),
      downloadIcon_(makeIcon("downloadIcon", "post_download.png", 0x74BD91)),
      caption_(makeLabel("caption", 13)),
      downloadInfo_(makeLabel("downloadInfo", 12)),
      buttonOpenMedia_(std::make_shared<ui::Button>(ui::ButtonType::Custom)) {
    imageView_->setAccessibilityIdentifier("imageView");
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    playIcon_->setHidden(true);
    downloadIcon_->setHidden(true);
    downloadInfo_->setHidden(true);
    downloadInfo_->setBackgroundColor(ui::Color::rgb(0xEEEEEE));
    buttonOpenMedia_->setAccessibilityIdentifier("buttonOpenMedia");
    buttonOpenMedia_->setAccessibilityLabel("Open media");
    buttonOpenMedia_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_media(); });
    buttonOpenMedia_->setHidden(true);
    for (const auto& view : {std::static_pointer_cast<ui::View>(imageView_), std::static_pointer_cast<ui::View>(caption_),
                             std::static_pointer_cast<ui::View>(playIcon_), std::static_pointer_cast<ui::View>(downloadIcon_),
                             std::static_pointer_cast<ui::View>(downloadInfo_),
                             std::static_pointer_cast<ui::View>(buttonOpenMedia_)})
        contentView().addSubview(view);
}

// Fills the row for display only: the picture arrives later, the caption and icons are set at
// once. It also drops any opener and hides the open button, so a row reused from a tappable one
// does not react to taps. A null media leaves the row bare.
void MyPostPreviewMediaTableViewCell::setMedia(std::shared_ptr<MyHV_Post_Main_Media> media, const std::string& postId,
                                               bool isPreview) {
    media_ = std::move(media);
    fill_ = std::make_shared<int>(0);
    // A reused row starts bare: the kit's reset does not reach these views.
    imageView_->setImage(std::nullopt);
    caption_->setText("");
    playIcon_->setHidden(true);
    downloadIcon_->setHidden(true);
    downloadInfo_->setHidden(true);
    if (media_) {
        std::weak_ptr<int> fill = fill_;
        media_->getThumbnailForPost(postId, [this, fill](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
            pf::mainQueue().async([this, fill, picture] {
                if (fill.expired() || !picture || !picture->data) return;
                imageView_->showDecoded(picture->data, kPostPicturePoints);
            });
        });
        const std::string& captionText = text(media_->caption());
        caption_->setText(MyUtils::isStringEmptyOrNull(captionText) ? "" : captionText);
        // Without a media row for this post the play and download icons all stay hidden, as reset
        // above.
        if (auto row = media_->getMedia(postId)) {
            bool video = MyHV_Json::isText(row->media_type(), "VIDEO");
            // A preview never offers a download. Otherwise the row's data decides: present data
            // shows the play icon for a video and nothing for other types, missing data shows the
            // download icon and the file size instead.
            if (isPreview || row->isDataValid()) {
                playIcon_->setHidden(!video);
                downloadIcon_->setHidden(true);
                downloadInfo_->setHidden(true);
            } else {
                playIcon_->setHidden(true);
                downloadIcon_->setHidden(false);
                downloadInfo_->setHidden(false);
                downloadInfo_->setText(" " + MyHV_Json::formatted(media_->file_size()) + "  ");
                downloadInfo_->setClipsToBounds(true);
                downloadInfo_->setCornerRadius(downloadInfo_->frame().size.height / 2);
            }
        }
    }
    vc_.reset();
    buttonOpenMedia_->setHidden(true);
}

// The tappable form. The plain setMedia must run first, because it clears the opener and hides the
// button that are then set here. The opener is held weakly, so the row does not keep its screen
// alive.
void MyPostPreviewMediaTableViewCell::setMedia(std::shared_ptr<MyHV_Post_Main_Media> media, const std::string& postId,
                                               bool isPreview, std::weak_ptr<MyPostMediaOpener> vc) {
    setMedia(std::move(media), postId, isPreview);
    vc_ = std::move(vc);
    buttonOpenMedia_->setHidden(false);
}

void MyPostPreviewMediaTableViewCell::onClick_media() {
    // If the opener is gone the tap does nothing.
    if (auto vc = vc_.lock()) vc->openMedia(media_);
}

// The lowest 28 points are kept for the caption line. In a row 334 high the picture runs from 6 to
// 306 and the caption from 308 to 328. The caption ends 118 points from the right edge, 6 before
// the download icon.
void MyPostPreviewMediaTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double w = b.size.width, h = b.size.height;
    imageView_->setFrame(ui::Rect(12, 6, std::max(0.0, w - 24), std::max(0.0, h - 34)));
    caption_->setFrame(ui::Rect(12, std::max(0.0, h - 26), std::max(0.0, w - 130), 20));
    playIcon_->setFrame(ui::Rect(w / 2 - 20, (h - 28) / 2 - 20, 40, 40));
    downloadIcon_->setFrame(ui::Rect(std::max(0.0, w - 112), std::max(0.0, h - 26), 20, 20));
    downloadInfo_->setFrame(ui::Rect(std::max(0.0, w - 88), std::max(0.0, h - 26), 78, 20));
    // Half of the 20-point height set just above, which gives the size label round ends.
    downloadInfo_->setCornerRadius(10);
    // The button covers the whole row, so when shown a tap anywhere on it opens the media.
    buttonOpenMedia_->setFrame(ui::Rect(0, 0, w, h));
}

// MARK: - Footer

MyPostPreviewFooterTableViewCell::MyPostPreviewFooterTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      buttonLikeNo_(std::make_shared<ui::Button>(ui::ButtonType::Custom)),
      buttonLikeYes_(std::make_shared<ui::Button>(ui::ButtonType::Custom)),
      iconVisualizationNo_(makeIcon("iconVisualizationNo", "post_eye_grey.png", 0xBBBBBB)),
      iconVisualizationYes_(makeIcon("iconVisualizationYes", "post_eye_green.png", 0x74BD91)),
      commentsLabel_(makeLabel("commentsLabel", 13)),
      likesLabel_(makeLabel("likesLabel", 13)),
      visualizationsLabel_(makeLabel("visualizationsLabel", 13)) {
    buttonLikeNo_->setAccessibilityIdentifier("buttonLikeNo");
    buttonLikeNo_->setAccessibilityLabel("Like");
    buttonLikeNo_->setTitle("\u2661");
    buttonLikeNo_->setTitleColor(ui::Color::darkGrayColor());
    buttonLikeNo_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_LikeNo(); });
    buttonLikeYes_->setAccessibilityIdentifier("buttonLikeYes");
    buttonLikeYes_->setAccessibilityLabel("Unlike");
    buttonLikeYes_->setTitle("\u2665");
    buttonLikeYes_->setTitleColor(ui::Color::redColor());
    buttonLikeYes_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_LikeYes(); });
    for (const auto& view :
         {std::static_pointer_cast<ui::View>(buttonLikeNo_), std::static_pointer_cast<ui::View>(buttonLikeYes_),
          std::static_pointer_cast<ui::View>(likesLabel_), std::static_pointer_cast<ui::View>(commentsLabel_),
          std::static_pointer_cast<ui::View>(iconVisualizationNo_), std::static_pointer_cast<ui::View>(iconVisualizationYes_),
          std::static_pointer_cast<ui::View>(visualizationsLabel_)})
        contentView().addSubview(view);
}

// Fills the counters and picks one of each pair of icons. It also runs after a like, with the
// manager's changed post, and after a failed one, with the earlier post, so it must set each of
// these views in full.
void MyPostPreviewFooterTableViewCell::setPost(std::shared_ptr<MyHV_Post> post) {
    post_ = std::move(post);
    fill_ = std::make_shared<int>(0);
    if (!post_) return;
    // Takes the getter as a member pointer so that one formatter serves the different counters. A
    // post without counters shows "(0)".
    auto counter = [](const std::shared_ptr<MyHV_Post_Counters>& c, const pf::Json& (MyHV_Post_Counters::*field)() const) {
        return "(" + std::to_string(c ? int(MyHV_Json::int64(((*c).*field)())) : 0) + ")";
    };
    commentsLabel_->setText("\u2709 " + counter(post_->counters(), &MyHV_Post_Counters::counter_messages_sent));
    auto posts = content_ui::postsManager();
    // The stored count, with the member's own like while the database has not sent it counted yet.
    likesLabel_->setText(posts ? "(" + std::to_string(posts->likesToShow(post_)) + ")"
                               : counter(post_->counters(), &MyHV_Post_Counters::counter_likes));
    visualizationsLabel_->setText(counter(post_->counters(), &MyHV_Post_Counters::counter_visualizations));
    std::string postId = post_->details() ? text(post_->details()->postId()) : "";
    // Without a posts manager the post shows as neither liked nor opened.
    bool liked = posts && posts->isLike(postId);
    // The two hearts share one frame, so exactly one must be visible; the same goes for the two
    // eye icons below.
    buttonLikeNo_->setHidden(liked);
    buttonLikeYes_->setHidden(!liked);
    bool opened = posts && posts->isVisualized(postId);
    iconVisualizationNo_->setHidden(opened);
    iconVisualizationYes_->setHidden(!opened);
}

// Each button is named after the state it shows, not what it does: the empty heart stands for a
// post not yet liked, so tapping it sets the like, and the full heart removes it.
void MyPostPreviewFooterTableViewCell::onClick_LikeNo() { like(true); }
void MyPostPreviewFooterTableViewCell::onClick_LikeYes() { like(false); }

// Shows the change at once and undoes it if the write fails. The manager returns the changed post
// for display, and its completion reports the outcome later. Without a post, its details or a
// manager the tap is ignored.
void MyPostPreviewFooterTableViewCell::like(bool on) {
    auto posts = content_ui::postsManager();
    if (!post_ || !post_->details() || !posts) return;
    std::string postId = text(post_->details()->postId());
    // Kept before the cell is refilled below, since setPost replaces post_.
    auto before = post_;
    // A failed write puts back what the cell showed before the tap (the manager puts back the stored flag).
    auto token = std::make_shared<std::weak_ptr<int>>();
    // The token is filled in only after the manager call, because showing the changed post starts
    // a new fill. The completion therefore shares a holder and reads it in a main queue block,
    // which runs after this method has stored the fill.
    auto completion = [this, before, token](pf::OptError error) {
        if (!error) return;
        pf::mainQueue().async([this, before, token] {
            // If the cell has been given another post or has gone, the old one is not put back,
            // but the member is still told of the error.
            if (!token->expired()) setPost(before);
            content_ui::alertConnectionError();
        });
    };
    // The manager's copy shows the stored count moved by this change (once, whatever the cell showed).
    auto changed = on ? posts->setLike(postId, completion) : posts->setNotLike(postId, completion);
    // When the manager returns no post the cell keeps what it shows, and the token then stands for
    // the current fill.
    if (changed) setPost(changed);
    *token = fill_;
}

// The hearts overlap on the left, the comments sit around the middle and the eye with its count is
// on the right. The eye is centred by height: in a row 40 high it starts at (40 - 18) / 2 = 11.
void MyPostPreviewFooterTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double h = b.size.height, w = b.size.width;
    buttonLikeNo_->setFrame(ui::Rect(8, 0, 30, h));
    buttonLikeYes_->setFrame(ui::Rect(8, 0, 30, h));
    likesLabel_->setFrame(ui::Rect(40, 0, 60, h));
    commentsLabel_->setFrame(ui::Rect(std::max(0.0, w / 2 - 40), 0, 90, h));
    iconVisualizationNo_->setFrame(ui::Rect(std::max(0.0, w - 100), (h - 18) / 2, 18, 18));
    iconVisualizationYes_->setFrame(ui::Rect(std::max(0.0, w - 100), (h - 18) / 2, 18, 18));
    visualizationsLabel_->setFrame(ui::Rect(std::max(0.0, w - 78), 0, 70, h));
}

// Must be called on a table before it is asked for one of these cells by its identifier. Each
// class is registered under its own kReuseIdentifier, the same constant to use when asking for the
// cell.
void registerPostCells(ui::TableView& table) {
    table.registerClass<MyPostPreviewProfileTableViewCell>(MyPostPreviewProfileTableViewCell::kReuseIdentifier);
    table.registerClass<MyPostPreviewTextTableViewCell>(MyPostPreviewTextTableViewCell::kReuseIdentifier);
    table.registerClass<MyPostPreviewMediaTableViewCell>(MyPostPreviewMediaTableViewCell::kReuseIdentifier);
    table.registerClass<MyPostPreviewFooterTableViewCell>(MyPostPreviewFooterTableViewCell::kReuseIdentifier);
    table.registerClass<MyPostPreviewTitleTableViewCell>(MyPostPreviewTitleTableViewCell::kReuseIdentifier);
}
