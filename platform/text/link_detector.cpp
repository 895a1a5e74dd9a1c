/*
 * Searches a text with three regular expressions, first for web addresses, then e-mail addresses,
 * then phone numbers, where a later kind gives way to a match already found. The results carry
 * UTF-16 ranges sorted by position, which addDetectedLinks() turns into link and colour spans.
 * isOpenableLink() works apart from the search and judges a URL by its scheme and form, so it also
 * serves addresses that came from elsewhere.
 */
#include "platform/text/link_detector.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <algorithm>

namespace text {

namespace {

// Trailing punctuation belongs to the sentence, not the address.
qsizetype trimTrailing(const QString& s, qsizetype start, qsizetype end) {
    while (end > start) {
        QChar c = s.at(end - 1);
        if (QStringLiteral(".,;:!?'\"").contains(c)) {
            --end;
        } else if (c == ')' && s.mid(start, end - start).count('(') < s.mid(start, end - start).count(')')) {
            --end;
        } else {
            break;
        }
    }
    return end;
}

const QRegularExpression& addressPattern() {
    static const QRegularExpression re(
        QStringLiteral(R"((?<![\w@.])(?:(?:https?://)|(?:www\.))[^\s<>"]+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& emailPattern() {
    static const QRegularExpression re(
        QStringLiteral(R"((?<![\w.+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})"));
    return re;
}

// One digit and 6 to 14 more make 7 to 15 digits. The lookarounds stop a match from beginning or
// ending inside a longer number or word, so 16 digits in one piece give nothing.
const QRegularExpression& phonePattern() {
    // An optional +, then digits with single spaces, dots, dashes or brackets between them.
    static const QRegularExpression re(QStringLiteral(R"((?<![\w+])\+?\(?\d(?:[ .\-()]?\d){6,14}(?![\w]))"));
    return re;
}

}  // namespace

std::vector<DetectedLink> detectLinks(const std::string& plainText) {
    QString s = QString::fromUtf8(plainText.data(), qsizetype(plainText.size()));
    std::vector<DetectedLink> found;
    auto overlaps = [&](qsizetype start, qsizetype end) {
        return std::any_of(found.begin(), found.end(), [&](const DetectedLink& l) {
            // Ranges are half-open, so two that merely touch do not overlap.
            return start < l.range.end() && l.range.location < end;
        });
    };
    for (auto it = addressPattern().globalMatch(s); it.hasNext();) {
        auto m = it.next();
        qsizetype end = trimTrailing(s, m.capturedStart(), m.capturedEnd());
        QString shown = s.mid(m.capturedStart(), end - m.capturedStart());
        // Only the URL gains the scheme; the range still covers just the characters in the text.
        QString url = shown.startsWith("www.", Qt::CaseInsensitive) ? "http://" + shown : shown;
        QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid() || parsed.host().isEmpty() || !parsed.host().contains('.')) continue;
        found.push_back(DetectedLink{Range{m.capturedStart(), end - m.capturedStart()}, url.toStdString(), LinkKind::Address});
    }
    for (auto it = emailPattern().globalMatch(s); it.hasNext();) {
        auto m = it.next();
        if (overlaps(m.capturedStart(), m.capturedEnd())) continue;
        found.push_back(DetectedLink{Range{m.capturedStart(), m.capturedLength()}, "mailto:" + m.captured().toStdString(),
                                     LinkKind::Email});
    }
    for (auto it = phonePattern().globalMatch(s); it.hasNext();) {
        auto m = it.next();
        qsizetype end = trimTrailing(s, m.capturedStart(), m.capturedEnd());
        if (overlaps(m.capturedStart(), end)) continue;
        QString shown = s.mid(m.capturedStart(), end - m.capturedStart());
        QString digits;
        // Drops the separators: (020)123-4567 becomes tel:0201234567.
        for (QChar c : shown)
            if (c.isDigit() || c == '+') digits.append(c);
        if (digits.count(QRegularExpression("\\d")) < 7) continue;
        found.push_back(DetectedLink{Range{m.capturedStart(), end - m.capturedStart()}, "tel:" + digits.toStdString(),
                                     LinkKind::Phone});
    }
    // Each pass appended its own matches in text order, so the three groups still have to be
    // merged.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.range.location < b.range.location; });
    return found;
}

void addDetectedLinks(AttributedString& text, ui::Color linkColor) {
    // Setting attributes leaves the characters alone, so the ranges found up front hold through
    // the loop. The colour is added last and wins over colours set earlier.
    for (const DetectedLink& link : detectLinks(text.string())) {
        text.setLink(link.url, link.range);
        text.setColor(linkColor, link.range);
    }
}

bool isOpenableLink(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    QString scheme = parsed.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !parsed.host().isEmpty();
    // The pattern is not anchored, so the match must be as long as the path; two addresses joined
    // by a comma fail. An empty path would compare equal at length 0, hence the extra test.
    if (scheme == "mailto") return emailPattern().match(parsed.path()).capturedLength() == parsed.path().size() && !parsed.path().isEmpty();
    if (scheme == "tel") {
        // Separators are not accepted here: tel:5550100 passes, tel:555-0100 does not.
        static const QRegularExpression tel(QStringLiteral(R"(^\+?[0-9]{3,20}$)"));
        return tel.match(parsed.path()).hasMatch();
    }
    return false;
}

}  // namespace text
