#pragma once
// Percent-encoding and query strings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pf::http {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~
// as %XX (upper-case hex), so the result is safe as a query key or value or a
// path segment.
std::string percentEncode(std::string_view text);

// Decodes %XX escapes; '+' stays '+'. Nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// "k1=v1&k2=v2" with keys and values percent-encoded, in the given order.
std::string buildQuery(const QueryItems& items);

// Appends the query to base: after '?' (or '&' when base already has a query),
// before any "#fragment". No items: base unchanged.
std::string buildUrl(std::string_view base, const QueryItems& items);

}  // namespace pf::http
