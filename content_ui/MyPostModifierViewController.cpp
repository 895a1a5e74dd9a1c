/*
 * Shows a post as a form of section, title, message and media, and on Save uploads the media one
 * at a time before writing the post. Section, title and message go straight into postToUpload_,
 * while the media live in medias_ and become the post's own media list only during saving. Each
 * real change sets somethingChanged_, which Save requires and Back asks about. A finished upload
 * starts the media pass again, and a pass that finds nothing left to upload writes the post.
 * Answers reach the editor through weak references on the main thread, so a closed editor ignores
 * them.
 */
#include "content_ui/MyPostModifierViewController.h"

#include <algorithm>
#include <cctype>

#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_Posts_NetworkManager.h"

using MyHV_Json::text;

namespace {

// A value that is not a string is passed on as no string at all, so a JSON null or a number is
// judged like a missing text.
bool emptyOrNull(const pf::Json& value) {
    return MyUtils::isStringEmptyOrNull(value.is_string() ? std::optional<std::string>(value.get<std::string>())
                                                          : std::nullopt);
}

// A media row for an item the device holds no row for: everything the item says, no bytes.
std::shared_ptr<MyHV_Media> mediaFromItem(const MyHV_Post_Main_Media& item, const std::string& postId) {
    auto media = std::make_shared<MyHV_Media>();
    // The row's id is built from the post's id and the item's key, while the post's media list
    // uses the key alone. Saving goes back from one to the other with getPost_PostMediaId.
    media->setMediaId(MyHV_Media_Manager::getPost_MediaId(postId, MyHV_Json::keyText(item.mediaId())));
    media->setMedia_type(item.file_type());
    media->setData_url(item.file_url());
    media->setData_size(item.file_size());
    media->setCaption(item.caption());
    media->setThumbnail_url(item.thumbnail_url());
    media->setThumbnail_width(item.thumbnail_width());
    media->setThumbnail_height(item.thumbnail_height());
    media->setTimestamp_update(item.timestamp_update());
    return media;
}

// The server said no (its rules), as opposed to an answer that never came: the database's permission
// denied, or the file storage's refusal.
bool refused(const pf::OptError& error) {
    constexpr std::int64_t kStorageRefused = -13021;
    // Domain and code are compared together, since the same code number can mean something else in
    // another domain. Any other error counts as an answer that never came and is told as a failed
    // save.
    return error && ((error->domain == pf::tree::kErrorDomain && error->code == pf::tree::kErrorPermissionDenied) ||
                     (error->domain == cloud::kStorageErrorDomain && error->code == kStorageRefused));
}

// Which media item failed, for the member: its place in the list and its caption, or its kind without one.
std::string mediaNamed(const MyHV_Media& media) {
    // The caption wins; without one the kind is used in lower case, so "IMAGE" reads "image", and
    // with neither the word is "file". The place in the list is added by the caller.
    std::string caption = emptyOrNull(media.caption()) ? "" : text(media.caption());
    if (!caption.empty()) return caption;
    std::string kind = emptyOrNull(media.media_type()) ? "" : text(media.media_type());
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return kind.empty() ? "file" : kind;
}

}  // namespace

// MARK: - Media row

MyPostModifierMediaTableViewCell::MyPostModifierMediaTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageView_(std::make_shared<ui::ImageView>()),
      captionLabel_(std::make_shared<ui::Label>()),
      infoLabel_(std::make_shared<ui::Label>()),
      trashButton_(std::make_shared<ui::Button>(ui::ButtonType::Custom)),
      modifyButton_(std::make_shared<ui::Button>(ui::ButtonType::Custom)) {
    imageView_->setAccessibilityIdentifier("imageView");
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    captionLabel_->setAccessibilityIdentifier("captionLabel");
    infoLabel_->setAccessibilityIdentifier("infoLabel");
    infoLabel_->setTextColor(ui::Color::darkGrayColor());
    trashButton_->setAccessibilityIdentifier("trashButton");
    trashButton_->setAccessibilityLabel("Remove");
    trashButton_->setTitle("\u2716");
    trashButton_->setTitleColor(ui::Color::redColor());
    // Capturing this is enough here: the cell holds the button, and the handler goes through
    // onClick_Trash, which checks what the cell currently shows.
    trashButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_Trash(); });
    modifyButton_->setAccessibilityIdentifier("modifyButton");
    modifyButton_->setAccessibilityLabel("Change");
    modifyButton_->setTitle("\u270E");
    modifyButton_->setTitleColor(ui::Color::darkGrayColor());
    modifyButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_Modify(); });
    // The casts give the elements one common type, without which the braced list could not be
    // looped over.
    for (const auto& view : {std::static_pointer_cast<ui::View>(imageView_), std::static_pointer_cast<ui::View>(captionLabel_),
                             std::static_pointer_cast<ui::View>(infoLabel_), std::static_pointer_cast<ui::View>(trashButton_),
                             std::static_pointer_cast<ui::View>(modifyButton_)})
        contentView().addSubview(view);
}

