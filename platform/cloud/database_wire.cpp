/*
 * Computes the value tag and checks the write ids that both ends of the database protocol must
 * agree on.
 */
#include "platform/cloud/database_wire.h"

#include "platform/crypto/crypto.h"

namespace cloud {

std::string databaseEtag(const pf::Json& value) {
    // Invalid UTF-8 is replaced, since strict dumping would throw.
    return pf::crypto::sha256Hex(value.dump(-1, ' ', false, pf::Json::error_handler_t::replace));
}

bool isDatabaseWriteId(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace cloud
