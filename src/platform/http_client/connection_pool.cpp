/*
 * Creates the plain pool up front; the destructor releases it together with the curl share.
 */
#include "platform/http_client/connection_pool.h"

#include "platform/http_client/transport.h"

namespace mirt::http_client {

ConnectionPool::ConnectionPool() : plain_(internal::NewPlainPool()) {}

ConnectionPool::~ConnectionPool() {
  internal::DeleteCurlShare(curl_);
  internal::DeletePlainPool(plain_);
}

}  // namespace mirt::http_client
