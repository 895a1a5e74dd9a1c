#pragma once
// Transports that take the cloud clients to an embedded back end in the same
// process (the default). Each call gives a fresh transport for one client:
//
//   auto database = cloud::Database::open(backend::inProcessDatabase(server));
//   auto auth = cloud::Auth::open(backend::inProcessAuth(server));
#include <memory>

#include "platform/cloud/transport.h"

namespace backend {

class Backend;

std::shared_ptr<cloud::DatabaseTransport> inProcessDatabase(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::AuthTransport> inProcessAuth(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::StorageTransport> inProcessStorage(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::MessagingTransport> inProcessMessaging(std::shared_ptr<Backend> backend);

}  // namespace backend
