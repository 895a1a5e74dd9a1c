#pragma once
// Where pictures and files may be fetched from: the community's own storage.
//
// Other members write the addresses the app fetches media from (a message's thumbnail and file, a
// profile's pictures, a chat contact's avatar, a picture message's source). Fetched as written, they
// would tell the writer when and from where each member reads, and let her make the readers' apps call
// into their own machines and networks. So every media download asks mayFetchMedia() first, and only
// addresses on an origin that a storage client of this process registered are fetched; anything else is
// refused (the caller shows its placeholder) and logged once. Pages the member opens herself (the web
// page screen) are not media.
//
// Thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http {

// "scheme://host:port" of an absolute http(s) address: scheme and host in lower case, the port always
// written. Nothing for anything else, and for an address naming a user ("user@host"), a backslash or a
// blank, which parsers read in different ways.
std::optional<std::string> originOf(std::string_view address);

// While the returned handle lives, media may be fetched from addresses on the origin of address whose
// path begins with its path up to its last "/" (a "%" ends it: a template's placeholder). A community's
// storage registers its download routes ("<base>/v0/b/"), so other addresses on its server, such as its
// endless event stream, are not media. Null (nothing allowed) when the address has no origin.
using MediaOriginHandle = std::shared_ptr<const void>;
MediaOriginHandle allowMediaFrom(const std::string& address);

// allowMediaFrom the storage download routes of a community's server at baseUrl ("<base>/v0/b/..."),
// nothing else on it.
MediaOriginHandle allowStorageDownloadsFrom(const std::string& baseUrl);

// True when address is on an allowed origin under an allowed path, with no "." or ".." segment (which
// would be resolved to another path); a refused address is logged, once.
bool mayFetchMedia(const std::string& address);

}  // namespace pf::http
