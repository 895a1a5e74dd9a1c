#include "platform/ui/text_view.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>

#include "platform/foundation/dispatch.h"

#include "platform/ui/qt_p.h"
#include "platform/ui/text_diff_p.h"
#include "platform/ui/text_p.h"
#include "platform/ui/view_p.h"

namespace ui {

struct TextViewAccess {
    static void began(TextView& v) { v.editingBegan(); }
    static void ended(TextView& v) { v.editingEnded(); }
};

namespace {

class PlainEdit : public detail::Backing<QPlainTextEdit> {
protected:
    TextView* view() const { return dynamic_cast<TextView*>(owner()); }
    void focusInEvent(QFocusEvent* e) override {
        Backing::focusInEvent(e);
        if (auto* v = view()) TextViewAccess::began(*v);
    }
    void focusOutEvent(QFocusEvent* e) override {
        Backing::focusOutEvent(e);
        if (auto* v = view()) TextViewAccess::ended(*v);
    }
};

QPlainTextEdit* plainEdit(const View* v) { return static_cast<QPlainTextEdit*>(v->widget()); }

// The text as a read-only view shows it: runs of marks cut as labels cut them, paragraphs broken into ones
// that lay out quickly (text_p.h).
QString shownWhole(std::string_view text) { return detail::inShortParagraphs(detail::shownForm(detail::qs(text))); }

}  // namespace

TextView::TextView(Rect frame) : View(detail::makeWidget<PlainEdit>(), frame), accepted_(std::make_unique<QString>()) {
    auto* e = plainEdit(this);
    e->setFrameShape(QFrame::NoFrame);
    e->setFont(detail::toQFont(Font::system(17)));
    e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    e->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QObject::connect(e, &QPlainTextEdit::textChanged, e, [this] { textChanged(); });
}

TextView::~TextView() {
    QObject::disconnect(plainEdit(this), nullptr, plainEdit(this), nullptr);
}

std::string TextView::text() const {
    // While a change is offered to the delegate, the text is still the one before it.
    if (offering_) return detail::str(*accepted_);
    // Shown only: the text as it was given, whole, whatever the view cut or has still to take in.
    if (plainEdit(this)->isReadOnly() && shown_) return *shown_;
    return detail::str(plainEdit(this)->toPlainText());
}

void TextView::setText(const std::string& text) {
    restoring_ = true;
    auto* e = plainEdit(this);
    ++textsSet_;
    shown_.reset();
    if (!e->isReadOnly()) {
        e->setPlainText(detail::qs(text));
        e->moveCursor(QTextCursor::End);  // as in the kit: typing goes on after the text set
    } else if (text.size() <= kShownAtOnceBytes) {
        shown_ = text;
        e->setPlainText(shownWhole(text));
    } else {
        // A long text only shown: its start at once, the whole made ready (cut, broken into paragraphs, a
        // document built) off the main thread, which then only swaps documents and lays out what shows.
        shown_ = text;
        e->setPlainText(shownWhole(detail::utf8Start(text, kShownAtOnceBytes)));
        takeInWhole(text);
    }
    restoring_ = false;
    *accepted_ = e->toPlainText();
}

void TextView::takeInWhole(const std::string& text) {
    struct Built {
        std::unique_ptr<QTextDocument> document;
    };
    auto built = std::make_shared<Built>();
    QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    std::weak_ptr<std::uint64_t> alive = alive_;
    const std::uint64_t set = textsSet_;
    pf::globalQueue().async([text, built, mainThread, alive, set, this] {
        if (alive.expired()) return;
        auto document = std::make_unique<QTextDocument>();
        document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
        document->setUndoRedoEnabled(false);
        document->setPlainText(shownWhole(text));
        if (mainThread) document->moveToThread(mainThread);
        built->document = std::move(document);
        pf::mainQueue().async([built, alive, set, this] {
            auto holder = alive.lock();
            if (!holder || set != textsSet_ || !plainEdit(this)->isReadOnly()) return;
            auto* e = plainEdit(this);
            QTextDocument* document = built->document.release();
            document->setDefaultFont(e->font());
            document->setDocumentMargin(e->document()->documentMargin());
            // The edit's first document is its control's, which deletes it when another is set; one set here
            // is the edit's, deleted here once replaced.
            QTextDocument* old = e->document()->parent() == e ? e->document() : nullptr;
            restoring_ = true;
            document->setParent(e);  // the edit owns it
            e->setDocument(document);
            restoring_ = false;
            delete old;
        });
    });
}

void TextView::setFont(const Font& font) { plainEdit(this)->setFont(detail::toQFont(font)); }

void TextView::setTextColor(Color color) {
    QPalette pal = widget()->palette();
    pal.setColor(QPalette::Text, detail::toQColor(color));
    widget()->setPalette(pal);
}

bool TextView::isEditable() const { return !plainEdit(this)->isReadOnly(); }
void TextView::setEditable(bool editable) { plainEdit(this)->setReadOnly(!editable); }

void TextView::textChanged() {
    if (restoring_) return;
    auto* e = plainEdit(this);
    QString now = e->toPlainText();
    if (now == *accepted_) return;
    detail::TextEdit change = detail::diffTexts(*accepted_, now, e->textCursor().position());
    offering_ = true;
    bool accepted = !delegate_ || delegate_->shouldChangeTextInRange(*this, change.range, detail::str(change.replacement));
    offering_ = false;
    if (!accepted) {
        // Refused: put the accepted text back, cursor where the edit began.
        restoring_ = true;
        e->setPlainText(*accepted_);
        QTextCursor c = e->textCursor();
        c.setPosition(int(std::min<qsizetype>(qsizetype(change.range.location + change.range.length), accepted_->size())));
        e->setTextCursor(c);
        restoring_ = false;
        return;
    }
    *accepted_ = now;
    if (delegate_) delegate_->textViewDidChange(*this);
}

double TextView::contentHeight() const {
    auto* e = plainEdit(this);
    QTextDocument* doc = e->document();
    QFontMetricsF fm(e->font());
    int lines = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    double margins = doc->documentMargin() * 2 + e->contentsMargins().top() + e->contentsMargins().bottom();
    return std::ceil(std::max(1, lines) * fm.lineSpacing() + margins);
}

Size TextView::sizeThatFits(Size size) const {
    auto* e = plainEdit(this);
    double width = size.width > 0 ? size.width : frame().width();
    QTextDocument doc;
    doc.setDefaultFont(e->font());
    doc.setPlainText(e->toPlainText().isEmpty() ? QString(" ") : e->toPlainText());
    doc.setDocumentMargin(e->document()->documentMargin());
    doc.setTextWidth(std::max(1.0, width));
    return Size{width, std::ceil(doc.size().height() + e->contentsMargins().top() + e->contentsMargins().bottom())};
}

bool TextView::becomeFirstResponder() {
    widget()->setFocus(Qt::OtherFocusReason);
    if (!widget()->hasFocus()) editingBegan();
    return true;
}

bool TextView::resignFirstResponder() {
    widget()->clearFocus();
    if (editing_) editingEnded();
    return true;
}

bool TextView::isFirstResponder() const { return editing_ || widget()->hasFocus(); }

void TextView::didMoveToWindow() {
    if (editing_ && window() && !widget()->hasFocus()) widget()->setFocus(Qt::OtherFocusReason);
}

void TextView::editingBegan() {
    if (editing_) return;
    editing_ = true;
    if (delegate_) delegate_->textViewDidBeginEditing(*this);
}

void TextView::editingEnded() {
    if (!editing_) return;
    editing_ = false;
    if (delegate_) delegate_->textViewDidEndEditing(*this);
}

}  // namespace ui
