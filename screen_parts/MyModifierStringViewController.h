#pragma once
// The two text editors: one multi-line text (MyModifierStringViewController, up to 10,000 UTF-16 units)
// and one single-line text (MyModifierStringOneLineViewController, up to 100). Each hands the text to its
// save block when the member saves, then pops itself; going back hands nothing. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"

// The typing rule of both editors: a change reaching past the end is refused; a change that shortens the
// text is always taken; any other is taken while the new length stays within the limit (UTF-16 units),
// so a paste that would go over is refused whole.
bool acceptsTextChange(const std::string& current, ui::TextRange range, const std::string& replacement,
                       std::size_t limit);

class MyModifierStringViewControllerBase : public ui::ViewController {
public:
    using SavedPressed = std::function<void(const std::string& text)>;

    MyModifierStringViewControllerBase(std::optional<std::string> text, std::optional<std::string> title,
                                       std::optional<std::string> pageTitle);

    // Called once, with the input's text, when the member saves, before the editor pops itself.
    void setSavedPressed(SavedPressed block) { savedPressed_ = std::move(block); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    void savePressed();
    void onClick_back();
    void viewTapped();

    ui::Label& labelTitle() { return *labelTitle_; }
    ui::Button& saveButton() { return *saveButton_; }
    virtual std::string inputText() const = 0;
    virtual ui::View& inputField() = 0;

protected:
    virtual std::shared_ptr<ui::View> makeInput() = 0;
    virtual void setInputText(const std::string& text) = 0;
    void showStoredTexts(bool withInput);
    // The typing rule for a change the member makes; a taken change is remembered, so the initial text
    // is not put back over what the member typed while the editor was opening.
    bool takesTyping(const std::string& current, ui::TextRange range, const std::string& replacement,
                     std::size_t limit);

    std::optional<std::string> textToVisualize_;
    std::optional<std::string> titleToVisualize_;
    std::string pageTitleToVisualize_;

private:
    bool typed_ = false;
    SavedPressed savedPressed_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::Label> labelTitle_;
    std::shared_ptr<ui::Button> saveButton_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
};

class MyModifierStringViewController : public MyModifierStringViewControllerBase, public ui::TextViewDelegate {
public:
    static constexpr std::size_t kMaxLength = 10000;
    using MyModifierStringViewControllerBase::MyModifierStringViewControllerBase;

    std::string inputText() const override;
    ui::View& inputField() override { return *input_; }
    bool shouldChangeTextInRange(ui::TextView& view, ui::TextRange range, const std::string& replacement) override;

protected:
    std::shared_ptr<ui::View> makeInput() override;
    void setInputText(const std::string& text) override;

private:
    std::shared_ptr<ui::TextView> input_;
};

class MyModifierStringOneLineViewController : public MyModifierStringViewControllerBase, public ui::TextFieldDelegate {
public:
    static constexpr std::size_t kMaxLength = 100;
    using MyModifierStringViewControllerBase::MyModifierStringViewControllerBase;

    std::string inputText() const override;
    ui::View& inputField() override { return *input_; }
    bool shouldChangeCharactersInRange(ui::TextField& field, ui::TextRange range,
                                       const std::string& replacement) override;
    // Return ends editing.
    bool textFieldShouldReturn(ui::TextField& field) override;

protected:
    std::shared_ptr<ui::View> makeInput() override;
    void setInputText(const std::string& text) override;

private:
    std::shared_ptr<ui::TextField> input_;
};
