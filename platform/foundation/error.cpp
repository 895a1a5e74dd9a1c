/*
 * Formats an Error as text, leaving the description out when it is empty.
 */
#include "platform/foundation/error.h"

namespace pf {

std::ostream& operator<<(std::ostream& os, const Error& e) {
    os << "Error(domain=\"" << e.domain << "\", code=" << e.code;
    if (!e.description.empty()) os << ", \"" << e.description << '"';
    return os << ')';
}

}  // namespace pf