void MyPostModifierMediaTableViewCell::setWithMedia(std::shared_ptr<MyHV_Media> media, MyPostModifierViewController* editor) {
    media_ = std::move(media);
    editor_ = editor;
    // With no medium the views keep what they had, but both buttons do nothing because their
    // handlers test media_.
    if (!media_) return;
    imageView_->setImage(media_->thumbnail_data() ? ui::Image::fromBytes(*media_->thumbnail_data()) : std::nullopt);
    captionLabel_->setText(emptyOrNull(media_->caption()) ? "" : text(media_->caption()));
    // An empty address is the mark of a medium still to be uploaded; uploadingMedias goes by the
    // same test, so the label and the save agree.
    const char* key = emptyOrNull(media_->data_url()) ? "strlocMediaPicker_LabeInfo_ToUpload"
                                                       : "strlocMediaPicker_LabeInfo_Uploaded";
    infoLabel_->setText(ui::LocalizedFormat(key, MyHV_Json::formatted(media_->data_size())));
}

void MyPostModifierMediaTableViewCell::onClick_Trash() {
    if (editor_ && media_) editor_->cell_OnCLickTrash_onMedia(media_);
}

void MyPostModifierMediaTableViewCell::onClick_Modify() {
    if (editor_ && media_) editor_->cell_OnCLickModify_onMedia(media_);
}

void MyPostModifierMediaTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double w = b.size.width, h = b.size.height;
    // The picture is a square with a margin of 10, and the labels start at x = h. In a content
    // view 320 wide and 120 high, the picture is 100 by 100, the labels run from 120 to 230, and
    // the buttons start at 236 and 276. The max calls keep widths and positions from going
    // negative in a very narrow row.
    imageView_->setFrame(ui::Rect(10, 10, h - 20, h - 20));
    double x = h;
    captionLabel_->setFrame(ui::Rect(x, 20, std::max(0.0, w - x - 90), 24));
    infoLabel_->setFrame(ui::Rect(x, 50, std::max(0.0, w - x - 90), 24));
    modifyButton_->setFrame(ui::Rect(std::max(0.0, w - 84), (h - 36) / 2, 36, 36));
    trashButton_->setFrame(ui::Rect(std::max(0.0, w - 44), (h - 36) / 2, 36, 36));
}

// MARK: - Editor

MyPostModifierViewController::MyPostModifierViewController(std::shared_ptr<MyHV_Post> post, bool isToModify)
    : postToUpload_(std::move(post)), isToModify_(isToModify) {
    // A new post, or one without a media list, starts with medias_ and originalItems_ empty.
    if (!isToModify_ || !postToUpload_ || !postToUpload_->main() || !postToUpload_->main()->medias()) return;
    std::string postId = text(postToUpload_->details()->postId());
    std::vector<std::shared_ptr<MyHV_Post_Main_Media>> items = postToUpload_->main()->medias()->elements();
    // Only the order matters afterwards, because saving numbers the media again from 1: sequences
    // 2, 5 and 9 are saved as 1, 2 and 3 if nothing is removed. The stable sort keeps items with
    // equal sequences in the order they came.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return MyHV_Json::int64(a->sequence()) < MyHV_Json::int64(b->sequence());
    });
    for (const auto& item : items) {
        if (!item) continue;
        // The original is kept under its plain key, so that entryFor can bring back fields the row
        // does not carry and the media picker can fetch a missing thumbnail.
        originalItems_[MyHV_Json::keyText(item->mediaId())] = item;
        // The item's own fields, with the stored bytes when the device has them.
        auto media = mediaFromItem(*item, postId);
        // A medium without a stored row is still listed, with its address and no bytes. It needs
        // no upload, as its address is already known.
        if (auto stored = item->getMedia(postId)) {
            media->setData(stored->data());
            media->setData_status(stored->data_status());
            media->setThumbnail_data(stored->thumbnail_data());
            media->setThumbnail_data_status(stored->thumbnail_data_status());
            media->setOwnerId(stored->ownerId());
        }
        medias_.push_back(media);
    }
}

