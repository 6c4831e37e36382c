// The HTTPS creators: a plain server whose transport is replaced by TLS before its loop runs, so
// that no connection is ever served with the plain operations.
#include "http/http_server.h"
#include "transport/tls_ctx.h"
#include "transport/tls_session.h"

namespace {
// A missing or malformed argument is refused before a context is built, without a message.
bool creation_arguments_given(const char* address, const uint16_t* out_port) {
  return address && *address && out_port;
}

// Both creators check their arguments, build a TLS context from the PEM data and give it to
// make_https, which binds a port through http_server_init and then swaps the transport table. The
// context has one owner at a time: make_https until the swap, the server afterwards, whose table
// goes to transport_shared_free when http_server_run ends.
http_server* make_https(SSL_CTX* ctx, const char* address, uint16_t first_port, uint16_t last_port, int32_t backlog,
                        uint16_t* out_port) {
  if (!ctx) {
    http_log_internal(1, "https_server_init, create_ssl_ctx fail.");
    return nullptr;
  }
  http_server* server = http_server_init(address, first_port, last_port, backlog, out_port);
  if (!server) {
    http_log_internal(1, "https_server_init, http_server_init fail.");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The whole table is copied over the plain one http_server_init installed, so shared must be set
  // after it: the other order would overwrite ctx.
  server->ops = tls_transport;
  server->ops.shared = ctx;  // the server's from here
  return server;
}
}  // namespace

extern "C" PORTICO_API http_server* https_server_init(const char* address, uint16_t first_port, uint16_t last_port,
                                                      int32_t backlog, const char* cert_pem, int32_t cert_len,
                                                      const char* key_pem, int32_t key_len, uint16_t* out_port) {
  if (!creation_arguments_given(address, out_port) || !cert_pem || cert_len <= 0 || !key_pem || key_len <= 0) {
    return nullptr;
  }
  return make_https(create_ssl_ctx(cert_pem, cert_len, key_pem, key_len), address, first_port, last_port, backlog,
                    out_port);
}

extern "C" PORTICO_API http_server* https_server_init_cert_chain(const char* address, uint16_t first_port,
                                                                 uint16_t last_port, int32_t backlog,
                                                                 const cert_pem* certs, int32_t cert_count,
                                                                 const char* key_pem, int32_t key_len,
                                                                 uint16_t* out_port) {
  if (!creation_arguments_given(address, out_port) || !certs || cert_count <= 0 || !key_pem || key_len <= 0) {
    return nullptr;
  }
  for (int32_t i = 0; i < cert_count; ++i)
    if (!certs[i].pem || certs[i].len <= 0) return nullptr;
  return make_https(create_ssl_ctx_cert_chain(certs, cert_count, key_pem, key_len), address, first_port, last_port,
                    backlog, out_port);
}
