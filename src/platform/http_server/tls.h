// TLS for the server's endpoint: the OpenSSL context of a web configuration's
// tls_server_config, made again for new connections once its files change on disk, so that
// a renewed certificate needs no restart.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/web_config.h"
#include "platform/util/result.h"

namespace boost::asio::ssl {
class context;
}

namespace mirt::http_server {

// Thread safety: ForNewConnection may be called from many connection threads at once; mu_
// guards the current context and what is known of the files.
class TlsContexts {
 public:
  // Reads the files now; fails as the first context cannot be made (see MakeContext).
  static util::Result<std::shared_ptr<TlsContexts>> Load(const TlsServerSettings& settings);

  // The context for a connection accepted now. When the files have changed since the last
  // attempt, a new context is made from them; when that fails, the current one stays and
  // `report` gets the reason, once per change.
  std::shared_ptr<boost::asio::ssl::context> ForNewConnection(
      const std::function<void(std::string_view)>& report);

  // What identifies a file's content on disk: device, inode, size and change times.
  struct FileStamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool exists = false;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

 private:
  explicit TlsContexts(const TlsServerSettings& settings) : settings_(settings) {}
  std::vector<FileStamp> Stamps() const;

  const TlsServerSettings settings_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::vector<FileStamp> stamps_;  // of the last attempt, successful or not
};

// A server context from `settings`: certificate chain, private key (which must match it,
// and must not ask for a passphrase), protocol versions and the client certificate policy.
// Errors name the key and the file ("key_file /etc/x/server.key: open ...: permission
// denied"), never any of the content.
util::Result<std::shared_ptr<boost::asio::ssl::context>> MakeContext(
    const TlsServerSettings& settings);

}  // namespace mirt::http_server
