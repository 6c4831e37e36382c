/*
 * Certificates for the HTTPS server: PEM files from disk, or a throw-away self-signed one.
 *
 * The library takes a chain as separate PEM blocks (leaf first), so a certificate file holding
 * "leaf, intermediate, ..." is cut at its BEGIN/END lines; the blocks point into the file's
 * text, which stays alive for as long as the material does.
 */
#define _GNU_SOURCE /* memmem */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "file_server.h"
#include "platform.h"

/* Both ways of filling a tls_material meet in split_pem_certs: tls_load_files passes it text that
   read_file took from disk, tls_make_self_signed passes PEM that bio_text copied out of a memory
   BIO. Each of the two zeroes its output first, so that on failure tls_material_free can run on a
   half-filled struct and leave it zeroed. The certificate blocks are pointers into cert_text, so
   the text and the array have to live and die together. */
#define PEM_BEGIN "-----BEGIN CERTIFICATE-----"
#define PEM_END "-----END CERTIFICATE-----"
#define MAX_PEM_FILE (4 * 1024 * 1024)

/* Scans forward with memmem, resuming after each END line, so text between blocks is skipped. Two
   whole blocks followed by a cut-off third give 2. With no block the result is 0 and *out stays
   null. */
int32_t split_pem_certs(const char* text, size_t len, cert_pem** out) {
  *out = NULL;
  int32_t count = 0, cap = 0;
  cert_pem* list = NULL;
  const char* end_of_text = text + len;
  const char* at = text;
  for (;;) {
    const char* begin = memmem(at, (size_t)(end_of_text - at), PEM_BEGIN, strlen(PEM_BEGIN));
    if (begin == NULL) break;
    const char* end = memmem(begin, (size_t)(end_of_text - begin), PEM_END, strlen(PEM_END));
    if (end == NULL) break; /* a truncated block is not a certificate */
    end += strlen(PEM_END);
    while (end < end_of_text && (*end == '\r' || *end == '\n')) end++;
    if (count == cap) {
      /* Capacity goes 0, 4, 8, 16, so the fifth certificate is the first to move the array. */
      int32_t ncap = cap ? cap * 2 : 4;
      cert_pem* grown = realloc(list, (size_t)ncap * sizeof(cert_pem));
      if (grown == NULL) {
        /* A failed realloc leaves the old array allocated, so it is freed here; the blocks
           themselves belong to the caller's text. */
        free(list);
        return -1;
      }
      list = grown;
      cap = ncap;
    }
    list[count].pem = begin;
    /* The length counts the line ends after END too. The block is not NUL-terminated at its end,
       so readers must go by len. */
    list[count].len = (int32_t)(end - begin);
    count++;
    at = end;
  }
  *out = list;
  return count;
}

/* Reads a whole (small) file into a NUL-terminated heap buffer. */
static char* read_file(const char* path, size_t* out_len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "portico-serve: cannot open %s: %s\n", path, strerror(errno));
    return NULL;
  }
  size_t len = 0, cap = 8192;
  char* buf = malloc(cap);
  while (buf != NULL) {
    /* One byte is kept back for the final NUL, so the buffer counts as full at cap - 1. */
    if (len + 1 == cap) {
      /* Doubling from 8192 reaches 4 MiB after nine steps, and a buffer full at that size is
         refused. This also keeps every length within int32_t, which the callers cast to. */
      if (cap >= MAX_PEM_FILE) {
        fprintf(stderr, "portico-serve: %s is too large for a PEM file\n", path);
        free(buf);
        buf = NULL;
        break;
      }
      char* grown = realloc(buf, cap * 2);
      if (grown == NULL) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = grown;
      cap *= 2;
    }
    size_t n = fread(buf + len, 1, cap - 1 - len, f);
    len += n;
    /* A zero count means either end of file or an error; only ferror tells them apart, and a
       partly read file is discarded. */
    if (n == 0) {
      if (ferror(f)) {
        fprintf(stderr, "portico-serve: cannot read %s: %s\n", path, strerror(errno));
        free(buf);
        buf = NULL;
      }
      break;
    }
  }
  fclose(f);
  if (buf != NULL) {
    buf[len] = '\0';
    *out_len = len;
  }
  return buf;
}

/* SHA-256 gives 32 bytes, printed as 2 + 31 * 3 = 95 characters, which fits the 97-byte
   fingerprint field. The o + 3 < cap test leaves room for a colon, two digits and the NUL, so a
   smaller buffer gets fewer whole pairs. */
static void hex_fingerprint(X509* cert, char* out, size_t cap) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  out[0] = '\0';
  if (X509_digest(cert, EVP_sha256(), md, &md_len) != 1) return;
  size_t o = 0;
  for (unsigned int i = 0; i < md_len && o + 3 < cap; i++) {
    o += (size_t)snprintf(out + o, cap - o, i ? ":%02X" : "%02X", md[i]);
  }
}

/* Fingerprint of the first certificate of PEM text; "" when it does not parse. */
static void pem_fingerprint(const cert_pem* leaf, char* out, size_t cap) {
  out[0] = '\0';
  /* The BIO reads the block in place and is bounded by len, so a following certificate is not
     seen. */
  BIO* bio = BIO_new_mem_buf(leaf->pem, leaf->len);
  X509* cert = bio ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
  if (cert != NULL) hex_fingerprint(cert, out, cap);
  X509_free(cert);
  BIO_free(bio);
}

