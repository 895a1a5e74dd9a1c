#pragma once
// Composing a mail: the app has no mail client of its own, so a composed mail
// is handed to the desktop's mail program as a mailto: address through the
// application's open-address path (which records it, and opens nothing under
// tests). Main thread only.
#include <optional>
#include <string>
#include <vector>

namespace media {

class MailComposer {
public:
    // Whether a mail can be handed over: under tests always; otherwise when the
    // desktop has an opener for addresses (xdg-open).
    static bool canSendMail();
    // Tests: force the answer of canSendMail (nothing: the real check).
    static void setCanSendMailOverride(std::optional<bool> value);

    // The mailto: address, or nothing when a recipient is not a plain mail
    // address (no header or parameter can be smuggled in through it).
    static std::optional<std::string> mailtoAddress(const std::vector<std::string>& recipients,
                                                    const std::string& subject = {}, const std::string& body = {});
    // Hands the mail over; false when it cannot be sent or was refused.
    static bool compose(const std::vector<std::string>& recipients, const std::string& subject = {},
                        const std::string& body = {});
};

}  // namespace media
