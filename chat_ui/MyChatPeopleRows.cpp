#include "chat_ui/MyChatPeopleRows.h"

#include "chat_ui/MyChatManagers.h"
#include "model/MyHV_User_Public.h"
#include "services/MyHV_Users_Public_Manager.h"

void MyChatPeopleRows::show(const std::shared_ptr<ui::TableViewCell>& cell, const std::string& userId, Fill fill) {
    (*shown_)[cell.get()] = userId;
    std::weak_ptr<ui::TableViewCell> weakCell = cell;
    std::weak_ptr<std::map<const ui::TableViewCell*, std::string>> weakShown = shown_;
    auto apply = [weakCell, weakShown, userId, fill](std::shared_ptr<MyHV_User_Public> user) {
        MyChatManagers::onMain([weakCell, weakShown, userId, fill, user] {
            auto row = weakCell.lock();
            auto shown = weakShown.lock();
            if (!row || !shown) return;
            auto it = shown->find(row.get());
            if (it == shown->end() || it->second != userId) return;
            fill(*row, user);
        });
    };
    auto users = MyChatManagers::usersPublic();
    if (!users) return apply(nullptr);
    users->getUserPublic(userId, [apply](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        apply(error ? nullptr : user);
    });
}

std::shared_ptr<MyHV_User_Public> memberOrEmpty(const std::shared_ptr<MyHV_User_Public>& user) {
    if (user) return user;
    auto empty = std::make_shared<MyHV_User_Public>();
    empty->setDetails(nullptr);
    return empty;
}
