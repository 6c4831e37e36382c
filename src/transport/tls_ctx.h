// The server's TLS context: made from PEM texts of a certificate (or a chain) and its key.
#pragma once

#include <stdint.h>
#include <openssl/ssl.h>

#include "portico.h"

SSL_CTX* create_ssl_ctx(const char* cert, int32_t cert_len, const char* key, int32_t key_len);
SSL_CTX* create_ssl_ctx_cert_chain(const cert_pem* certs, int32_t count, const char* key, int32_t key_len);
// One-time initialisation of the TLS library; safe under concurrent first use.
void ssl_lib_init(void);