MyPostModifierViewController::~MyPostModifierViewController() {
    // The table may be held elsewhere and outlive the editor, so it must stop calling back into
    // it. The table is missing when the view was never loaded.
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
}

std::shared_ptr<MyPostModifierViewController> MyPostModifierViewController::initToCreate() {
    auto posts = content_ui::postsManager();
    auto post = posts ? posts->createNewEmptyPostWithType("TYPE_NORMAL") : std::make_shared<MyHV_Post>();
    return std::make_shared<MyPostModifierViewController>(post, false);
}

std::shared_ptr<MyPostModifierViewController> MyPostModifierViewController::initWithPostToModify(
    std::shared_ptr<MyHV_Post> post) {
    // The editor changes a copy: the screen it was opened from shows the post as the store holds it, also
    // when the change is left unsaved or told failed.
    std::shared_ptr<MyHV_Post> copy;
    if (post) {
        copy = std::make_shared<MyHV_Post>();
        copy->setRecordServices(post->recordServices());
        // The copy is filled from the post's dictionary in Database mode, so it carries what that
        // form writes out.
        copy->setFromDictionary(post->getDictionary(MyHV_Mode::Database));
    }
    return std::make_shared<MyPostModifierViewController>(std::move(copy), true);
}

void MyPostModifierViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyPostModifierViewController::onClick_Back));
    screen_->header().setRightAction(ui::LocalizedWithDefault("strlocSave", "Save"),
                                     weakAction(*this, &MyPostModifierViewController::onClick_Save));
    screen_->header().rightButton().setAccessibilityIdentifier("saveButton");
    setView(screen_);
}

void MyPostModifierViewController::viewDidLoad() {
    pageTitle().setText(ui::Localized(isToModify_ ? "strlocPostCreator_Modifier_Title" : "strlocPostCreator_Creator_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyPostModifierMediaTableViewCell>(MyPostModifierMediaTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

void MyPostModifierViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // Runs on each appearance, so a return from one of the pushed choosers shows the current
    // values.
    tableView_->reloadData();
}

void MyPostModifierViewController::reloadData() {
    // Goes through a weak reference on the main thread, so the call does nothing once the editor
    // is gone.
    ui::WeakSelf weak(*this);
    weak.onMain([](auto& self) { self.tableView_->reloadData(); });
}

int MyPostModifierViewController::numberOfRowsInSection(ui::TableView&, int section) {
    // Section 3 begins with the row that adds a medium, followed by one row per medium. With two
    // media it has three rows, and row 2 shows medias_[1].
    return section == 3 ? 1 + int(medias_.size()) : 1;
}

double MyPostModifierViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    return indexPath.section == 3 && indexPath.row >= 1 ? 120 : ui::TableView::automaticDimension;
}

std::string MyPostModifierViewController::titleForHeaderInSection(ui::TableView&, int section) {
    // The order of the keys must match the section numbers used for the cells and the taps: 0
    // section, 1 title, 2 message, 3 media.
    const char* keys[] = {"strlocPostCreator_ChooseSection_Title", "strlocPostCreator_ChooseTitle_Title",
                          "strlocPostCreator_ChooseMessage_Title", "strlocPostCreator_ChooseMedia_Title"};
    return section >= 0 && section < 4 ? ui::Localized(keys[section]) : "";
}

std::shared_ptr<ui::TableViewCell> MyPostModifierViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    if (indexPath.section == 3 && indexPath.row >= 1) {
        auto cell = tableView.dequeueReusableCell(MyPostModifierMediaTableViewCell::kReuseIdentifier, indexPath);
        // Cells are reused, so what an earlier row left behind is cleared before the new content
        // goes in.
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<MyPostModifierMediaTableViewCell*>(cell.get()))
            row->setWithMedia(medias_.at(indexPath.row - 1), this);
        return cell;
    }
    std::string label;
    const auto& main = postToUpload_->main();
    switch (indexPath.section) {
        case 0: {
            auto sections = content_ui::sectionsManager();
            auto section = sections ? sections->getSection(text(postToUpload_->details()->sectionId())) : nullptr;
            // The placeholder also shows when the post names a section that the sections manager
            // cannot find; the id in the post stays as it is.
            label = section && section->details() ? section->details()->getTitleWithSpecialization()
                                                  : ui::Localized("strlocPostCreator_ChooseSection_PlaceHolder");
            break;
        }
        case 1:
            label = emptyOrNull(main->title()) ? ui::Localized("strlocPostCreator_ChooseTitle_PlaceHolder") : text(main->title());
            break;
        case 2:
            label = emptyOrNull(main->message()) ? ui::Localized("strlocPostCreator_ChooseMessage_PlaceHolder")
                                                 : text(main->message());
            break;
        default:
            // Only the first row of the media section gets here, since the media rows have
            // returned above.
            label = ui::Localized("strlocPostCreator_ChooseMedia_PlaceHolder");
    }
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) {
        row->setMyLabelText(label);
        row->myLabel().setTextColor(ui::Color::blackColor());
        row->setAccessibilityLabel(label);
    }
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    return cell;
}

void MyPostModifierViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    switch (indexPath.section) {
        case 0:
            return chooseSection();
        case 1:
            return chooseTitle();
        case 2:
            return chooseMessage();
        default:
            // A tap on a medium's own row does nothing; it is changed or removed through the
            // buttons in its cell.
            if (indexPath.row == 0) chooseNewMedia();
    }
}

void MyPostModifierViewController::chooseSection() {
    auto sections = content_ui::sectionsManager();
    std::vector<std::string> ids, values;
    if (sections) {
        for (const auto& section : sections->getAllSectionsToWriteOn()) {
            // The check comes before both lists grow, so ids and values stay matched index by
            // index. Skipping in only one of them would save a different section than the one
            // shown.
            if (!section || !section->details()) continue;
            ids.push_back(text(section->details()->sectionId()));
            values.push_back(section->details()->getTitleWithSpecialization());
        }
    }
    auto picker = std::make_shared<MyPickerStringMultiValueKeyViewController>(
        std::nullopt, ids, values, ui::Localized("strlocPostCreator_ChooseSection_Title"), true);
    ui::WeakSelf weak(*this);
    // The picker can outlive the editor, and a strong capture would keep the editor alive through
    // it. The other choosers hold it weakly for the same reason.
    picker->setSavedPressed([weak](const std::vector<std::string>& chosen) {
        if (auto self = weak.lock()) self->sectionChosen(chosen);
    });
    pushScreen(*this, picker);
}

void MyPostModifierViewController::chooseTitle() {
    auto editor = std::make_shared<MyModifierStringOneLineViewController>(
        text(postToUpload_->main()->title()), ui::Localized("strlocPostCreator_ChooseTitle_PlaceHolder"),
        ui::Localized("strlocPostCreator_ChooseTitle_Title"));
    ui::WeakSelf weak(*this);
    editor->setSavedPressed([weak](const std::string& value) {
        if (auto self = weak.lock()) self->titleChosen(value);
    });
    pushScreen(*this, editor);
}

void MyPostModifierViewController::chooseMessage() {
    auto editor = std::make_shared<MyModifierStringViewController>(
        text(postToUpload_->main()->message()), ui::Localized("strlocPostCreator_ChooseMessage_PlaceHolder"),
        ui::Localized("strlocPostCreator_ChooseMessage_Title"));
    ui::WeakSelf weak(*this);
    editor->setSavedPressed([weak](const std::string& value) {
        if (auto self = weak.lock()) self->messageChosen(value);
    });
    pushScreen(*this, editor);
}

