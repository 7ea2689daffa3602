#include "platform/http_client/connection_pool.h"

#include "platform/http_client/transport.h"

namespace mirt::http_client {

ConnectionPool::ConnectionPool(std::chrono::milliseconds idle_expiry)
    : plain_(internal::NewPlainPool(idle_expiry)) {}

ConnectionPool::~ConnectionPool() {
  internal::DeleteCurlShare(curl_);
  internal::DeletePlainPool(plain_);
}

}  // namespace mirt::http_client
