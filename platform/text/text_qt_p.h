#pragma once
// Attributed strings as Qt formats (implementation only).
#include <QList>
#include <QTextLayout>

#include "platform/text/attributed_string.h"
#include "platform/ui/qt_p.h"

namespace text::detail {

// Layouts are made by the thousand: the last font made on this thread is kept.
inline QFont qfont(const ui::Font& font) {
    thread_local ui::Font lastFont;
    thread_local QFont lastQFont;
    thread_local bool made = false;
    if (!made || !(font == lastFont)) {
        lastFont = font;
        lastQFont = ui::detail::toQFont(font);
        made = true;
    }
    return lastQFont;
}
inline QColor qcolor(const ui::Color& color) { return ui::detail::toQColor(color); }

inline QList<QTextLayout::FormatRange> formatRanges(const AttributedString& text) {
    QList<QTextLayout::FormatRange> out;
    if (text.isPlain()) return out;
    for (const auto& run : text.runs()) {
        // The layout's font and the painter's pen already give the base attributes.
        if (run.attributes.font == text.baseFont() && run.attributes.color == text.baseColor() && !run.attributes.background)
            continue;
        QTextLayout::FormatRange f;
        f.start = int(run.range.location);
        f.length = int(run.range.length);
        f.format.setFont(qfont(run.attributes.font));
        f.format.setForeground(qcolor(run.attributes.color));
        if (run.attributes.background) f.format.setBackground(qcolor(*run.attributes.background));
        out.push_back(f);
    }
    for (const Highlight& h : text.highlights()) {
        if (!h.textColor) continue;
        QTextLayout::FormatRange f;
        f.start = int(h.range.location);
        f.length = int(h.range.length);
        f.format.setForeground(qcolor(*h.textColor));
        out.push_back(f);
    }
    return out;
}

}  // namespace text::detail
