/*
 * With no reader installed, turns one HTTP response into one callback that carries either shared
 * bytes or an error.
 */
#include "store/MyHV_PayloadHooks.h"

#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"

namespace MyHV_Hooks {

void readAddress(const std::string& address, AddressReader::Done done) {
    if (auto reader = AddressReader::instance()) {
        reader->read(address, std::move(done));
        return;
    }
    pf::http::Client::shared().send(pf::http::Request(address), [done = std::move(done)](pf::http::Response r) {
        if (r.error) return done(nullptr, r.error);
        // A 404, for example, gives null bytes and an error with code 404, so an error page's body
        // is not taken for the content.
        if (!r.ok()) return done(nullptr, pf::Error{pf::http::kErrorDomain, r.statusCode, "HTTP status " +
                                                                                   std::to_string(r.statusCode)});
        done(std::make_shared<const std::vector<std::uint8_t>>(std::move(r.body)), std::nullopt);
    });
}

}  // namespace MyHV_Hooks
