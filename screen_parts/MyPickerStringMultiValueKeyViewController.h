#pragma once
// The value picker: a list of (id, shown text) pairs from which the member chooses one (single-choice
// mode) or several ids; invalid ids are shown greyed and cannot be chosen. Save hands the chosen ids, in
// list order, to the save block and pops; going back hands nothing. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyPickerStringMultiValueKeyViewController : public ui::ViewController,
                                                  public ui::TableViewDataSource,
                                                  public ui::TableViewDelegate {
public:
    using SavedPressed = std::function<void(const std::vector<std::string>& ids)>;
    static constexpr const char* kReuseIdentifier = "cellIdentifier";

    // `values` holds one shown text per id.
    MyPickerStringMultiValueKeyViewController(std::optional<std::vector<std::string>> selectedIds,
                                              std::vector<std::string> ids, std::vector<std::string> values,
                                              std::string title, bool onlyOne);
    MyPickerStringMultiValueKeyViewController(std::optional<std::vector<std::string>> selectedIds,
                                              std::vector<std::string> ids, std::vector<std::string> values,
                                              std::string title);
    MyPickerStringMultiValueKeyViewController(std::optional<std::vector<std::string>> selectedIds,
                                              std::vector<std::string> ids, std::vector<std::string> invalidIds,
                                              std::vector<std::string> values, std::string title);

    void setSavedPressed(SavedPressed block) { savedPressed_ = std::move(block); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    bool isSelected(const std::string& id) const;
    bool isAnInvalidId(const std::string& id) const;
    void reloadData();
    // What a tap on the row does.
    void toggle(int row);
    // The ids the save hands over: the list's ids that are chosen, in list order.
    std::vector<std::string> chosenIds() const;
    void savePressed();
    void onClick_back();

    ui::TableView& tableView() { return *tableView_; }

    int numberOfRowsInSection(ui::TableView&, int) override { return int(ids_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::vector<std::string> ids_;
    std::vector<std::string> values_;
    std::vector<std::string> idsSelected_;
    std::optional<std::vector<std::string>> invalidIds_;
    bool onlyOne_ = false;
    std::string title_;
    SavedPressed savedPressed_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> saveButton_;
    std::shared_ptr<MyHeaderScreenView> screen_;
};