void MyPostModifierViewController::chooseNewMedia() {
    auto picker = MyMediaPickerViewController::initWithMediaId("");
    ui::WeakSelf weak(*this);
    picker->setSavedPressed([weak](std::shared_ptr<MyHV_Media> media) {
        if (auto self = weak.lock()) self->mediaAdded(media);
    });
    pushScreen(*this, picker);
}

void MyPostModifierViewController::sectionChosen(const std::vector<std::string>& ids) {
    // Only the first chosen id counts. Choosing the section the post already has, or none, leaves
    // somethingChanged_ alone, so Back does not ask needlessly.
    if (!ids.empty() && ids.front() != text(postToUpload_->details()->sectionId())) {
        postToUpload_->details()->setSectionId(ids.front());
        somethingChanged_ = true;
    }
    reloadData();
}

void MyPostModifierViewController::titleChosen(const std::string& value) {
    // Confirming the text unchanged is not a change. The comparison goes through text(), the same
    // reading the chooser was opened with.
    if (value != text(postToUpload_->main()->title())) {
        postToUpload_->main()->setTitle(value);
        somethingChanged_ = true;
    }
    reloadData();
}

void MyPostModifierViewController::messageChosen(const std::string& value) {
    if (value != text(postToUpload_->main()->message())) {
        postToUpload_->main()->setMessage(value);
        somethingChanged_ = true;
    }
    reloadData();
}

void MyPostModifierViewController::mediaAdded(std::shared_ptr<MyHV_Media> media) {
    if (media) {
        medias_.push_back(std::move(media));
        somethingChanged_ = true;
    }
    reloadData();
}

void MyPostModifierViewController::cell_OnCLickTrash_onMedia(const std::shared_ptr<MyHV_Media>& media) {
    // Matches by pointer, not by content, so of two media with the same file only the tapped one
    // goes. The post's own media list is not touched here; it is rebuilt from medias_ on saving.
    medias_.erase(std::remove(medias_.begin(), medias_.end(), media), medias_.end());
    somethingChanged_ = true;
    reloadData();
}

void MyPostModifierViewController::cell_OnCLickModify_onMedia(const std::shared_ptr<MyHV_Media>& media) {
    if (!media) return;
    auto picker = MyMediaPickerViewController::initWithMedia(*media);
    // A medium of the post never downloaded here: its thumbnail is fetched for the picker's preview.
    if (!media->thumbnail_data()) {
        std::string postId = text(postToUpload_->details()->postId());
        // originalItems_ is keyed by the plain key, so the row's combined id is taken apart before
        // the lookup. A medium added in this editor has no entry, and nothing is fetched for it.
        auto item = originalItems_.find(MyHV_Media_Manager::getPost_PostMediaId(postId, text(media->mediaId())));
        if (item != originalItems_.end()) {
            std::weak_ptr<MyMediaPickerViewController> weakPicker = picker;
            item->second->getThumbnailForPost(postId, [weakPicker](std::shared_ptr<const MyHV_Picture> picture,
                                                                   pf::OptError) {
                if (!picture || !picture->data) return;
                // The answer may come on another thread, and the picker may have been closed by
                // then; hence the hop to the main queue and the weak pointer checked there.
                pf::mainQueue().async([weakPicker, data = picture->data] {
                    if (auto p = weakPicker.lock()) p->previewThumbnailArrived(data);
                });
            });
        }
    }
    ui::WeakSelf weak(*this);
    picker->setSavedPressed([weak, media](std::shared_ptr<MyHV_Media> changed) {
        auto self = weak.lock();
        if (!self) return;
        // Only the data and the caption decide whether something changed, so a thumbnail fetched
        // just for the preview does not count as an edit.
        if (changed && (changed->data() != media->data() || changed->caption() != media->caption())) {
            // Copies into the object that medias_ already holds, which keeps the medium's place in
            // the list and the pointer its row was given.
            media->copy(*changed);
            self->somethingChanged_ = true;
        }
        self->reloadData();
    });
    pushScreen(*this, picker);
}

