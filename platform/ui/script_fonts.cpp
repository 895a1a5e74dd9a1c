#include "platform/ui/script_fonts.h"

#include <QChar>
#include <QCoreApplication>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "platform/ui/qt_p.h"

namespace ui {

namespace {

// Past the last plane that assigns letters to scripts.
constexpr char32_t kLastSampled = 0x3134F;
// Between two letters the event loop runs what waits: input, paints, the main queue.
constexpr int kTurnGapMs = 15;

void layOutLetter(char32_t letter, const QFont& font) {
    QTextLayout layout(QString::fromUcs4(&letter, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
}

struct Warmup {
    std::vector<QFont> fonts;
    std::size_t next = 0;  // over letters x fonts
};
bool g_warming = false;

void warmNext(std::shared_ptr<Warmup> warmup) {
    const auto& letters = scriptSampleLetters();
    const std::size_t total = letters.size() * warmup->fonts.size();
    if (warmup->next >= total) {
        // Qt drops the font engines no font holds once its cache grows past its bound (an app's pictures
        // and texts soon take it there): the warmed fonts are kept, and with them their scripts' engines.
        static auto* kept = new std::vector<QFont>();  // for the process: never destroyed after Qt's fonts
        kept->insert(kept->end(), warmup->fonts.begin(), warmup->fonts.end());
        g_warming = false;
        return;
    }
    const std::size_t at = warmup->next++;
    layOutLetter(letters[at / warmup->fonts.size()], warmup->fonts[at % warmup->fonts.size()]);
    QTimer::singleShot(kTurnGapMs, QCoreApplication::instance(), [warmup] { warmNext(warmup); });
}

}  // namespace

const std::vector<char32_t>& scriptSampleLetters() {
    static const std::vector<char32_t> letters = [] {
        std::vector<char32_t> out;
        std::vector<bool> seen(QChar::ScriptCount, false);
        for (char32_t cp = 0x41; cp <= kLastSampled; ++cp) {
            const auto script = QChar::script(cp);
            if (script <= QChar::Script_Common || seen[script]) continue;
            const auto category = QChar::category(cp);
            if (category != QChar::Letter_Other && category != QChar::Letter_Lowercase &&
                category != QChar::Letter_Uppercase)
                continue;
            seen[script] = true;
            out.push_back(cp);
        }
        return out;
    }();
    return letters;
}

bool warmingScriptFonts() { return g_warming; }

void warmScriptFonts(std::vector<Font> fonts, int delayMs) {
    if (g_warming || fonts.empty() || !QCoreApplication::instance()) return;
    g_warming = true;
    auto warmup = std::make_shared<Warmup>();
    for (const auto& font : fonts) warmup->fonts.push_back(detail::toQFont(font));
    QTimer::singleShot(std::max(0, delayMs), QCoreApplication::instance(), [warmup] { warmNext(warmup); });
}

void warmScriptFontsNow(const std::vector<Font>& fonts) {
    for (const auto& font : fonts) {
        const QFont qfont = detail::toQFont(font);
        for (char32_t letter : scriptSampleLetters()) layOutLetter(letter, qfont);
    }
}

}  // namespace ui
