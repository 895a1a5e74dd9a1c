#pragma once
// Read-only details of one message: its fields and status in words, and its
// attributes one key a row. Filled once when the view loads. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatInfoMessageTVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    ChatMessage message;
    // The status as shown: the code, and "(code) name" for the named codes.
    static std::string statusText(std::int32_t status);
    // The rows (caption, value) in order.
    std::vector<std::pair<std::string, std::string>> rows() const;

    void loadView() override;
    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView&, int) override { return int(rows_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::shared_ptr<ui::TableView> tableView_;
    std::vector<std::pair<std::string, std::string>> rows_;
};

class ChatInfoMessageAttributesTVC : public ui::ViewController, public ui::TableViewDataSource {
public:
    pf::Json attributes;
    void loadView() override;
    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView&, int) override { return int(keys_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::shared_ptr<ui::TableView> tableView_;
    std::vector<std::string> keys_;
};

}  // namespace chat
