#pragma once
// Text drawing shared by labels and buttons (implementation only).
#include <QFontMetricsF>
#include <QPainter>
#include <QString>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/label.h"
#include "platform/ui/qt_p.h"

namespace ui::detail {

inline Qt::Alignment horizontalAlignment(TextAlignment a) {
    switch (a) {
        case TextAlignment::Center: return Qt::AlignHCenter;
        case TextAlignment::Right: return Qt::AlignRight;
        default: return Qt::AlignLeft;
    }
}

// Marks (and emoji modifiers, and format characters: joiners, zero-width spaces, direction controls,
// prepended signs, tags) kept after one base character when a text is shown: no script stacks more, and
// shaping a run of thousands of them costs the main thread seconds (format characters show nothing and so
// never fill a line). The text itself (the store's) stays whole; only what is shaped and drawn is cut.
constexpr int kMarksShownPerBase = 4;
constexpr int kTagsShownPerBase = 8;
// UTF-16 units one character (grapheme cluster) keeps when shown: the longest real ones (an emoji family
// with skin tones, a flag of tags, a conjunct) take about 15. A member's "character" of thousands of jamo
// or of emoji joined by ZWJ cannot be broken across lines, so it is shaped whole for any line of it.
constexpr qsizetype kUnitsPerCluster = 32;
// Characters (grapheme clusters) a single line shapes at most: more than any line can show.
constexpr qsizetype kOneLineClusters = 400;
// Clusters a label of several lines shapes at most, per line: a line of a wide row (900 points) holds about
// 200 of the narrowest letters.
constexpr qsizetype kClustersPerLine = 250;
// Lines a label of "as many lines as the text needs" (0) lays out and shows at most: more than a tall window
// holds. A megabyte laid out whole held the main thread for seconds at every measure and paint.
constexpr int kMostLines = Label::kMostLines;
inline int linesShown(int maxLines) { return maxLines > 0 ? maxLines : kMostLines; }

inline bool extendsCluster(char32_t cp) {
    return QChar::isMark(cp) || QChar::category(cp) == QChar::Other_Format || (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

// The text with every character (grapheme cluster) longer than kUnitsPerCluster cut to its start. The same
// string when nothing is cut.
inline QString withShortClusters(const QString& text) {
    if (text.size() <= kUnitsPerCluster) return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    QString out;
    bool cut = false;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end - start > kUnitsPerCluster) {
            if (!cut) out = text.left(start);
            cut = true;
            const qsizetype keep = kUnitsPerCluster - (text[start + kUnitsPerCluster - 1].isHighSurrogate() ? 1 : 0);
            out.append(text.constData() + start, keep);
        } else if (cut) {
            out.append(text.constData() + start, end - start);
        }
        start = end;
    }
    return cut ? out : text;
}

// The text as it is shaped for display: each run of marks after a base character cut to
// kMarksShownPerBase, and the text cut after maxClusters base characters (0: none). The same string (not
// a copy) when nothing is cut.
inline QString shownForm(const QString& text, qsizetype maxClusters = 0, bool* filled = nullptr) {
    if (filled) *filled = false;
    QString out;
    bool cut = false;
    qsizetype clusters = 0, i = 0;
    int marks = 0, tags = 0;
    const qsizetype n = text.size();
    while (i < n) {
        char32_t cp = text[i].unicode();
        qsizetype len = 1;
        if (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        const bool extending = extendsCluster(cp);
        // Tags spell a subdivision's flag after its emoji (six letters and an end): they have their own count.
        const bool tag = cp >= 0xE0020 && cp <= 0xE007F;
        if (tag ? tags >= kTagsShownPerBase : extending && marks >= kMarksShownPerBase) {
            if (!cut) out = text.left(i);
            cut = true;
            i += len;
            continue;
        }
        if (!extending) {
            if (maxClusters > 0 && clusters == maxClusters) {
                if (filled) *filled = true;
                break;
            }
            ++clusters;
            marks = tags = 0;
        } else {
            ++(tag ? tags : marks);
        }
        if (cut) out.append(text.constData() + i, len);
        i += len;
    }
    if (cut) return out;
    return i < n ? text.left(i) : text;
}

// The start of a UTF-8 text, at most `bytes` long and never inside a character.
inline std::string_view utf8Start(std::string_view text, std::size_t bytes) {
    std::size_t end = std::min(bytes, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// shownForm of a UTF-8 text, converting only a start of it that holds maxClusters characters (doubled
// while it does not): a label of a megabyte shows a few thousand.
inline QString shownFormOfUtf8(std::string_view text, qsizetype maxClusters) {
    for (std::size_t bytes = std::size_t(maxClusters) * 4 + 64;; bytes *= 2) {
        const std::string_view start = utf8Start(text, bytes);
        bool filled = false;
        QString shown = shownForm(qs(start), maxClusters, &filled);
        if (filled || start.size() == text.size()) return shown;
    }
}

// What a view tells assistive technology its name is: a row's label may hold a member's megabyte, converted
// and compared at every change of the row; no one listens to more than its start.
constexpr std::size_t kAccessibleNameBytes = 4096;
constexpr qsizetype kAccessibleNameClusters = 1000;

// Characters a paragraph of a long text shown whole has at most, and UTF-16 units (a character with its marks
// takes several, each shaped): a longer one is broken at its last space before that (or where it must), as a
// paragraph is laid out whole when any of it shows, and a megabyte in one costs minutes; 2,000 characters
// carrying four marks each cost the main thread tens of milliseconds.
constexpr qsizetype kClustersPerParagraph = 2000;
constexpr qsizetype kUnitsPerParagraph = 2000;

// The text with every paragraph longer than kClustersPerParagraph characters or kUnitsPerParagraph units
// broken into paragraphs that are not.
inline QString inShortParagraphs(const QString& text) {
    if (text.size() <= std::min(kClustersPerParagraph, kUnitsPerParagraph)) return text;
    QString out;
    out.reserve(text.size() + text.size() / std::min(kClustersPerParagraph, kUnitsPerParagraph) + 1);
    qsizetype clusters = 0, units = 0, lastSpace = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n') || c == QChar::ParagraphSeparator) {
            out.append(c);
            clusters = units = 0;
            lastSpace = -1;
            continue;
        }
        const bool base = !c.isLowSurrogate() && !extendsCluster(c.unicode());
        if (base && (clusters == kClustersPerParagraph || units >= kUnitsPerParagraph)) {
            if (lastSpace >= 0) {
                out[lastSpace] = QLatin1Char('\n');
                clusters = 0;
                units = out.size() - lastSpace - 1;
                for (qsizetype j = lastSpace + 1; j < out.size(); ++j)
                    if (!out[j].isLowSurrogate() && !extendsCluster(out[j].unicode())) ++clusters;
            } else {
                out.append(QLatin1Char('\n'));  // before a base character: never inside one
                clusters = units = 0;
            }
            lastSpace = -1;
        }
        if (c == QLatin1Char(' ')) lastSpace = out.size();
        out.append(c);
        ++units;
        if (base) ++clusters;
    }
    return out;
}

// One line of text cut to width with an ellipsis after the last whole word that fits, so a cut never
// ends inside a word; a first word longer than the width is cut where it must.
inline QString elidedAtWord(const QFontMetricsF& fm, const QString& text, double width) {
    if (fm.horizontalAdvance(text) <= width) return text;
    const QString ellipsis = QStringLiteral("\u2026");
    for (qsizetype end = text.lastIndexOf(' '); end > 0; end = text.lastIndexOf(' ', end - 1)) {
        QString head = text.left(end);
        while (head.endsWith(' ') || head.endsWith(',') || head.endsWith(':') || head.endsWith(';'))
            head.chop(1);
        if (!head.isEmpty() && fm.horizontalAdvance(head + ellipsis) <= width) return head + ellipsis;
    }
    return fm.elidedText(text, Qt::ElideRight, width);
}

// The font for one line of text in `width`: the given one, or, when allowed (minimumScale < 1), the largest
// size down to that share of it at which the text fits.
inline QFont fittedFont(const QString& text, const Font& font, double width, double minimumScale) {
    QFont f = toQFont(font);
    if (minimumScale >= 1 || QFontMetricsF(f).horizontalAdvance(text) <= width) return f;
    const int full = f.pixelSize();
    for (int px = full - 1; px >= std::max(1, int(std::ceil(full * minimumScale))); --px) {
        f.setPixelSize(px);
        if (QFontMetricsF(f).horizontalAdvance(text) <= width) return f;
    }
    return f;
}

// A text wrapped over at most `maxLines` lines of `width`: at word boundaries, and inside a word only
// when it is longer than a line (as a long address wraps), so no word runs past the edge.
struct LaidOutLines {
    QString text;  // the start of the text that was laid out
    std::shared_ptr<QTextLayout> layout;
    int lines = 0;        // lines shown, at most maxLines
    double height = 0;    // of the lines shown
    double width = 0;     // the widest line shown
    bool cut = false;     // the text goes on past the last line shown
};

inline QTextOption wrappedOption(Qt::Alignment alignment) {
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays out only a start of the text that fills maxLines lines and one more (which tells whether it is cut):
// a member may send a megabyte, and a row shows 30 lines of it. The start is guessed from the width and
// the text's own characters, and doubled while it does not fill the lines, so the work is at most about
// twice what the lines shown hold.
inline LaidOutLines layOutLines(const QString& text, const QFont& font, double width, int maxLines,
                                Qt::Alignment alignment = Qt::AlignLeft) {
    LaidOutLines out;
    const QFontMetricsF fm(font);
    const qsizetype sample = std::min<qsizetype>(text.size(), 1024);
    qsizetype bases = 0;
    for (qsizetype i = 0; i < sample; ++i)
        if (!text[i].isLowSurrogate() && !extendsCluster(text[i].unicode())) ++bases;
    const double unitsPerCharacter = bases > 0 ? double(sample) / double(bases) : 1;
    const double charactersPerLine = std::max(1.0, width / std::max(1.0, fm.averageCharWidth() * 0.75));
    qsizetype n = std::max<qsizetype>(
        256, qsizetype(double(maxLines + 1) * charactersPerLine * unitsPerCharacter * 1.25));
    for (;; n *= 2) {
        qsizetype cut = std::min(n, text.size());
        if (cut < text.size() && text[cut - 1].isHighSurrogate()) --cut;  // never inside a character
        QString start = withShortClusters(text.left(cut));
        for (QChar& c : start)  // a painter's wrapped text breaks its lines there too
            if (c == QLatin1Char('\n') || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
        auto layout = std::make_shared<QTextLayout>(start, font);
        layout->setTextOption(wrappedOption(alignment));
        layout->setCacheEnabled(true);
        layout->beginLayout();
        int lines = 0;
        double y = 0, widest = 0;
        bool more = false;
        for (;;) {
            QTextLine line = layout->createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            if (lines == maxLines) {
                more = true;
                break;
            }
            if (lines > 0) y += fm.leading();  // between lines, as a painter's wrapped text has it
            line.setPosition(QPointF(0, y));
            y += line.height();
            widest = std::max(widest, line.naturalTextWidth());
            ++lines;
        }
        layout->endLayout();
        if (more || cut == text.size()) {
            out.text = layout->text();
            out.layout = std::move(layout);
            out.lines = lines;
            out.height = y;
            out.width = widest;
            out.cut = more;
            return out;
        }
    }
}

// Text laid out for a rectangle: what is drawn, in which font, where and how. Working it out lays the text
// out several times (a start that fills the lines, its height), so a view that draws the same text again
// keeps it.
struct PreparedText {
    QFont font;
    QString text;
    QRectF area;
    int flags = 0;
    bool clipped = false;
    // Lines laid out once (labels of several lines): drawn as they are.
    std::shared_ptr<QTextLayout> layout;
    int lines = 0;
};

// Lines laid out for a rectangle (labels of several lines): whole lines only; a frame too short for them all
// shows those that fit (at least one), centred.
inline PreparedText prepareLines(const QRectF& rect, LaidOutLines laid, const QFont& font) {
    PreparedText out;
    out.font = font;
    int lines = laid.lines;
    double h = laid.height;
    while (lines > 1 && h > rect.height() + 0.5) {
        --lines;
        const QTextLine last = laid.layout->lineAt(lines - 1);
        h = last.y() + last.height();
    }
    h = std::min(h, rect.height());
    out.area = QRectF(rect.x(), rect.y() + (rect.height() - h) / 2, rect.width(), h);
    out.clipped = true;
    out.text = std::move(laid.text);
    out.layout = std::move(laid.layout);
    out.lines = lines;
    return out;
}

// One line (shrunk down to minimumScale of its size when that makes it fit, else cut at a word), or
// wrapped over at most maxLines (0: kMostLines).
inline PreparedText prepareText(const QRectF& rect, const QString& whole, const Font& font, TextAlignment alignment,
                                int maxLines, double minimumScale = 1) {
    PreparedText out;
    if (whole.isEmpty()) return out;
    maxLines = linesShown(maxLines);
    const QString text = shownForm(whole, maxLines == 1 ? kOneLineClusters : qsizetype(maxLines) * kClustersPerLine);
    out.font = maxLines == 1 ? fittedFont(text, font, rect.width(), minimumScale) : toQFont(font);
    QFontMetricsF fm(out.font);
    Qt::Alignment align = horizontalAlignment(alignment) | Qt::AlignVCenter;
    if (maxLines == 1) {
        out.text = elidedAtWord(fm, text, rect.width());
        out.area = rect;
        out.flags = int(align);
        return out;
    }
    return prepareLines(rect, layOutLines(text, out.font, rect.width(), maxLines, horizontalAlignment(alignment)),
                        out.font);
}

inline void drawPrepared(QPainter& painter, const PreparedText& prepared, Color color) {
    if (prepared.text.isEmpty()) return;
    painter.setFont(prepared.font);
    painter.setPen(toQColor(color));
    if (!prepared.clipped) {
        painter.drawText(prepared.area, prepared.flags, prepared.text);
        return;
    }
    painter.save();
    painter.setClipRect(prepared.area);
    for (int i = 0; i < prepared.lines; ++i) prepared.layout->lineAt(i).draw(&painter, prepared.area.topLeft());
    painter.restore();
}

inline void drawText(QPainter& painter, const QRectF& rect, const QString& whole, const Font& font, Color color,
                     TextAlignment alignment, int maxLines, double minimumScale = 1) {
    drawPrepared(painter, prepareText(rect, whole, font, alignment, maxLines, minimumScale), color);
}

// A text's size, and whether lines were left out (only a label of several lines leaves any out).
struct MeasuredText {
    Size size;
    bool cut = false;
};

// maxLines 0: kMostLines.
// laid, when given, gets the lines laid out (labels of several lines), to be drawn as they are.
inline MeasuredText measureTextLines(const QString& whole, const Font& font, double width, int maxLines,
                                     LaidOutLines* laid = nullptr) {
    QFontMetricsF fm(toQFont(font));
    maxLines = linesShown(maxLines);
    const QString text =
        shownForm(whole, maxLines == 1 || width <= 0 ? kOneLineClusters : qsizetype(maxLines) * kClustersPerLine);
    if (maxLines == 1 || width <= 0) {
        return {Size{std::ceil(fm.horizontalAdvance(text)), std::ceil(fm.height())}};
    }
    LaidOutLines lines = layOutLines(text, toQFont(font), width, maxLines);
    const MeasuredText out{Size{std::ceil(std::min(lines.width, width)), std::ceil(std::max(lines.height, fm.height()))},
                           lines.cut};
    if (laid) *laid = std::move(lines);
    return out;
}

inline Size measureText(const QString& whole, const Font& font, double width, int maxLines) {
    return measureTextLines(whole, font, width, maxLines).size;
}

}  // namespace ui::detail