void MyPostModifierViewController::onClick_Save() {
    // The checks run in order and only the first failure is told, so an untouched new post reports
    // that nothing changed rather than a missing section. Media are optional and not checked.
    const char* failure = nullptr;
    if (!somethingChanged_) {
        failure = "strlocPostCreator_Error_No_Changes";
    } else if (emptyOrNull(postToUpload_->details()->sectionId())) {
        failure = "strlocPostCreator_Error_No_Section";
    } else if (emptyOrNull(postToUpload_->main()->title())) {
        failure = "strlocPostCreator_Error_No_Title";
    } else if (emptyOrNull(postToUpload_->main()->message())) {
        failure = "strlocPostCreator_Error_No_Message";
    }
    if (failure) return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized(failure));
    uploadingMedias();
}

// Builds the post's entry for a medium in layers: the original entry first, then what the row
// says, then the original's values again wherever the row has null. The key and the sequence come
// last, so neither copy can overwrite them.
std::shared_ptr<MyHV_Post_Main_Media> MyPostModifierViewController::entryFor(const MyHV_Media& media,
                                                                             const std::string& key,
                                                                             std::int64_t sequence) {
    auto entry = std::make_shared<MyHV_Post_Main_Media>();
    if (auto it = originalItems_.find(key); it != originalItems_.end()) entry->copy(*it->second);
    entry->copyFromMedia(media);
    // What the row does not say (a server media's caption or picture size) stays as the post had it.
    if (auto it = originalItems_.find(key); it != originalItems_.end()) {
        const auto& original = *it->second;
        // Tests for null only, so a caption the member emptied to an empty string is kept and the
        // old one does not come back.
        if (media.caption().is_null()) entry->setCaption(original.caption());
        if (media.thumbnail_width().is_null()) entry->setThumbnail_width(original.thumbnail_width());
        if (media.thumbnail_height().is_null()) entry->setThumbnail_height(original.thumbnail_height());
        if (media.data_size().is_null()) entry->setFile_size(original.file_size());
    }
    // The list is keyed by the plain key, not by the combined id the row carries.
    entry->setMediaId(key);
    entry->setSequence(sequence);
    return entry;
}

// Runs through the media from the start, stops at the first one without an address, uploads it and
// is called again when that succeeds. With three media of which the second is already uploaded,
// the first pass uploads 1, the second uploads 3, and the third finds none left and writes the
// post. Passes follow one another, so the numbers in the progress text and the media list never
// come from two uploads at once.
void MyPostModifierViewController::uploadingMedias() {
    hud_.showHUD(*view(), ui::Localized("strlocSaving"));
    auto& items = postToUpload_->main()->medias();
    // Each pass rebuilds the list from nothing, which is how removed media drop out and the
    // sequences close up. The list is complete only after a pass that reaches the end of the loop.
    items->setElements({});
    std::string postId = text(postToUpload_->details()->postId());
    auto network = MyPendrake::networkManager();
    auto postsClient = network ? network->postsNetworkManager() : nullptr;
    auto db = MyPendrake::dbManager();
    auto mediaTable = db ? db->mediaDBManager() : nullptr;
    std::int64_t p = 0;
    for (const auto& m : medias_) {
        ++p;
        // An id is given once and then stays on the medium, so a later pass or a second Save after
        // a failure uses the same key instead of adding another entry.
        if (emptyOrNull(m->mediaId())) {
            std::string key = postsClient ? postsClient->createPostMediaID(postId) : "";
            m->setMediaId(MyHV_Media_Manager::getPost_MediaId(postId, key));
        }
        std::string key = MyHV_Media_Manager::getPost_PostMediaId(postId, text(m->mediaId()));
        items->insertUpdateMedia(entryFor(*m, key, p));
        // Each pass stores the row again, so an address gained by an upload reaches the device's
        // table in the pass that follows it.
        if (mediaTable) mediaTable->insertUpdateMedia(*m);
        if (!emptyOrNull(m->data_url())) continue;
        hud_.showHUD(*view(), ui::LocalizedFormat("strlocPostCreator_Saving_Media_X", p));
        auto posts = content_ui::postsManager();
        if (!posts) return postSavedError(ui::LocalizedFormat("strlocPostCreator_Error_saving_media", p, mediaNamed(*m)));
        ui::WeakSelf weak(*this);
        // The upload gets its own copies of the bytes; the medium keeps its own for another try if
        // this one fails.
        MyHV_Posts_Manager::Bytes data = m->data() ? *m->data() : MyHV_Posts_Manager::Bytes{};
        MyHV_Posts_Manager::Bytes thumbnail = m->thumbnail_data() ? *m->thumbnail_data() : MyHV_Posts_Manager::Bytes{};
        posts->uploadData(
            std::move(data), std::move(thumbnail), text(m->media_type()), text(m->caption()), key, postId, p,
            [weak, m, p](std::shared_ptr<MyHV_Post_Main_Media> item, pf::OptError error) {
                weak.onMain([m, p, item, error](auto& self) {
                    if (error || !item) {
                        return self.postSavedError(ui::LocalizedFormat(
                            refused(error) ? "strlocPostCreator_Error_media_refused" : "strlocPostCreator_Error_saving_media",
                            p, mediaNamed(*m)));
                    }
                    self.postToUpload_->main()->medias()->insertUpdateMedia(item);
                    // The addresses are what lets the work move on: the next pass empties the
                    // list, finds this medium with an address, and goes past it to the next.
                    m->setData_url(item->file_url());
                    m->setThumbnail_url(item->thumbnail_url());
                    self.uploadingMedias();
                });
            });
        return;
    }
    // Reached only when the whole loop ran without starting an upload, so the entries written with
    // the post have their addresses.
    if (isToModify_) {
        modifyPost();
    } else {
        createPost();
    }
}

