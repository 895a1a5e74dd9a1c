#include "chat_engine_ui/chat_pickers.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "chat_engine_ui/chat_synch_forwarder.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/weak_self.h"

namespace chat {

namespace {

std::shared_ptr<ui::Label> tagged(ui::View& parent, int tag, ui::Rect frame, ui::Font font) {
    auto label = std::make_shared<ui::Label>(frame, "");
    label->setTag(tag);
    label->setFont(font);
    label->setAutoresizingMask(ui::FlexibleWidth);
    parent.addSubview(label);
    return label;
}

std::shared_ptr<ui::TableView> makePickerTable(ui::ViewController& owner, double top) {
    auto bounds = owner.view()->bounds();
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, top, bounds.width(), bounds.height() - top));
    table->setAutoresizingMask(ui::FlexibleSize);
    owner.view()->addSubview(table);
    return table;
}

}  // namespace

// ---- contact picker

ChatSelectUserLocalVC::~ChatSelectUserLocalVC() { disposeResources(); }

void ChatSelectUserLocalVC::loadView() {
    ui::ViewController::loadView();
    searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, view()->bounds().width(), ui::SearchBar::kHeight));
    searchBar_->setAutoresizingMask(ui::FlexibleWidth);
    searchBar_->setAccessibilityIdentifier("searchBar");
    view()->addSubview(searchBar_);
    tableView_ = makePickerTable(*this, ui::SearchBar::kHeight);
    tableView_->setAccessibilityIdentifier("contactsTable");
    tableView_->setRowHeight(56);
    emptyLine_ = addEmptyListLine(*view(), *tableView_, ChatLocal::translate("NoContactsFound"), "noContactsFound");
}

void ChatSelectUserLocalVC::viewDidLoad() {
    users.clear();
    setTitle(ChatLocal::translate(group ? "Add member" : "NewMessage"));
    navigationItem().setTitle(title());
    ui::WeakSelf weak(*this);
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
        if (auto s = weak.lock()) s->CancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    navigationItem().setLeftBarButtonItem(cancel);
    searchBar_->setDelegate(this);
    tableView_->registerCell("WaitCell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "WaitCell");
        auto spinner = std::make_shared<ui::ActivityIndicator>(ui::Rect(16, 18, 20, 20));
        spinner->setTag(1);
        cell->contentView().addSubview(spinner);
        tagged(cell->contentView(), 2, ui::Rect(48, 16, 300, 24), ui::Font::system(16));
        cell->setSelectionStyle(ui::CellSelectionStyle::None);
        return cell;
    });
    tableView_->registerCell("UserCell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "UserCell");
        tagged(cell->contentView(), 2, ui::Rect(16, 6, 340, 24), ui::Font::system(17));
        tagged(cell->contentView(), 3, ui::Rect(16, 30, 340, 18), ui::Font::system(13));
        return cell;
    });
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    if (auto engine = chatEngine()) contacts_ = engine->contactsSynchronizer();
    setupSynchronizing();
    if (contacts_) {
        auto picker = [weak] { return weak.lock(); };
        subscription_ = std::make_shared<ChatSynchForwarder>(
            [picker] {
                if (auto p = picker()) p->synchStart();
            },
            [picker] {
                if (auto p = picker()) p->synchEnd();
            });
        contacts_->addSynchSubscriber(subscription_);
    }
}

void ChatSelectUserLocalVC::setupSynchronizing() {
    synchronizing = contacts_ && contacts_->synchronizing();
    searchBar_->setUserInteractionEnabled(!synchronizing);
    if (synchronizing) return;
    searchBar_->becomeFirstResponder();
    search();
}

std::string ChatSelectUserLocalVC::prepareTextToSearch(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void ChatSelectUserLocalVC::searchBarTextDidChange(ui::SearchBar&, const std::string&) {
    // Changes made in one pass of the run loop lead to one search.
    unsigned generation = ++searchGeneration_;
    ui::WeakSelf weak(*this);
    weak.onMain([generation](ChatSelectUserLocalVC& s) {
        if (s.searchGeneration_ == generation) s.search();
    });
}

void ChatSelectUserLocalVC::search() {
    textToSearch = prepareTextToSearch(searchBar_->text());
    auto engine = chatEngine();
    if (!engine || !engine->contactsDB()) return;
    ui::WeakSelf weak(*this);
    // The text is a bound value of the store's query: quotes, "%" and "_" match themselves.
    engine->contactsDB()->searchContactsByFullnameSynchronized(textToSearch,
                                                               [weak](const std::vector<ChatUser>& found) {
                                                                   weak.onMain([found](auto& s) {
                                                                       s.users = found;
                                                                       s.searchAnswered_ = true;
                                                                       s.reloadRows();
                                                                   });
                                                               });
}

void ChatSelectUserLocalVC::reloadRows() {
    tableView_->reloadData();
    emptyLine_->setHidden(synchronizing || !searchAnswered_ || !users.empty());
}

int ChatSelectUserLocalVC::numberOfRowsInSection(ui::TableView&, int) {
    return synchronizing ? 1 : int(users.size());
}

std::shared_ptr<ui::TableViewCell> ChatSelectUserLocalVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                               ui::IndexPath indexPath) {
    return ChatUserCellConfigurator(*this).configureCellAtIndexPath(tableView, indexPath);
}

std::shared_ptr<ui::TableViewCell> ChatUserCellConfigurator::configureCellAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    if (vc_.synchronizing) {
        auto cell = tableView.dequeueReusableCell("WaitCell", indexPath);
        if (auto* spinner = dynamic_cast<ui::ActivityIndicator*>(cell->viewWithTag(1))) spinner->startAnimating();
        if (auto* label = dynamic_cast<ui::Label*>(cell->viewWithTag(2)))
            label->setText(ChatLocal::translate("Synchronizing contacts"));
        return cell;
    }
    auto cell = tableView.dequeueReusableCell("UserCell", indexPath);
    setupUserLabel(vc_.users[std::size_t(indexPath.row)], *cell);
    return cell;
}

