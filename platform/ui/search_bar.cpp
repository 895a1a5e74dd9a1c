/*
 * Joins a text field and a button into one bar. Edits arrive through a control target, while
 * begin, end and Return arrive through the private text field delegate; each is passed on with the
 * bar as sender, or dropped while no delegate is set. The constructor makes both children before
 * its first layout, which uses them unchecked.
 */
#include "platform/ui/search_bar.h"

namespace ui {

// An empty frame keeps its origin and width but takes the standard height: 320 by 0 becomes 320 by
// 44.
SearchBar::SearchBar(Rect frame) : View(frame.isEmpty() ? Rect(frame.origin, Size{frame.width(), kHeight}) : frame) {
    setBackgroundColor(Color::rgb(0xEFEFF4));
    field_ = std::make_shared<TextField>();
    field_->setBorderStyle(BorderStyle::RoundedRect);
    field_->setClearButtonMode(ClearButtonMode::WhileEditing);
    field_->setAccessibilityIdentifier("searchField");
    field_->setDelegate(this);
    field_->addTarget(EditingChanged, [this](Control&) {
        if (delegate_) delegate_->searchBarTextDidChange(*this, field_->text());
    });
    addSubview(field_);
    cancel_ = std::make_shared<Button>(ButtonType::System);
    cancel_->setTitle("Cancel");
    cancel_->setAccessibilityIdentifier("searchCancel");
    cancel_->setHidden(true);
    cancel_->addTarget(TouchUpInside, [this](Control&) {
        if (delegate_) delegate_->searchBarCancelButtonClicked(*this);
    });
    addSubview(cancel_);
    layoutSubviews();
}

SearchBar::~SearchBar() { field_->setDelegate(nullptr); }

void SearchBar::setShowsCancelButton(bool shows, bool) {
    showsCancel_ = shows;
    cancel_->setHidden(!shows);
    layoutSubviews();
}

void SearchBar::layoutSubviews() {
    double w = frame().width(), h = frame().height();
    // With a fitting width of 50, Cancel takes 66; in a 320-wide bar the field then gets 238 and
    // ends 8 short of it.
    double cancelWidth = showsCancel_ ? cancel_->sizeThatFits({}).width + 16 : 0;
    field_->setFrame(Rect(8, (h - 30) / 2, std::max(0.0, w - 16 - cancelWidth), 30));
    cancel_->setFrame(Rect(w - cancelWidth, 0, cancelWidth, h));
}

void SearchBar::textFieldDidBeginEditing(TextField&) {
    if (delegate_) delegate_->searchBarTextDidBeginEditing(*this);
}

void SearchBar::textFieldDidEndEditing(TextField&) {
    if (delegate_) delegate_->searchBarTextDidEndEditing(*this);
}

bool SearchBar::textFieldShouldReturn(TextField&) {
    if (delegate_) delegate_->searchBarSearchButtonClicked(*this);
    return false;
}

}  // namespace ui