void MyPostModifierViewController::createPost() { writePost(false); }
void MyPostModifierViewController::modifyPost() { writePost(true); }

// Creating and modifying differ only in the call made at the end; progress text, answer handling
// and messages are shared.
void MyPostModifierViewController::writePost(bool modify) {
    hud_.showHUD(*view(), ui::Localized("strlocPostCreator_Saving_Creating_Post"));
    auto posts = content_ui::postsManager();
    if (!posts) return postSavedError(ui::Localized("strlocErrorConnection"));
    ui::WeakSelf weak(*this);
    auto done = [weak](std::shared_ptr<MyHV_Post>, pf::OptError error) {
        // The answer can arrive off the main thread and after the editor has closed. The post is
        // then written all the same, but nobody is told.
        weak.onMain([error](auto& self) {
            if (error)
                return self.postSavedError(ui::Localized(refused(error) ? "strlocPostCreator_Error_Refused"
                                                                        : "strlocErrorConnection"));
            self.postSavedSuccess();
        });
    };
    if (modify) {
        posts->modifyPost(postToUpload_, done);
    } else {
        posts->createNewPost(postToUpload_, done);
    }
}

void MyPostModifierViewController::postSavedSuccess() {
    hud_.hideHUD();
    alertWithTitle(ui::Localized("strlocAlertSuccessTitle"), ui::Localized("strlocAlertSuccessTitle"));
    // Closes directly instead of through onClick_Back, because somethingChanged_ is still set and
    // would bring up the question about unsaved changes.
    popScreen(*this);
}

void MyPostModifierViewController::postSavedError(const std::string& message) {
    // The screen stays open with the edits and somethingChanged_ intact, so Save can be pressed
    // again. Media uploaded before the failure have their addresses and are not sent a second
    // time.
    hud_.hideHUD();
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), message);
}

void MyPostModifierViewController::onClick_Back() {
    // The flag is also set after a change that was later undone by hand, so the question can
    // appear although the post reads as before.
    if (somethingChanged_) return createConfirmClose();
    popScreen(*this);
}

void MyPostModifierViewController::createConfirmClose() {
    auto alert = ui::AlertController::alertControllerWithTitle(
        ui::Localized("strlocConfirmClose"), ui::Localized("strlocConfirmCloseMessage"), ui::AlertControllerStyle::Alert);
    alert->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    // Leaving needs no undoing: the fields were changed on the editor's own post object, which
    // goes with the screen.
    alert->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocConfirmClose"), ui::AlertActionStyle::Default,
                                                      [weak](ui::AlertAction&) {
                                                          if (auto self = weak.lock()) popScreen(*self);
                                                      }));
    alert->view()->setTintColor(ui::Color::systemBlue());
    // The navigation controller presents the alert when there is one, otherwise the editor does.
    ui::ViewController* from = navigationController() ? static_cast<ui::ViewController*>(navigationController()) : this;
    from->presentViewController(alert, true);
}
