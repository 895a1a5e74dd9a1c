#pragma once
// Member rows that read the member's public record before filling the row: a record that cannot be read
// shows the placeholder and no name, and an answer for a member the row no longer shows is dropped.
// Main thread only; the reads may answer on other threads.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/table_view_cell.h"

class MyHV_User_Public;

class MyChatPeopleRows {
public:
    // fill(cell, user or null) runs on the main queue while the cell still shows userId.
    using Fill = std::function<void(ui::TableViewCell& cell, const std::shared_ptr<MyHV_User_Public>& user)>;
    void show(const std::shared_ptr<ui::TableViewCell>& cell, const std::string& userId, Fill fill);

private:
    // What each row shows now, shared with the pending reads.
    std::shared_ptr<std::map<const ui::TableViewCell*, std::string>> shown_ =
        std::make_shared<std::map<const ui::TableViewCell*, std::string>>();
};

// For rows that need a record to draw: an empty member (no details) stands for one that cannot be read.
std::shared_ptr<MyHV_User_Public> memberOrEmpty(const std::shared_ptr<MyHV_User_Public>& user);