int tls_load_files(const char* cert_file, const char* key_file, tls_material* out) {
  memset(out, 0, sizeof(*out));
  size_t cert_len = 0, key_len = 0;
  out->cert_text = read_file(cert_file, &cert_len);
  if (out->cert_text == NULL) goto fail;
  out->cert_count = split_pem_certs(out->cert_text, cert_len, &out->certs);
  if (out->cert_count <= 0) {
    fprintf(stderr, "portico-serve: no PEM certificate in %s\n", cert_file);
    goto fail;
  }
  out->key_text = read_file(key_file, &key_len);
  if (out->key_text == NULL) goto fail;
  if (key_len == 0) {
    fprintf(stderr, "portico-serve: %s is empty\n", key_file);
    goto fail;
  }
  out->key_len = (int32_t)key_len;
  /* A leaf that does not parse only leaves the fingerprint empty; loading still succeeds. */
  pem_fingerprint(&out->certs[0], out->fingerprint, sizeof(out->fingerprint));
  return 0;
fail:
  tls_material_free(out);
  return -1;
}

/* A memory BIO owns its bytes and does not terminate them, hence a copy that outlives the BIO. An
   empty BIO gives null, as does a failed malloc. */
static char* bio_text(BIO* bio, size_t* out_len) {
  char* data = NULL;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0) return NULL;
  char* copy = malloc((size_t)n + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, data, (size_t)n);
  copy[n] = '\0';
  *out_len = (size_t)n;
  return copy;
}

/* The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
   stores a duplicate, so the extension is freed here either way. */
static int add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, NULL, NULL, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
  if (ext == NULL) return -1;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? 0 : -1;
}

int tls_make_self_signed(const char* address, tls_material* out) {
  memset(out, 0, sizeof(*out));
  int rc = -1;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  BIGNUM* serial = BN_new();
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  if (key == NULL || cert == NULL || serial == NULL || cert_bio == NULL || key_bio == NULL) goto done;

  char san[160] = "DNS:localhost,IP:127.0.0.1";
  unsigned char ip[16];
  if (address != NULL && inet_pton(AF_INET, address, ip) == 1 && strcmp(address, "127.0.0.1") != 0 &&
      strcmp(address, "0.0.0.0") != 0) {
    snprintf(san + strlen(san), sizeof(san) - strlen(san), ",IP:%s", address);
  }
  /* An IPv6 address is named without its "%zone"; "::" is reached as ::1. */
  char bare[INET6_ADDRSTRLEN];
  /* "fe80::1%eth0" is cut to "fe80::1", since a certificate's IP entry has no place for a zone. */
  size_t bare_len = address != NULL ? strcspn(address, "%") : 0;
  if (address != NULL && bare_len < sizeof(bare)) {
    memcpy(bare, address, bare_len);
    bare[bare_len] = '\0';
    if (inet_pton(AF_INET6, bare, ip) == 1)
      snprintf(san + strlen(san), sizeof(san) - strlen(san), ",IP:%s", strcmp(bare, "::") == 0 ? "::1" : bare);
  }

  X509_NAME* name = X509_get_subject_name(cert);
  /* The chain stops at the first failure, and its order matters: the public key is set before the
     "hash" key identifier is computed from it, the name is filled before it is copied as issuer,
     and signing comes last because it covers all the rest. Version 2 encodes X.509 v3, which
     extensions need. Validity starts an hour back, so a client whose clock is slightly behind
     still accepts it. */
  if (X509_set_version(cert, 2) != 1 || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) == NULL ||
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == NULL ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 90L * 24 * 3600) == NULL || X509_set_pubkey(cert, key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"portico-serve throw-away", -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || add_ext(cert, NID_subject_alt_name, san) != 0 ||
      add_ext(cert, NID_basic_constraints, "critical,CA:FALSE") != 0 ||
      add_ext(cert, NID_ext_key_usage, "serverAuth") != 0 ||
      add_ext(cert, NID_subject_key_identifier, "hash") != 0 || X509_sign(cert, key, EVP_sha256()) == 0) {
    goto done;
  }
  if (PEM_write_bio_X509(cert_bio, cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio, key, NULL, NULL, 0, NULL, NULL) != 1) {
    goto done;
  }
  size_t cert_len = 0, key_len = 0;
  out->cert_text = bio_text(cert_bio, &cert_len);
  out->key_text = bio_text(key_bio, &key_len);
  if (out->cert_text == NULL || out->key_text == NULL) goto done;
  /* Set before the count check below, so that a failure there still wipes the key text. */
  out->key_len = (int32_t)key_len;
  out->cert_count = split_pem_certs(out->cert_text, cert_len, &out->certs);
  if (out->cert_count != 1) goto done;
  hex_fingerprint(cert, out->fingerprint, sizeof(out->fingerprint));
  rc = 0;
done:
  if (rc != 0) {
    fprintf(stderr, "portico-serve: could not make a self-signed certificate\n");
    tls_material_free(out);
  }
  /* Wipe the BIO's copy of the private key before it goes back to the heap. */
  if (key_bio != NULL) {
    char* data = NULL;
    long n = BIO_get_mem_data(key_bio, &data);
    if (n > 0) OPENSSL_cleanse(data, (size_t)n);
  }
  BIO_free(key_bio);
  BIO_free(cert_bio);
  BN_free(serial);
  X509_free(cert);
  EVP_PKEY_free(key);
  return rc;
}

/* The wipe relies on key_len matching key_text and must precede the free. Zeroing the struct at
   the end makes a second call harmless. */
void tls_material_free(tls_material* m) {
  if (m->key_text != NULL) OPENSSL_cleanse(m->key_text, (size_t)m->key_len);
  free(m->key_text);
  free(m->certs);
  free(m->cert_text);
  memset(m, 0, sizeof(*m));
}
