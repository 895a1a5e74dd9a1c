/*
 * Rewrites inline markers into attributes, one pass per pattern, directly in the given
 * AttributedString. Each pass searches the text as the previous one left it, replaces a marked
 * stretch by its inner text and then sets a font or link span over that. Link addresses must first
 * pass isOpenableLink().
 */
#include "platform/text/markdown.h"

#include <QRegularExpression>
#include <QString>
#include <vector>

#include "platform/text/link_detector.h"

namespace text {

namespace {

enum class Kind { Code, Link, Bold, Italic };

struct Pattern {
    Kind kind;
    QRegularExpression re;
};

// The order counts: bold comes before italic, so the double asterisks it matched are gone when
// single ones are looked for.
const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> all = {
        {Kind::Code, QRegularExpression(QStringLiteral("`([^`\\n]+)`"))},
        {Kind::Link, QRegularExpression(QStringLiteral(R"(\[([^\]\n]+)\]\(([^)\s]+)\))"))},
        {Kind::Bold, QRegularExpression(QStringLiteral(R"(\*\*(?=\S)([^*\n]*?\S)\*\*)"))},
        {Kind::Italic, QRegularExpression(QStringLiteral(R"((?<![\w*])\*(?=\S)([^*\n]*?\S)\*(?![\w*])|(?<!\w)_(?=\S)([^_\n]*?\S)_(?!\w))"))},
    };
    return all;
}

}  // namespace

bool MarkdownParser::parseText(AttributedString& text) const {
    bool changed = false;
    for (const Pattern& p : patterns()) {
        // Matches of the current text, applied from the end so earlier ranges hold.
        std::vector<QRegularExpressionMatch> matches;
        for (auto it = p.re.globalMatch(text.qstring()); it.hasNext();) matches.push_back(it.next());
        for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
            // The underscore form of italic captures into group 2 and leaves group 1 unset, with
            // start -1; the other forms have their text in group 1.
            int group = m->capturedStart(1) >= 0 ? 1 : 2;
            QString inner = m->captured(group);
            Range whole{m->capturedStart(), m->capturedLength()};
            if (p.kind == Kind::Link && !isOpenableLink(m->captured(2).toStdString())) continue;
            // Starts from the font at the opening marker, so styles add up: in **a _b_** the
            // italic pass finds b already bold and makes it bold italic. It is read before
            // replace() changes the spans.
            ui::Font font = text.attributesAt(whole.location).font;
            std::string url = p.kind == Kind::Link ? m->captured(2).toStdString() : std::string();
            text.replace(whole, inner.toStdString());
            // The start stays and the markers are gone: **bold** at {3,8} becomes {3,4}.
            Range now{whole.location, long(inner.size())};
            switch (p.kind) {
                case Kind::Code: font.family = codeFontFamily; text.setFont(font, now); break;
                case Kind::Bold: font.bold = true; text.setFont(font, now); break;
                case Kind::Italic: font.italic = true; text.setFont(font, now); break;
                case Kind::Link:
                    text.setLink(url, now);
                    text.setColor(linkTextColor, now);
                    break;
            }
            changed = true;
        }
    }
    return changed;
}

}  // namespace text
