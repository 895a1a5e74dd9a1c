/*
 * Turns one message into caption and value rows, and its attributes into a second table reached
 * from the first. Each screen takes a snapshot in viewDidLoad, so message or attributes must be
 * set before the view loads; a later change does not reach the list of rows. The table callbacks
 * then index that snapshot, whose size is also the row count, which keeps the indexes in range.
 */
#include "chat_engine_ui/chat_info_message_tvc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/date.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/localized.h"
#include "platform/ui/storyboard.h"

namespace chat {

namespace {

// Sized from the parent's bounds, so the parent view has to exist: both callers run the base
// loadView first.
std::shared_ptr<ui::TableView> makeTable(ui::View& parent, const char* name) {
    auto table = std::make_shared<ui::TableView>(parent.bounds());
    table->setAutoresizingMask(ui::FlexibleSize);
    table->setAccessibilityIdentifier(name);
    parent.addSubview(table);
    return table;
}

// Caption, value and accessibility label are all written on each call, so a recycled cell shows
// nothing of its former row.
std::shared_ptr<ui::TableViewCell> valueCell(ui::TableView& table, const std::string& caption, const std::string& value) {
    auto cell = table.dequeueReusableCell("property-cell");
    if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Value1, "property-cell");
    cell->textLabel().setText(caption);
    cell->detailTextLabel().setText(value);
    cell->setAccessibilityLabel(caption + ": " + value);
    return cell;
}

}  // namespace

// The English name is the key handed to translate, so rewording it here also changes the lookup. A
// code without a case, such as kUploading, comes back as the bare number.
std::string ChatInfoMessageTVC::statusText(std::int32_t code) {
    const char* name = nullptr;
    switch (code) {
    case status::kFailed: name = "Failed"; break;
    case status::kSending: name = "Sending"; break;
    case status::kQueued: name = "Queued"; break;
    case status::kSent: name = "Sent"; break;
    case status::kServerReceived: name = "Server received"; break;
    case status::kRecipientReceived: name = "Recipient received"; break;
    case status::kRecipientSeen: name = "Recipient seen"; break;
    default: return std::to_string(code);
    }
    return "(" + std::to_string(code) + ") " + ChatLocal::translate(name);
}

std::vector<std::pair<std::string, std::string>> ChatInfoMessageTVC::rows() const {
    // Absent attributes, or JSON that is not an object, count as zero and end up as "-"; an object
    // with two keys gives "2 attributes".
    std::size_t attributeCount = message.attributes && message.attributes->is_object() ? message.attributes->size() : 0;
    return {
        {"Type", message.mtype.value_or("")},
        {"Subtype", message.subtype.value_or("-")},
        {"Date", pf::formatDate(pf::Date::fromSeconds(message.date), "dd MMM yyyy HH:mm")},
        {"Status", statusText(message.status)},
        {"Sender", message.senderFullname.value_or("")},
        {"Sender id", message.sender.value_or("")},
        {"Recipient", message.recipientFullName.value_or("")},
        {"Recipient id", message.recipient.value_or("")},
        {"Language", message.lang.value_or("")},
        {"Channel", message.channel_type.value_or("")},
        {"Message id", message.messageId.value_or("")},
        {"Attributes", attributeCount ? std::to_string(attributeCount) + " attributes" : "-"},
    };
}

void ChatInfoMessageTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = makeTable(*view(), "messageInfoTable");
}

void ChatInfoMessageTVC::viewDidLoad() {
    setTitle("Message info");
    navigationItem().setTitle("Message info");
    // Filled before the table gets its data source, so the first row count it asks for is already
    // the final one.
    rows_ = rows();
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

std::shared_ptr<ui::TableViewCell> ChatInfoMessageTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                             ui::IndexPath indexPath) {
    const auto& [caption, value] = rows_[std::size_t(indexPath.row)];
    return valueCell(tableView, caption, value);
}

void ChatInfoMessageTVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    // The row is recognised by its caption and the "-" means there is nothing to open, so both
    // texts must stay the same as in rows().
    if (rows_[std::size_t(indexPath.row)].first != "Attributes" || rows_[std::size_t(indexPath.row)].second == "-") return;
    auto attributes = message.attributes.value_or(pf::Json::object());
    ui::Storyboard::performSegue(kChatStoryboard, "attributes", *this, [&](ui::ViewController& destination) {
        if (auto* screen = dynamic_cast<ChatInfoMessageAttributesTVC*>(&destination)) screen->attributes = attributes;
    });
}

void ChatInfoMessageAttributesTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = makeTable(*view(), "messageAttributesTable");
}

void ChatInfoMessageAttributesTVC::viewDidLoad() {
    setTitle("Attributes");
    navigationItem().setTitle("Attributes");
    // Anything but an object leaves keys_ empty, so the table has no rows and no cell looks up a
    // key.
    if (attributes.is_object())
        for (const auto& [key, value] : attributes.items()) keys_.push_back(key);
    tableView_->setDataSource(this);
}

std::shared_ptr<ui::TableViewCell> ChatInfoMessageAttributesTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                       ui::IndexPath indexPath) {
    const auto& key = keys_[std::size_t(indexPath.row)];
    const auto& value = attributes[key];
    // A string is taken out as plain text because dump would put it in quotes; numbers, lists and
    // nested objects appear as their JSON text.
    return valueCell(tableView, key, value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace chat
