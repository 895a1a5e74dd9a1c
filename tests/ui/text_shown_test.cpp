// What a label or a text view shapes of a text a member wrote: runs of combining marks cut to a few per
// character, lines and paragraphs bounded by characters (grapheme clusters), the text itself kept whole.
#include <gtest/gtest.h>

#include <QImage>
#include <QPlainTextEdit>
#include <QString>
#include <cmath>
#include <functional>

#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/snapshot.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_p.h"
#include "platform/ui/text_view.h"
#include "tests/support/hostile_texts.h"

namespace {

QString repeated(const QString& part, int times) {
    QString out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

const QString kAcute = QString(QChar(0x0301));

TEST(TextShownTest, RunsOfMarksAreCutAndRealClustersKept) {
    struct Case {
        const char* name;
        QString text;
        qsizetype maxClusters;
        QString shown;
    } cases[] = {
        {"a letter under 30,000 marks", "a" + repeated(kAcute, 30000), 0, "a" + repeated(kAcute, 4)},
        {"each letter's run cut on its own", repeated("a" + repeated(kAcute, 9), 3) + "b", 0,
         repeated("a" + repeated(kAcute, 4), 3) + "b"},
        {"marks before any letter", repeated(kAcute, 10) + "x", 0, repeated(kAcute, 4) + "x"},
        {"joiners count as marks", "a" + repeated(QString(QChar(0x200D)), 50), 0,
         "a" + repeated(QString(QChar(0x200D)), 4)},
        // Real writing is left alone: Vietnamese, Devanagari conjuncts, Tibetan stacks, Hebrew with points,
        // an emoji family joined by ZWJ, skin tones, flags.
        {"Vietnamese", QString::fromUtf8("Vie\xcc\xa3\xcc\x82t Nam"), 0, QString::fromUtf8("Vie\xcc\xa3\xcc\x82t Nam")},
        {"Devanagari", QString::fromUtf8("\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xbf"), 0,
         QString::fromUtf8("\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xbf")},
        {"Tibetan", QString::fromUtf8("\xe0\xbd\x96\xe0\xbd\xa6\xe0\xbe\x92\xe0\xbe\xb2\xe0\xbd\xb4\xe0\xbd\x96"), 0,
         QString::fromUtf8("\xe0\xbd\x96\xe0\xbd\xa6\xe0\xbe\x92\xe0\xbe\xb2\xe0\xbd\xb4\xe0\xbd\x96")},
        {"emoji family", QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"), 0,
         QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7")},
        {"skin tone and flag", QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xf0\x9f\x87\xae\xf0\x9f\x87\xb9"), 0,
         QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xf0\x9f\x87\xae\xf0\x9f\x87\xb9")},
        // A bound counts characters, not UTF-16 units: a letter keeps its marks, a pair is never split.
        {"three characters", "e" + kAcute + "e" + kAcute + "e" + kAcute + "e", 3, "e" + kAcute + "e" + kAcute + "e" + kAcute},
        {"surrogate pairs", QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"), 2,
         QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80")},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::detail::shownForm(c.text, c.maxClusters), c.shown) << c.name;
}

// Labels measure what they show: a row's label of 30 lines and a one-line name of 30,000 marks
// measure as the few characters they show, and the label's text stays whole.
TEST(TextShownTest, LabelsMeasureTheTextAsShown) {
    const std::string marks = "a" + repeated(kAcute, 30000).toStdString();
    const std::string few = "a" + repeated(kAcute, 4).toStdString();
    for (int lines : {1, 30}) {
        ui::Label hostile, plain;
        for (auto* label : {&hostile, &plain}) {
            label->setFont(ui::Font::system(16));
            label->setNumberOfLines(lines);
        }
        hostile.setText(marks);
        plain.setText(few);
        EXPECT_EQ(hostile.sizeThatFits(ui::Size{280, 0}).width, plain.sizeThatFits(ui::Size{280, 0}).width) << lines;
        EXPECT_EQ(hostile.sizeThatFits(ui::Size{0, 0}).width, plain.sizeThatFits(ui::Size{0, 0}).width) << lines;
        EXPECT_EQ(hostile.text(), marks);
    }
    // A name longer than any line is measured as the start a line can show, not as a whole.
    ui::Label name;
    name.setText(std::string(1'000'000, 'm'));
    ui::Label start;
    start.setText(std::string(std::size_t(ui::detail::kOneLineClusters), 'm'));
    EXPECT_EQ(name.sizeThatFits(ui::Size{0, 0}).width, start.sizeThatFits(ui::Size{0, 0}).width);
}

// A label of as many lines as its text needs shows a megabyte's first kMostLines lines, measured as a label
// of that many lines measures them, and knows it left the rest out; a short text takes the lines it needs.
TEST(TextShownTest, ALabelOfAnyNumberOfLinesShowsAtMostItsBound) {
    std::string words;
    while (words.size() < 1'000'000) words += "tachycardia ";
    std::string few = "three short lines\nof a title\nno more";
    for (const std::string* text : {&words, &few}) {
        ui::Label any, bounded;
        for (auto* label : {&any, &bounded}) {
            label->setFont(ui::Font::system(14));
            label->setText(*text);
        }
        any.setNumberOfLines(0);
        bounded.setNumberOfLines(text == &words ? ui::Label::kMostLines : 3);
        const ui::Size size = any.sizeThatFits(ui::Size{366, 0});
        EXPECT_EQ(size.height, bounded.sizeThatFits(ui::Size{366, 0}).height) << text->size();
        EXPECT_EQ(any.cutsTextAt(366), text == &words);
        // Drawn: no more than those lines (a frame taller than they are shows them, centred).
        any.setFrame(ui::Rect{0, 0, 366, size.height + 200});
        bounded.setFrame(ui::Rect{0, 0, 366, size.height + 200});
        EXPECT_EQ(ui::snapshotImage(any).qimage(), ui::snapshotImage(bounded).qimage()) << text->size();
    }
}

// A row's label given one of the texts a member may write to be costly (a character of thousands of jamo,
// emoji joined into one, runs of zero-width, direction and prepended signs, viramas, flags, variation
// selectors, marks, 24 scripts) lays out no more than the lines it shows hold: a character keeps its first
// kUnitsPerCluster units and a run of format characters its first few, as a run of marks does. Real writing
// is left whole.
TEST(TextShownTest, AHostileTextLaysOutNoMoreThanTheLinesItShows) {
    ui::Application::shared();
    const QFont font = ui::detail::toQFont(ui::Font::system(16));
    constexpr int kLines = 30;
    // A line holds at most this many characters, each a letter and its few marks.
    constexpr qsizetype kUnitsPerLine = ui::detail::kClustersPerLine * (1 + ui::detail::kMarksShownPerBase);
    for (const auto& [name, text] : testing_support::hostileTexts(64 * 1024)) {
        const auto laid = ui::detail::layOutLines(
            ui::detail::shownForm(QString::fromStdString(text), kLines * ui::detail::kClustersPerLine), font, 280,
            kLines);
        EXPECT_GE(laid.lines, 1) << name;
        EXPECT_LE(laid.text.size(), (laid.lines + 1) * kUnitsPerLine) << name << ": " << laid.lines << " lines";
    }
    struct Case {
        const char* name;
        QString text;
    } real[] = {
        {"an emoji family of skin tones",
         QString::fromUtf8("\xf0\x9f\x91\xa9\xf0\x9f\x8f\xbd\xe2\x80\x8d\xf0\x9f\xa4\x9d\xe2\x80\x8d"
                           "\xf0\x9f\x91\xa8\xf0\x9f\x8f\xbf")},
        {"a flag of tags", QString::fromUtf8("\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81"
                                             "\xb3\xf3\xa0\x81\xa3\xf3\xa0\x81\xb4\xf3\xa0\x81\xbf")},
        {"Hangul jamo of old", QString::fromUtf8("\xe1\x84\x80\xe1\x84\x80\xe1\x85\xa1\xe1\x85\xa2\xe1\x86\xa8")},
        {"a Devanagari conjunct", QString::fromUtf8("\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa5\x8d\xe0\xa4\xae")},
        {"Arabic with a mark of direction", QString::fromUtf8("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xe2\x80\x8f" "1")},
    };
    for (const auto& c : real) {
        EXPECT_EQ(ui::detail::shownForm(c.text), c.text) << c.name;
        EXPECT_EQ(ui::detail::withShortClusters(c.text + c.text), c.text + c.text) << c.name;
    }
}

// The whole-text screen's view shows the text with runs of marks cut and very long paragraphs broken (at a
// space where there is one), so it lays out quickly: a paragraph holds at most 2,000 characters and 2,000
// UTF-16 units (letters carrying marks shape slowly); a text being edited is never changed.
TEST(TextShownTest, ReadOnlyTextViewShowsShortParagraphs) {
    const QString words = repeated("tachycardia ", 1000);  // 12,000 characters in one paragraph
    const QString oneWord = repeated("a", 5000);
    const QString marks = "a" + repeated(kAcute, 30000);
    const QString markedLetters = repeated("a" + repeated(kAcute, 4), 3000);  // kept whole: 15,000 units
    for (const QString& text : {words, oneWord, marks, markedLetters}) {
        ui::TextView view;
        view.setEditable(false);
        view.setText(text.toStdString());
        const QString shown = static_cast<QPlainTextEdit*>(view.widget())->toPlainText();
        qsizetype longest = 0, longestUnits = 0;
        for (const QString& paragraph : shown.split('\n')) {
            longest = std::max(longest, ui::detail::shownForm(paragraph).size());
            longestUnits = std::max(longestUnits, paragraph.size());
        }
        EXPECT_LE(longest, ui::detail::kClustersPerParagraph + 4);
        EXPECT_LE(longestUnits, 2000 + 4);
        if (text == words) {
            EXPECT_EQ(QString(shown).replace('\n', ' '), text);  // broken at spaces only
        } else if (text == oneWord || text == markedLetters) {
            EXPECT_TRUE(QString(shown).remove('\n') == text);
        } else {
            EXPECT_EQ(shown, "a" + repeated(kAcute, 4));
        }
        ui::TextView editor;
        editor.setText(text.toStdString());
        EXPECT_EQ(static_cast<QPlainTextEdit*>(editor.widget())->toPlainText(), text);
    }
}

// A megabyte shown whole (the whole-text screen) is taken in by the main thread a start at a time: at once
// only its first page, and the rest, cut and broken into paragraphs off the main thread, in one swap; what
// the view says it holds is the whole text all along. A text being edited is taken whole at once.
TEST(TextShownTest, AMegabyteShownWholeIsTakenInOffTheMainThread) {
    ui::TestDriver driver;
    struct Case {
        const char* name;
        std::string text;
        QString shown;  // what the view holds at the end
    } cases[] = {
        {"50,000 letters of 9 marks", repeated("a" + repeated(kAcute, 9), 50000).toStdString(),
         ui::detail::inShortParagraphs(repeated("a" + repeated(kAcute, 4), 50000))},
        {"1,000,000 letters in one word", std::string(1'000'000, 'a'),
         ui::detail::inShortParagraphs(repeated("a", 1'000'000))},
    };
    for (const auto& c : cases) {
        ui::TextView view(ui::Rect(0, 0, 390, 700));
        view.setEditable(false);
        view.setText(c.text);
        auto* edit = static_cast<QPlainTextEdit*>(view.widget());
        EXPECT_LE(edit->document()->characterCount(), 100'000) << c.name;  // a start, not the whole
        EXPECT_TRUE(view.text() == c.text) << c.name;
        EXPECT_TRUE(driver.runUntil([&] { return edit->document()->characterCount() == c.shown.size() + 1; }))
            << c.name;
        EXPECT_TRUE(edit->toPlainText() == c.shown) << c.name;
        EXPECT_TRUE(view.text() == c.text) << c.name;
    }
    // A later text wins over one still being made ready (whose swap, made ready first, is not taken after
    // it); a view that goes first takes nothing in.
    auto gone = std::make_unique<ui::TextView>();
    gone->setEditable(false);
    gone->setText(std::string(1'000'000, 'g'));
    ui::TextView view;
    view.setEditable(false);
    view.setText(std::string(1'000'000, 'a'));
    view.setText("short");
    view.setText(std::string(1'000'000, 'c'));
    gone.reset();
    auto* edit = static_cast<QPlainTextEdit*>(view.widget());
    const QString lastShown = ui::detail::inShortParagraphs(repeated("c", 1'000'000));
    EXPECT_TRUE(driver.runUntil([&] { return edit->document()->characterCount() == lastShown.size() + 1; }));
    EXPECT_TRUE(edit->toPlainText() == lastShown);
    EXPECT_TRUE(view.text() == std::string(1'000'000, 'c'));

    ui::TextView editor;
    editor.setText(std::string(200'000, 'e'));
    EXPECT_EQ(static_cast<QPlainTextEdit*>(editor.widget())->toPlainText().size(), 200'000);
}

// What a view tells assistive technology is the start of its text as shown, not a member's megabyte converted
// and compared at every change of its row; a row whose label is its text keeps only that label's start.
TEST(TextShownTest, AViewsAccessibleNameIsTheStartOfItsTextAsShown) {
    struct Case {
        const char* name;
        std::string text;
        QString accessible;
    } cases[] = {
        {"a short text", "Welcome", "Welcome"},
        {"a megabyte", std::string(1'000'000, 'w'), repeated("w", 1000)},
        {"a letter under 30,000 marks", ("a" + repeated(kAcute, 30000)).toStdString(), "a" + repeated(kAcute, 4)},
    };
    for (const auto& c : cases) {
        ui::Label label;
        label.setText(c.text);
        EXPECT_TRUE(label.widget()->accessibleName() == c.accessible)
            << c.name << ": " << label.widget()->accessibleName().size();
        EXPECT_TRUE(label.text() == c.text) << c.name;

        ui::View row;
        row.setAccessibilityLabel(c.text);
        EXPECT_TRUE(row.widget()->accessibleName() == c.accessible) << c.name;
        EXPECT_LE(row.accessibilityLabel().size(), ui::detail::kAccessibleNameBytes) << c.name;
        EXPECT_EQ(row.accessibilityLabel(), c.text.substr(0, row.accessibilityLabel().size())) << c.name;
        EXPECT_GE(row.accessibilityLabel().size(), std::min<std::size_t>(c.text.size(), 4000)) << c.name;
    }
}

// A label keeps its text as laid out between paints: every change is drawn, never the layout kept from
// before it, and the label draws as a new one set up the same way would.
TEST(TextShownTest, ALabelDrawsEveryChangeAsANewOneWould) {
    const std::string marks = "e" + repeated(kAcute, 6).toStdString();
    std::string wrapped;
    for (int i = 0; i < 60; ++i) wrapped += (i % 7 == 6 ? "word " : "") + marks;
    struct Case {
        const char* name;
        std::function<void(ui::Label&)> change;
    } cases[] = {
        {"text", [](ui::Label& l) { l.setText("another text, of other words, wrapped otherwise"); }},
        {"font", [](ui::Label& l) { l.setFont(ui::Font::boldSystem(19)); }},
        {"alignment", [](ui::Label& l) { l.setTextAlignment(ui::TextAlignment::Right); }},
        {"lines", [](ui::Label& l) { l.setNumberOfLines(1); }},
        {"width",
         [](ui::Label& l) {
             l.setFrame(ui::Rect{0, 0, 90, 160});
         }},
        {"colour", [](ui::Label& l) { l.setTextColor(ui::Color::redColor()); }},
    };
    auto setUp = [&](ui::Label& label) {
        label.setFrame(ui::Rect{0, 0, 160, 160});
        label.setNumberOfLines(6);
        label.setText(wrapped);
    };
    for (const auto& c : cases) {
        auto label = std::make_shared<ui::Label>();
        setUp(*label);
        const QImage before = ui::snapshotImage(*label).qimage();
        c.change(*label);
        const QImage after = ui::snapshotImage(*label).qimage();
        auto fresh = std::make_shared<ui::Label>();
        setUp(*fresh);
        c.change(*fresh);
        EXPECT_NE(after, before) << c.name;
        EXPECT_EQ(after, ui::snapshotImage(*fresh).qimage()) << c.name;
    }
}

// A frame too short for the lines a label has draws the whole lines that fit, not a line cut through.
TEST(TextShownTest, AShortFrameShowsWholeLinesOnly) {
    ui::Application::shared();
    const ui::Font font = ui::Font::system(16);
    const QString text = "Hyg\nHyg\nHyg";
    const double line = ui::detail::layOutLines(text, ui::detail::toQFont(font), 120, 3).height / 3;
    // The rows of the picture holding any ink.
    auto inkRows = [](const QImage& image) {
        int top = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 128 && qAlpha(image.pixel(x, y)) > 128) {
                    if (top < 0) top = y;
                    bottom = y;
                    break;
                }
        return top < 0 ? 0 : bottom - top + 1;
    };
    struct Case {
        double lines;  // the frame's height, in lines
        int shown;
    } cases[] = {{1.6, 1}, {2.5, 2}, {3.2, 3}};
    for (const auto& c : cases) {
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(3);
        label->setFont(font);
        label->setText(text.toStdString());
        label->setFrame(ui::Rect{0, 0, 120, std::floor(c.lines * line)});
        const int ink = inkRows(ui::snapshotImage(*label).qimage());
        EXPECT_GT(ink, (c.shown - 1) * line) << c.lines;
        EXPECT_LE(ink, c.shown * line) << c.lines << ": a line cut through is drawn";
    }
}

}  // namespace
