#pragma once
// Text drawing shared by labels and buttons (implementation only).
#include <QFontMetricsF>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>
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

// Marks (and joiners, emoji modifiers, tags) kept after one base character when a text is shown: no script
// stacks more, and shaping a run of thousands of them costs the main thread seconds. The text itself (the
// store's) stays whole; only what is shaped and drawn is cut.
constexpr int kMarksShownPerBase = 4;
// Characters (grapheme clusters) a single line shapes at most: more than any line can show.
constexpr qsizetype kOneLineClusters = 400;
// Clusters a label of several lines shapes at most, per line.
constexpr qsizetype kClustersPerLine = 1000;

inline bool extendsCluster(char32_t cp) {
    return QChar::isMark(cp) || cp == 0x200C || cp == 0x200D || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
           (cp >= 0xE0020 && cp <= 0xE007F);
}

// The text as it is shaped for display: each run of marks after a base character cut to
// kMarksShownPerBase, and the text cut after maxClusters base characters (0: none). The same string (not
// a copy) when nothing is cut.
inline QString shownForm(const QString& text, qsizetype maxClusters = 0) {
    QString out;
    bool cut = false;
    qsizetype clusters = 0, i = 0;
    int marks = 0;
    const qsizetype n = text.size();
    while (i < n) {
        char32_t cp = text[i].unicode();
        qsizetype len = 1;
        if (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        const bool extending = extendsCluster(cp);
        if (extending && marks >= kMarksShownPerBase) {
            if (!cut) out = text.left(i);
            cut = true;
            i += len;
            continue;
        }
        if (!extending) {
            if (maxClusters > 0 && clusters == maxClusters) break;
            ++clusters;
            marks = 0;
        } else {
            ++marks;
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

// The start of `text` that decides its first `maxLines` lines wrapped at `width`: what a label of a few
// lines lays out, so a long text (a member may send a megabyte) costs its measure and paint no more than
// those lines. It ends before the maxLines-th line break; otherwise a start that already wraps past
// maxLines lines is enough, and one that does not is doubled until it does, up to what maxLines lines of
// the narrowest characters could hold (a word longer than its line overflows it and is not shown whole).
inline QString shownStart(const QString& text, const QFontMetricsF& fm, double width, int maxLines) {
    if (maxLines <= 0) return text;
    qsizetype end = text.size();
    int breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if ((c == QLatin1Char('\n') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) &&
            ++breaks == maxLines) {
            end = i;
            break;
        }
    }
    constexpr qsizetype kMostPerLine = 1000;
    const qsizetype most = std::min(end, qsizetype(maxLines) * kMostPerLine);
    const double pastLastLine = (maxLines + 0.5) * fm.lineSpacing();
    for (qsizetype n = std::min(most, std::max<qsizetype>(1024, qsizetype(maxLines) * 128));;
         n = std::min(most, n * 2)) {
        const qsizetype cut = n < end && text[n - 1].isHighSurrogate() ? n - 1 : n;  // never inside a character
        QString start = text.left(cut);
        if (n == most ||
            fm.boundingRect(QRectF(0, 0, width, 1e6), int(Qt::TextWordWrap), start).height() > pastLastLine)
            return start;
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
};

// One line (shrunk down to minimumScale of its size when that makes it fit, else cut at a word), or
// wrapped over at most maxLines (0: any).
inline PreparedText prepareText(const QRectF& rect, const QString& whole, const Font& font, TextAlignment alignment,
                                int maxLines, double minimumScale = 1) {
    PreparedText out;
    if (whole.isEmpty()) return out;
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
    out.area = rect;
    out.text = maxLines > 1 ? shownStart(text, fm, rect.width(), maxLines) : text;
    if (maxLines > 1) {
        double maxHeight = maxLines * fm.lineSpacing();
        QRectF needed = fm.boundingRect(QRectF(0, 0, rect.width(), 1e6), int(Qt::TextWordWrap), out.text);
        double h = std::min({needed.height(), maxHeight, rect.height()});
        out.area = QRectF(rect.x(), rect.y() + (rect.height() - h) / 2, rect.width(), h);
        align = horizontalAlignment(alignment) | Qt::AlignTop;
    }
    out.flags = int(align | Qt::TextWordWrap);
    out.clipped = true;
    return out;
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
    painter.drawText(prepared.area, prepared.flags, prepared.text);
    painter.restore();
}

inline void drawText(QPainter& painter, const QRectF& rect, const QString& whole, const Font& font, Color color,
                     TextAlignment alignment, int maxLines, double minimumScale = 1) {
    drawPrepared(painter, prepareText(rect, whole, font, alignment, maxLines, minimumScale), color);
}

inline Size measureText(const QString& whole, const Font& font, double width, int maxLines) {
    QFontMetricsF fm(toQFont(font));
    const QString text =
        shownForm(whole, maxLines == 1 || width <= 0 ? kOneLineClusters : qsizetype(maxLines) * kClustersPerLine);
    if (maxLines == 1 || width <= 0) {
        return Size{std::ceil(fm.horizontalAdvance(text)), std::ceil(fm.height())};
    }
    QRectF r = fm.boundingRect(QRectF(0, 0, width, 1e6), int(Qt::TextWordWrap),
                               maxLines > 1 ? shownStart(text, fm, width, maxLines) : text);
    double h = r.height();
    if (maxLines > 1) h = std::min(h, maxLines * fm.lineSpacing());
    return Size{std::ceil(std::min(r.width(), width)), std::ceil(std::max(h, fm.height()))};
}

}  // namespace ui::detail
