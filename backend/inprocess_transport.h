#pragma once
// Transports that take the cloud clients to an embedded back end in the same
// process (the default). Each call gives a fresh transport for one client:
//
//   auto database = cloud::Database::open(backend::inProcessDatabase(server));
//   auto auth = cloud::Auth::open(backend::inProcessAuth(server));
#include <memory>
#include <string>

#include "platform/cloud/database.h"
#include "platform/cloud/transport.h"

namespace backend {

class Backend;

std::shared_ptr<cloud::DatabaseTransport> inProcessDatabase(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::AuthTransport> inProcessAuth(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::StorageTransport> inProcessStorage(std::shared_ptr<Backend> backend);
std::shared_ptr<cloud::MessagingTransport> inProcessMessaging(std::shared_ptr<Backend> backend);

// A valid ID token of the member uid (the account is made when it has none),
// for trusted code that opens a client as a given member: tools and tests.
// Empty when the accounts service refuses.
std::string memberIdToken(Backend& backend, const std::string& uid);
// Gives database the member uid with a fresh ID token: database->setAuth(uid,
// memberIdToken(backend, uid)).
void signInDatabase(Backend& backend, cloud::Database& database, const std::string& uid);

}  // namespace backend
