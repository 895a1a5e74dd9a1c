#include "chat_engine_ui/chat_create_group_vc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_pickers.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/navigation_controller.h"

namespace chat {

void ChatCreateGroupVC::loadView() {
    ui::ViewController::loadView();
    name_ = std::make_shared<ui::TextField>(ui::Rect(16, 24, view()->bounds().width() - 32, 40));
    name_->setAutoresizingMask(ui::FlexibleWidth);
    name_->setBorderStyle(ui::BorderStyle::RoundedRect);
    name_->setAccessibilityIdentifier("groupNameField");
    view()->addSubview(name_);
}

void ChatCreateGroupVC::viewDidLoad() {
    setTitle(ChatLocal::translate("NewGroup"));
    navigationItem().setTitle(title());
    name_->setPlaceholder(ChatLocal::translate("Group name"));
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
        if (auto s = std::dynamic_pointer_cast<ChatCreateGroupVC>(weak.lock())) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    auto next = ui::BarButtonItem::withTitle(ChatLocal::translate("Next"), [weak] {
        if (auto s = std::dynamic_pointer_cast<ChatCreateGroupVC>(weak.lock())) s->nextAction();
    });
    next->setAccessibilityIdentifier("next");
    navigationItem().setLeftBarButtonItem(cancel);
    navigationItem().setRightBarButtonItem(next);
}

void ChatCreateGroupVC::nextAction() {
    std::string name = ChatSelectUserLocalVC::prepareTextToSearch(name_->text());
    if (name.empty()) return;  // a group needs a name
    auto members = std::make_shared<ChatSelectGroupMembersLocalVC>();
    members->groupName = name;
    members->completionCallback = completionCallback;
    if (auto* nav = navigationController()) nav->pushViewController(members, true);
}

void ChatCreateGroupVC::cancelAction() {
    auto callback = completionCallback;
    view()->endEditing(true);
    dismissViewControllerAnimated(true, [callback] {
        if (callback) callback(std::nullopt, true);
    });
}

void ChatSelectGroupMembersLocalVC::loadView() {
    ui::ViewController::loadView();
    searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, view()->bounds().width(), ui::SearchBar::kHeight));
    searchBar_->setAutoresizingMask(ui::FlexibleWidth);
    searchBar_->setAccessibilityIdentifier("searchBar");
    view()->addSubview(searchBar_);
    auto bounds = view()->bounds();
    tableView_ = std::make_shared<ui::TableView>(
        ui::Rect(0, ui::SearchBar::kHeight, bounds.width(), bounds.height() - ui::SearchBar::kHeight));
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("membersTable");
    view()->addSubview(tableView_);
}

void ChatSelectGroupMembersLocalVC::viewDidLoad() {
    setTitle(groupName);
    navigationItem().setTitle(groupName);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto create = ui::BarButtonItem::withTitle(ChatLocal::translate("Create"), [weak] {
        if (auto s = std::dynamic_pointer_cast<ChatSelectGroupMembersLocalVC>(weak.lock())) s->createAction();
    });
    create->setAccessibilityIdentifier("create");
    navigationItem().setRightBarButtonItem(create);
    searchBar_->setDelegate(this);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    search();
}

void ChatSelectGroupMembersLocalVC::search() {
    auto engine = chatEngine();
    if (!engine || !engine->contactsDB()) return;
    std::string me = engine->loggedUser() ? engine->loggedUser()->userId.value_or("") : "";
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    engine->contactsDB()->searchContactsByFullnameSynchronized(
        ChatSelectUserLocalVC::prepareTextToSearch(searchBar_->text()), [weak, me](const std::vector<ChatUser>& found) {
            pf::mainQueue().async([weak, me, found] {
                auto s = std::dynamic_pointer_cast<ChatSelectGroupMembersLocalVC>(weak.lock());
                if (!s) return;
                s->users.clear();
                for (const auto& u : found)
                    if (u.userId != me) s->users.push_back(u);  // the creator is a member anyway
                s->tableView_->reloadData();
            });
        });
}

std::shared_ptr<ui::TableViewCell> ChatSelectGroupMembersLocalVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                       ui::IndexPath indexPath) {
    const auto& user = users[std::size_t(indexPath.row)];
    auto cell = tableView.dequeueReusableCell("member");
    if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Subtitle, "member");
    cell->textLabel().setText(user.fullname());
    cell->detailTextLabel().setText(user.userId.value_or(""));
    cell->setAccessoryType(selected.count(user.userId.value_or("")) ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
    cell->setAccessibilityLabel(user.fullname());
    return cell;
}

void ChatSelectGroupMembersLocalVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    std::string id = users[std::size_t(indexPath.row)].userId.value_or("");
    if (!selected.erase(id)) selected.insert(id);
    tableView.reloadRowsAtIndexPaths({indexPath});
}

void ChatSelectGroupMembersLocalVC::createAction() {
    auto engine = chatEngine();
    if (creating_ || !engine || !engine->loggedUser() || !engine->loggedUser()->userId) return;
    creating_ = true;
    std::vector<std::string> ids{*engine->loggedUser()->userId};
    ids.insert(ids.end(), selected.begin(), selected.end());
    ChatGroup group(engine->newGroupId(), groupName);
    group.owner = engine->loggedUser()->userId;
    group.members = ChatGroup::membersArray2Dictionary(ids);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto callback = completionCallback;
    engine->createGroup(group, [weak, callback](const ChatGroup& created, const pf::OptError& error) {
        auto s = std::dynamic_pointer_cast<ChatSelectGroupMembersLocalVC>(weak.lock());
        if (error) {
            pf::logLine("Group creation failed: " + error->description);
            if (s) s->creating_ = false;
        }
        if (!s) return;
        s->view()->endEditing(true);
        // The failure row (status 0) of a refused creation stays in the list; the group is returned either way.
        s->dismissViewControllerAnimated(true, [callback, created] {
            if (callback) callback(created, false);
        });
    });
}

}  // namespace chat
