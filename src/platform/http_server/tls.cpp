/*
 * Builds the server's TLS contexts from PEM files and swaps in a new one when the files change.
 * MakeContext reads the certificate chain, then the key, then the client authorities into a fresh
 * context and gives up at the first failure, so a half-configured context never gets out.
 * TlsContexts keeps the last context that loaded, with stamps of the files it watches.
 * ForNewConnection compares those stamps with the disk and, under a mutex, rebuilds when they
 * differ; Load has to succeed first, since it supplies the context to fall back on.
 */
#include "platform/http_server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <utility>

#include "platform/config/file_source.h"

namespace mirt::http_server {

namespace ssl = boost::asio::ssl;

namespace {

// The reason of OpenSSL's latest error, its queue emptied.
std::string OpenSslReason() {
  // Peeks at the newest entry, then empties the whole queue, so that older entries cannot be taken
  // for the cause of a later failure on this thread.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A file's content that is wiped when it goes: the private key must not linger in freed
// memory.
struct Secret {
  std::string bytes;
  // Unlike a plain memset, OPENSSL_cleanse is not optimized away for memory about to be freed.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Accepts any certificate: the policies that ask for one without verifying it.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

util::Status LoadCertificateChain(SSL_CTX* ctx, const std::string& pem, const std::string& where) {
  // The BIO reads straight from `pem` without copying it, so `pem` must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(bio);
    return util::Error(where + ": no PEM certificate in it");
  }
  // The context takes its own reference to the leaf, which is why ours is freed whether or not
  // this succeeded.
  bool ok = SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  SSL_CTX_clear_chain_certs(ctx);
  while (ok) {
    X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    // add0 hands our reference to the context on success; only a refused certificate is still ours
    // to free.
    ok = SSL_CTX_add0_chain_cert(ctx, next) == 1;
    if (!ok) X509_free(next);
  }
  BIO_free(bio);
  if (!ok) return util::Error(where + ": " + OpenSslReason());
  ERR_clear_error();  // the end of the PEM data is reported as an error
  return util::Ok();
}

util::Status LoadClientAuthorities(SSL_CTX* ctx, const std::string& pem, const std::string& where) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    // The names sent to clients, so that they know which certificate to offer.
    const bool added = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
    // The store holds its own reference and the client list copies the name, so ours is released
    // on both outcomes.
    X509_free(ca);
    if (!added) {
      BIO_free(bio);
      return util::Error(where + ": " + OpenSslReason());
    }
  }
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an entry in this thread's error queue; a later
  // TLS call there could be misreported because of it.
  ERR_clear_error();
  if (count == 0) return util::Error(where + ": no PEM certificate in it");
  return util::Ok();
}

// An empty path and a file that cannot be examined both give the default stamp, so a file that
// vanishes or comes back counts as a change.
TlsContexts::FileStamp StampOf(const std::string& path) {
  TlsContexts::FileStamp stamp;
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<unsigned long long>(info.st_size);
  // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
  stamp.modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
  // The change time also moves when a rewrite keeps the size and sets the old modification time
  // again.
  stamp.changed_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec;
  return stamp;
}

// The key of `settings.key_file`, read into `key`, for the certificate already in `ctx`.
util::Status UsePrivateKey(SSL_CTX* ctx, const Secret& key, const TlsServerSettings& settings) {
  BIO* bio = BIO_new_mem_buf(key.bytes.data(), static_cast<int>(key.bytes.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) {
    ERR_clear_error();
    return util::Error("key_file " + settings.key_file + ": no unencrypted PEM private key in it");
  }
  const bool key_used = SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  // The match is checked against the certificate in `ctx`, so the chain must be loaded before the
  // key.
  if (!key_used || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return util::Error("key_file " + settings.key_file + ": the key does not match cert_file " +
                       settings.cert_file);
  }
  return util::Ok();
}

// What `settings.client_auth` asks of clients' certificates, and whom they are checked against.
util::Status SetClientVerification(SSL_CTX* ctx, const TlsServerSettings& settings) {
  int mode = SSL_VERIFY_NONE;
  bool verified = false;
  switch (settings.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      // Asks for a certificate, but a client that sends none still gets through; only
      // FAIL_IF_NO_PEER_CERT, as in the next case, ends that handshake.
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      verified = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verified = true;
      break;
  }
  // Loaded whatever the policy, so an unusable file fails the setup even where nothing is
  // verified.
  if (!settings.client_ca_file.empty()) {
    util::Result<std::string> authorities = config::ReadFile(settings.client_ca_file);
    if (!authorities) return util::Error("client_ca_file: " + authorities.error().text());
    if (util::Status loaded =
            LoadClientAuthorities(ctx, *authorities, "client_ca_file " + settings.client_ca_file);
        !loaded) {
      return loaded.error();
    }
  }
  // A null callback keeps OpenSSL's own verdict on the chain; AcceptAny overrides it for the
  // policies that only ask.
  SSL_CTX_set_verify(ctx, mode, verified ? nullptr : AcceptAny);
  return util::Ok();
}

}  // namespace

util::Result<std::shared_ptr<ssl::context>> MakeContext(const TlsServerSettings& settings) {
  util::Result<std::string> chain = config::ReadFile(settings.cert_file);
  if (!chain) return util::Error("cert_file: " + chain.error().text());
  Secret key;
  {
    util::Result<std::string> read = config::ReadFile(settings.key_file);
    if (!read) return util::Error("key_file: " + read.error().text());
    key.bytes = std::move(read).value();
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A `min_version` of 0 means TLS 1.2; a `max_version` of 0 leaves the upper bound as the context
  // came.
  SSL_CTX_set_min_proto_version(ctx,
                                settings.min_version == 0 ? TLS1_2_VERSION : settings.min_version);
  if (settings.max_version != 0) SSL_CTX_set_max_proto_version(ctx, settings.max_version);
  // A key with a passphrase fails instead of prompting on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });

  if (util::Status loaded = LoadCertificateChain(ctx, *chain, "cert_file " + settings.cert_file);
      !loaded) {
    return loaded.error();
  }
  if (util::Status used = UsePrivateKey(ctx, key, settings); !used) return used.error();
  if (util::Status set = SetClientVerification(ctx, settings); !set) return set.error();
  // Sessions resumed across contexts would skip the client certificate check.
  static const unsigned char kSessionContext[] = "mirt-http-server";
  // The array has 17 bytes with its closing NUL; the 16 passed stay within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return context;
}

util::Result<std::shared_ptr<TlsContexts>> TlsContexts::Load(const TlsServerSettings& settings) {
  std::shared_ptr<TlsContexts> contexts(new TlsContexts(settings));
  // Stamped before the files are read: a file replaced in between then differs from its stamp, and
  // the next connection reloads it.
  contexts->stamps_ = contexts->Stamps();
  util::Result<std::shared_ptr<ssl::context>> first = MakeContext(settings);
  if (!first) return first.error();
  contexts->current_ = std::move(first).value();
  return contexts;
}

std::vector<TlsContexts::FileStamp> TlsContexts::Stamps() const {
  return {StampOf(settings_.cert_file), StampOf(settings_.key_file),
          StampOf(settings_.client_ca_file)};
}

std::shared_ptr<ssl::context> TlsContexts::ForNewConnection(
    const std::function<void(std::string_view)>& report) {
  std::vector<FileStamp> now = Stamps();
  std::lock_guard lock(mu_);
  if (now == stamps_) return current_;
  // Stored before the load is tried, so a broken set of files is reported once per change, not for
  // each connection. If the key is replaced ahead of its certificate, the first connection in
  // between reports a mismatch and keeps the old context; the certificate's arrival changes the
  // stamps again and the reload succeeds.
  stamps_ = std::move(now);
  util::Result<std::shared_ptr<ssl::context>> fresh = MakeContext(settings_);
  if (!fresh) {
    // `report` runs with `mu_` held, so a slow one delays other new connections, as the reload
    // itself does.
    report("http: TLS files changed but cannot be used, the previous ones stay: " +
           fresh.error().text());
    return current_;
  }
  // Connections that still hold the previous context keep it alive through their shared pointer.
  current_ = std::move(fresh).value();
  return current_;
}

}  // namespace mirt::http_server
