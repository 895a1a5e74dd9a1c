/*
 * Builds mailto: addresses and hands them to the application to open. compose first asks
 * canSendMail, then has mailtoAddress check and assemble the address, and stops at the first
 * refusal. The override is the only shared state, and a mutex guards it.
 */
#include "platform/media/mail_composer.h"

#include <QByteArray>
#include <QStandardPaths>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/ui/application.h"

namespace media {

namespace {

std::mutex g_mailMutex;
std::optional<bool> g_override;

// Recipients go into the address unencoded, so characters with a meaning there, such as '?', '&',
// ',' and '%', are refused. Exactly one '@' is needed, with text on both sides: "a@b" passes, "a@"
// and "a@b@c" do not.
bool isPlainAddress(const std::string& address) {
    auto at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
        address.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : address) {
        bool ok = std::isalnum(c) || c == '@' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

std::string percentEncode(const std::string& text) {
    return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
}

}  // namespace

bool MailComposer::canSendMail() {
    {
        std::lock_guard lock(g_mailMutex);
        if (g_override) return *g_override;
    }
    const char* test = std::getenv("PENDRAKE_TEST");
    // Unset, empty and "0" all count as not testing.
    if (test && *test && std::string(test) != "0") return true;
    return !QStandardPaths::findExecutable("xdg-open").isEmpty();
}

void MailComposer::setCanSendMailOverride(std::optional<bool> value) {
    std::lock_guard lock(g_mailMutex);
    g_override = value;
}

std::optional<std::string> MailComposer::mailtoAddress(const std::vector<std::string>& recipients,
                                                       const std::string& subject, const std::string& body) {
    if (recipients.empty()) return std::nullopt;
    std::string address = "mailto:";
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (!isPlainAddress(recipients[i])) return std::nullopt;
        address += (i ? "," : "") + recipients[i];
    }
    std::string query;
    if (!subject.empty()) query += "subject=" + percentEncode(subject);
    if (!body.empty()) query += (query.empty() ? "" : "&") + std::string("body=") + percentEncode(body);
    if (!query.empty()) address += "?" + query;
    return address;
}

bool MailComposer::compose(const std::vector<std::string>& recipients, const std::string& subject,
                           const std::string& body) {
    if (!canSendMail()) return false;
    auto address = mailtoAddress(recipients, subject, body);
    if (!address) return false;
    ui::Application::shared().openURL(*address);
    return ui::Application::canOpenURL(*address);
}

}  // namespace media
