#pragma once
// A search field with an optional Cancel button. Typing reports the text,
// Return reports the search button, Cancel reports itself; each goes to the
// delegate.
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/text_field.h"

namespace ui {

class SearchBar;

class SearchBarDelegate {
public:
    virtual ~SearchBarDelegate() = default;
    virtual void searchBarTextDidChange(SearchBar& searchBar, const std::string& searchText) {}
    virtual void searchBarSearchButtonClicked(SearchBar& searchBar) {}
    virtual void searchBarCancelButtonClicked(SearchBar& searchBar) {}
    virtual void searchBarTextDidBeginEditing(SearchBar& searchBar) {}
    virtual void searchBarTextDidEndEditing(SearchBar& searchBar) {}
};

class SearchBar : public View, private TextFieldDelegate {
public:
    static constexpr double kHeight = 44;
    explicit SearchBar(Rect frame = {});
    ~SearchBar() override;

    std::string text() const { return field_->text(); }
    // Setting the text by code reports no change, as in the kit.
    void setText(const std::string& text) { field_->setText(text); }
    std::string placeholder() const { return field_->placeholder(); }
    void setPlaceholder(const std::string& placeholder) { field_->setPlaceholder(placeholder); }
    bool showsCancelButton() const { return showsCancel_; }
    void setShowsCancelButton(bool shows, bool animated = false);
    TextField& searchField() { return *field_; }
    Button& cancelButton() { return *cancel_; }

    SearchBarDelegate* delegate() const { return delegate_; }
    void setDelegate(SearchBarDelegate* delegate) { delegate_ = delegate; }  // not owned

    bool becomeFirstResponder() override { return field_->becomeFirstResponder(); }
    bool resignFirstResponder() override { return field_->resignFirstResponder(); }
    bool isFirstResponder() const override { return field_->isFirstResponder(); }
    void layoutSubviews() override;

private:
    void textFieldDidBeginEditing(TextField&) override;
    void textFieldDidEndEditing(TextField&) override;
    bool textFieldShouldReturn(TextField&) override;

    std::shared_ptr<TextField> field_;
    std::shared_ptr<Button> cancel_;
    SearchBarDelegate* delegate_ = nullptr;
    bool showsCancel_ = false;
};

}  // namespace ui
