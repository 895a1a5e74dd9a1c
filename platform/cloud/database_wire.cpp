#include "platform/cloud/database_wire.h"

#include "platform/crypto/crypto.h"

namespace cloud {

std::string databaseEtag(const pf::Json& value) {
    return pf::crypto::sha256Hex(value.dump(-1, ' ', false, pf::Json::error_handler_t::replace));
}

}  // namespace cloud
