#pragma once
// The rows a post is drawn with in the feeds and in the post details: header (creator, date, section, unread
// and new marks), title, message, one media and footer (like buttons and counters). Each fill replaces what
// the cell keeps, and answers of reads started by an earlier fill are dropped, so a reused cell never shows
// another post's creator or picture. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/date.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/view_controller.h"

class MyHV_Post;
class MyHV_Post_Main_Media;
class MyHV_Section;
class MyHV_User_Public;

// The screen that opens a post's media (the post details).
class MyPostMediaOpener {
public:
    virtual ~MyPostMediaOpener() = default;
    virtual void openMedia(std::shared_ptr<MyHV_Post_Main_Media> media) = 0;
};

class MyPostPreviewProfileTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellProfileIdentifier";
    explicit MyPostPreviewProfileTableViewCell(std::string reuseIdentifier = {});

    // nav: the screen whose navigation controller the profile tap pushes on. The author, the discussion's
    // unread count and the "new" mark are read off the main thread (the preview then recorded seen) and
    // show once read.
    void setPost(std::shared_ptr<MyHV_Post> post, ui::ViewController* nav);
    // The "new" mark of the post last set has not been read yet.
    bool isReading() const { return reading_; }
    void setUser(const MyHV_User_Public& user, pf::Date date, const MyHV_Section* section);
    void onClick_ProfileImage();
    void layoutSubviews() override;

    ui::ImageView& profileImage() { return *profileImage_; }
    ui::Label& profileName() { return *profileName_; }
    ui::Label& newsDate() { return *newsDate_; }
    ui::Label& sectionLabel() { return *sectionLabel_; }
    ui::Label& unreadLabel() { return *unreadLabel_; }
    ui::Label& newsLabel() { return *newsLabel_; }

private:
    std::shared_ptr<ui::ImageView> profileImage_;
    std::shared_ptr<ui::Label> profileName_, newsDate_, sectionLabel_, unreadLabel_, newsLabel_;
    std::shared_ptr<MyHV_Post> post_;
    std::weak_ptr<ui::ViewController> nav_;
    std::shared_ptr<int> fill_;
    bool reading_ = false;
};

// A row of one text that wraps and is as tall as its lines, up to a number of lines: a preview (a post's
// title or message may be a megabyte). A text cut there shows a "Show more" link under it when the screen
// gives a way to open it whole.
class MyPostPreviewLabelTableViewCell : public ui::TableViewCell {
public:
    MyPostPreviewLabelTableViewCell(std::string reuseIdentifier, const char* labelName, double fontSize, bool bold,
                                    double minimumHeight, int lines);
    // Lines shown at most, and what the link under a text cut there does (none: no link, as in the feeds,
    // where the row opens the post).
    void setPreview(int lines, std::function<void()> openWhole);
    void layoutSubviews() override;
    ui::Size sizeThatFits(ui::Size size) const override;
    ui::Label& moreLabel() { return *more_; }

protected:
    std::shared_ptr<ui::Label> label_, more_;
    double minimumHeight_;
    std::function<void()> openWhole_;

private:
    bool showsMore(double width) const;
};

class MyPostPreviewTitleTableViewCell : public MyPostPreviewLabelTableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellTitleIdentifier";
    static constexpr int kLinesInFeed = 4, kLinesInPost = 8;
    explicit MyPostPreviewTitleTableViewCell(std::string reuseIdentifier = {})
        : MyPostPreviewLabelTableViewCell(std::move(reuseIdentifier), "labelTitle", 17, true, 30, kLinesInFeed) {}
    void setTitle(const std::string& title) { label_->setText(title); }
    ui::Label& labelTitle() { return *label_; }
};

class MyPostPreviewTextTableViewCell : public MyPostPreviewLabelTableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellTextIdentifier";
    static constexpr int kLinesInFeed = 8, kLinesInPost = 30;
    explicit MyPostPreviewTextTableViewCell(std::string reuseIdentifier = {})
        : MyPostPreviewLabelTableViewCell(std::move(reuseIdentifier), "labelMessage", 14, false, 24, kLinesInFeed) {}
    // Shown as given (a feed shortens it first), up to the lines of the preview.
    void setMessage(const std::string& message) { label_->setText(message); }
    ui::Label& labelMessage() { return *label_; }
};

class MyPostPreviewMediaTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellMediaIdentifier";
    explicit MyPostPreviewMediaTableViewCell(std::string reuseIdentifier = {});

    void setMedia(std::shared_ptr<MyHV_Post_Main_Media> media, const std::string& postId, bool isPreview);
    void setMedia(std::shared_ptr<MyHV_Post_Main_Media> media, const std::string& postId, bool isPreview,
                  std::weak_ptr<MyPostMediaOpener> vc);
    void onClick_media();
    void layoutSubviews() override;

    ui::ImageView& imageView() { return *imageView_; }
    ui::Label& caption() { return *caption_; }
    ui::ImageView& playIcon() { return *playIcon_; }
    ui::Label& downloadInfo() { return *downloadInfo_; }
    ui::ImageView& downloadIcon() { return *downloadIcon_; }
    ui::Button& buttonOpenMedia() { return *buttonOpenMedia_; }

private:
    std::shared_ptr<ui::ImageView> imageView_, playIcon_, downloadIcon_;
    std::shared_ptr<ui::Label> caption_, downloadInfo_;
    std::shared_ptr<ui::Button> buttonOpenMedia_;
    std::shared_ptr<MyHV_Post_Main_Media> media_;
    std::weak_ptr<MyPostMediaOpener> vc_;
    std::shared_ptr<int> fill_;
};

class MyPostPreviewFooterTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellFooterIdentifier";
    explicit MyPostPreviewFooterTableViewCell(std::string reuseIdentifier = {});

    void setPost(std::shared_ptr<MyHV_Post> post);
    void onClick_LikeNo();
    void onClick_LikeYes();
    void layoutSubviews() override;

    ui::Button& buttonLikeNo() { return *buttonLikeNo_; }
    ui::Button& buttonLikeYes() { return *buttonLikeYes_; }
    ui::ImageView& iconVisualizationNo() { return *iconVisualizationNo_; }
    ui::ImageView& iconVisualizationYes() { return *iconVisualizationYes_; }
    ui::Label& commentsLabel() { return *commentsLabel_; }
    ui::Label& likesLabel() { return *likesLabel_; }
    ui::Label& visualizationsLabel() { return *visualizationsLabel_; }
    const std::shared_ptr<MyHV_Post>& post() const { return post_; }

private:
    void like(bool on);
    std::shared_ptr<ui::Button> buttonLikeNo_, buttonLikeYes_;
    std::shared_ptr<ui::ImageView> iconVisualizationNo_, iconVisualizationYes_;
    std::shared_ptr<ui::Label> commentsLabel_, likesLabel_, visualizationsLabel_;
    std::shared_ptr<MyHV_Post> post_;
    std::shared_ptr<int> fill_;
};

// Registers the five post cells on a table under their reuse identifiers.
void registerPostCells(ui::TableView& table);