void ChatUserCellConfigurator::setupUserLabel(const ChatUser& user, ui::TableViewCell& cell) {
    bool member = vc_.group && user.userId && vc_.group->isMember(*user.userId);
    auto* name = dynamic_cast<ui::Label*>(cell.viewWithTag(2));
    auto* detail = dynamic_cast<ui::Label*>(cell.viewWithTag(3));
    ui::Color color = member ? ui::Color::grayColor() : ui::Color::blackColor();
    cell.setSelectionStyle(member ? ui::CellSelectionStyle::None : ui::CellSelectionStyle::Default);
    if (name) {
        name->setText(user.fullname());
        name->setTextColor(color);
    }
    if (detail) {
        detail->setText(member ? ChatLocal::translate("Just in group") : user.userId.value_or(""));
        detail->setTextColor(color);
    }
    cell.setAccessibilityLabel(user.fullname());
}

void ChatSelectUserLocalVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (synchronizing || indexPath.row >= int(users.size())) return;
    ChatUser user = users[std::size_t(indexPath.row)];
    if (!group) {
        selectUser(user);
        return;
    }
    if (user.userId && group->isMember(*user.userId)) return;
    addUserToGroup(user);
}

void ChatSelectUserLocalVC::addUserToGroup(const ChatUser& user) {
    std::string title = ChatLocal::translate("Add user to group");
    for (const std::string& part : {user.fullname(), group->name.value_or("")}) {
        if (auto at = title.find("%@"); at != std::string::npos) title.replace(at, 2, part);
    }
    auto sheet = ui::AlertController::alertControllerWithTitle(title, "", ui::AlertControllerStyle::ActionSheet);
    ui::WeakSelf weak(*this);
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Add"), ui::AlertActionStyle::Default,
                                                      [weak, user](ui::AlertAction&) {
                                                          if (auto s = weak.lock()) s->selectUser(user);
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Cancel"), ui::AlertActionStyle::Default));
    presentViewController(sheet, true);
}

void ChatSelectUserLocalVC::selectUser(const ChatUser& user) { close(user, false); }

void ChatSelectUserLocalVC::CancelAction() { close(std::nullopt, true); }

void ChatSelectUserLocalVC::close(const std::optional<ChatUser>& user, bool cancelled) {
    disposeResources();
    view()->endEditing(true);
    if (!completionCallback || closed_) return;
    closed_ = true;
    auto callback = completionCallback;
    dismissViewControllerAnimated(true, [callback, user, cancelled] { callback(user, cancelled); });
}

void ChatSelectUserLocalVC::disposeResources() {
    if (contacts_ && subscription_) contacts_->removeSynchSubscriber(subscription_);
    subscription_.reset();
}

// ---- group picker

void ChatSelectGroupLocalTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = makePickerTable(*this, 0);
    tableView_->setAccessibilityIdentifier("groupsTable");
    tableView_->setRowHeight(56);
    emptyLine_ = addEmptyListLine(*view(), *tableView_, ChatLocal::translate("NoGroupsYet"), "noGroupsYet");
}

void ChatSelectGroupLocalTVC::viewDidLoad() {
    groups.clear();
    setTitle(ChatLocal::translate("Select group"));
    navigationItem().setTitle(title());
    ui::WeakSelf weak(*this);
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
        if (auto s = weak.lock()) s->CancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    navigationItem().setLeftBarButtonItem(cancel);
    tableView_->registerCell("group_cell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "group_cell");
        auto picture = std::make_shared<ui::ImageView>(ui::Rect(12, 8, 40, 40));
        picture->setTag(1);
        picture->makeCircular();
        cell->contentView().addSubview(picture);
        tagged(cell->contentView(), 2, ui::Rect(64, 16, 290, 24), ui::Font::system(17));
        return cell;
    });
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    loadGroups();
}

void ChatSelectGroupLocalTVC::loadGroups() {
    groups.clear();
    if (auto engine = chatEngine())
        for (const auto& [id, group] : engine->allGroups()) groups.push_back(group);
    tableView_->reloadData();
    emptyLine_->setHidden(!groups.empty());
}

std::shared_ptr<ui::TableViewCell> ChatSelectGroupLocalTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                 ui::IndexPath indexPath) {
    const auto& group = groups[std::size_t(indexPath.row)];
    auto cell = tableView.dequeueReusableCell("group_cell", indexPath);
    if (auto* label = dynamic_cast<ui::Label*>(cell->viewWithTag(2))) label->setText(group.name.value_or(""));
    if (auto* picture = dynamic_cast<ui::ImageView*>(cell->viewWithTag(1)))
        picture->setImage(CellConfigurator::avatarTypeDirect(false));
    cell->setAccessibilityLabel(group.name.value_or(""));
    return cell;
}

void ChatSelectGroupLocalTVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < int(groups.size())) selectGroup(groups[std::size_t(indexPath.row)]);
}

void ChatSelectGroupLocalTVC::selectGroup(const std::optional<ChatGroup>& group) { close(group, false); }

void ChatSelectGroupLocalTVC::CancelAction() {
    pf::logLine("disposing resources");
    view()->endEditing(true);
    close(std::nullopt, true);
}

void ChatSelectGroupLocalTVC::close(const std::optional<ChatGroup>& group, bool cancelled) {
    if (!completionCallback) return;
    auto callback = completionCallback;
    completionCallback = nullptr;  // called once
    dismissViewControllerAnimated(true, [callback, group, cancelled] { callback(group, cancelled); });
}

}  // namespace chat
