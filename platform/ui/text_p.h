#pragma once
// Text drawing shared by labels and buttons (implementation only).
#include <QFontMetricsF>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>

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

// Draws text in rect: one line (shrunk down to minimumScale of its size when that makes it fit, else cut at
// a word), or wrapped over at most maxLines (0: any).
inline void drawText(QPainter& painter, const QRectF& rect, const QString& text, const Font& font, Color color,
                     TextAlignment alignment, int maxLines, double minimumScale = 1) {
    if (text.isEmpty()) return;
    QFont f = maxLines == 1 ? fittedFont(text, font, rect.width(), minimumScale) : toQFont(font);
    painter.setFont(f);
    painter.setPen(toQColor(color));
    QFontMetricsF fm(f);
    Qt::Alignment align = horizontalAlignment(alignment) | Qt::AlignVCenter;
    if (maxLines == 1) {
        painter.drawText(rect, int(align), elidedAtWord(fm, text, rect.width()));
        return;
    }
    QRectF area = rect;
    const QString shown = maxLines > 1 ? shownStart(text, fm, rect.width(), maxLines) : text;
    if (maxLines > 1) {
        double maxHeight = maxLines * fm.lineSpacing();
        QRectF needed = fm.boundingRect(QRectF(0, 0, rect.width(), 1e6), int(Qt::TextWordWrap), shown);
        double h = std::min({needed.height(), maxHeight, rect.height()});
        area = QRectF(rect.x(), rect.y() + (rect.height() - h) / 2, rect.width(), h);
        align = horizontalAlignment(alignment) | Qt::AlignTop;
    }
    painter.save();
    painter.setClipRect(area);
    painter.drawText(area, int(align | Qt::TextWordWrap), shown);
    painter.restore();
}

inline Size measureText(const QString& text, const Font& font, double width, int maxLines) {
    QFontMetricsF fm(toQFont(font));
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
