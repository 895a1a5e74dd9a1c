/*
 * Fetches payload bytes over HTTP, but only for addresses that the media check accepts, and raises
 * the error for a payload service that was not supplied.
 */
#include "store/MyHV_PayloadInterfaces.h"

#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"

#include <stdexcept>

namespace MyHV_RecordInterfaces {

void HttpAddressReader::read(const std::string& address, Done done) {
    if (!pf::http::mayFetchMedia(address)) {
        // Queued, not called in place, because done must run on the main queue whichever thread
        // called read.
        return pf::mainQueue().async([done = std::move(done)] {
            done(nullptr, pf::Error{pf::http::kErrorDomain, pf::http::kErrorUnsupportedProtocol,
                                    "the address is not on the community's storage"});
        });
    }
    // A document another member sent: on the media pool, beside the app's own traffic.
    pf::http::Request request(address);
    request.media = true;
    pf::http::Client::shared().send(std::move(request), [done = std::move(done)](pf::http::Response r) {
        if (r.error) return done(nullptr, r.error);
        if (!r.ok())
            return done(nullptr,
                        pf::Error{pf::http::kErrorDomain, r.statusCode, "HTTP status " + std::to_string(r.statusCode)});
        done(std::make_shared<const std::vector<std::uint8_t>>(std::move(r.body)), std::nullopt);
    });
}

}  // namespace MyHV_RecordInterfaces

// Must not return: require dereferences the null pointer right after this call, so the throw is
// what stops it.
void MyHV_PayloadServices::notWired(const char* who, const char* what) {
    throw std::logic_error(std::string(who) + ": " + what + " is not wired");
}
