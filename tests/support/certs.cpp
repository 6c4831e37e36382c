/*
 * Builds X.509 certificates and keys with OpenSSL and hands them out as PEM text, so callers hold
 * no OpenSSL objects. Certificates are put together and signed in issue: make_root calls it
 * without an issuer, while make_cert_for_key first parses the issuer's PEM back into objects.
 * make_chain works from the root down to the leaf, because a certificate can be signed only once
 * its issuer exists. The shared state is one atomic serial counter.
 */
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

namespace pt {
namespace {
// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct bio_del {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_del {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkey_del {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bio_ptr = std::unique_ptr<BIO, bio_del>;
using x509_ptr = std::unique_ptr<X509, x509_del>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;

// Atomic, so certificates made on several threads still get different serials: 1000, then 1001 and
// so on.
std::atomic<long> serial{1000};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the caller's bio_ptr
  // frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

pkey_ptr new_key() { return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string key_pem(EVP_PKEY* key) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

x509_ptr parse_cert(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem has to outlive the BIO. Text that does
  // not parse gives a null pointer.
  bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return x509_ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

pkey_ptr parse_key(const std::string& pem) {
  bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" finds the issuer's key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    // -1 appends at the end. The certificate stores a copy, so ext still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A private, non-critical extension whose value is an OCTET STRING of `size` bytes (< 65536).
void add_padding(X509* cert, size_t size) {
  std::string der;
  der.push_back(0x04);
  if (size < 128) {
    der.push_back(static_cast<char>(size));
  } else {
    // 0x82 announces two length bytes, high byte first: size 300 (0x012c) gives 04 82 01 2c and
    // then 300 times 'p'.
    der.push_back(static_cast<char>(0x82));
    der.push_back(static_cast<char>((size >> 8) & 0xff));
    der.push_back(static_cast<char>(size & 0xff));
  }
  der.append(size, 'p');
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  X509_add_ext(cert, ext, -1);
  // The extension copied oid and value, and the certificate copied the extension, so all three are
  // released here.
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
}

// issuer_cert/issuer_key null: self-signed.
Pem issue(const std::string& cn, EVP_PKEY* key, X509* issuer_cert, EVP_PKEY* issuer_key, bool authority,
          size_t padding) {
  x509_ptr cert(X509_new());
  // X.509 versions count from zero: 2 means v3, the version that can carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity starts an hour in the past, so a slightly slow clock does not see the certificate as
  // not yet valid, and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("portico tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer_cert ? issuer_cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Hashes the public key, which therefore has to be set already. Certificates signed by this one
  // refer to the value through their authority key identifier.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer_cert) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (padding) add_padding(cert.get(), padding);
  // The signature covers all the fields and extensions above, so it comes last: a change after it
  // would make the certificate fail verification.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return Pem{cert_pem(cert.get()), key_pem(key)};
}
}  // namespace

Pem make_root(const std::string& common_name) {
  pkey_ptr key = new_key();
  return issue(common_name, key.get(), nullptr, nullptr, true, 0);
}

Pem make_cert(const Pem& issuer, const std::string& common_name, bool authority, size_t padding) {
  return make_cert_for_key(issuer, common_name, authority, make_key(), padding);
}

Pem make_cert_for_key(const Pem& issuer, const std::string& common_name, bool authority, const std::string& key_pem,
                      size_t padding) {
  pkey_ptr key = parse_key(key_pem);
  x509_ptr issuer_cert = parse_cert(issuer.cert);
  pkey_ptr issuer_key = parse_key(issuer.key);
  return issue(common_name, key.get(), issuer_cert.get(), issuer_key.get(), authority, padding);
}

std::string make_key() {
  pkey_ptr key = new_key();
  return key_pem(key.get());
}

std::string make_rsa_key(unsigned bits) {
  // The function is variadic and reads the RSA size as a size_t, so the cast is needed for the
  // argument to have the right width.
  pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return key_pem(key.get());
}

std::string encrypt_key(const std::string& pem, const std::string& pass_phrase) {
  pkey_ptr key = parse_key(pem);
  bio_ptr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), pass_phrase.data(),
                                static_cast<int>(pass_phrase.size()), nullptr, nullptr);
  return bio_text(bio.get());
}

std::vector<std::string> Chain::wire() const {
  std::vector<std::string> out{leaf.cert};
  for (const Pem& p : intermediates) out.push_back(p.cert);
  return out;
}

Chain make_chain(int intermediates, size_t padding) {
  Chain chain;
  chain.root = make_root("portico test root");
  std::vector<Pem> upward;  // from just below the root down to the leaf's issuer
  // issuer points into this vector during the loop. Without the reservation a push_back could move
  // the elements and leave it dangling.
  upward.reserve(static_cast<size_t>(intermediates > 0 ? intermediates : 0));
  const Pem* issuer = &chain.root;
  // With intermediates = 2, the root signs number 1, number 1 signs number 0, and number 0 signs
  // the leaf. With 0 or less the loop is skipped and the root signs the leaf.
  for (int i = intermediates - 1; i >= 0; --i) {
    upward.push_back(make_cert(*issuer, "portico test intermediate " + std::to_string(i), true, padding));
    issuer = &upward.back();
  }
  chain.leaf = make_cert(upward.empty() ? chain.root : upward.back(), "localhost", false, padding);
  // upward runs from the root down, here [1, 0]. Reversed it becomes [0, 1], the leaf's issuer
  // first, which is the order wire() sends.
  chain.intermediates.assign(upward.rbegin(), upward.rend());
  return chain;
}

std::string subject_cn(const std::string& pem) {
  x509_ptr cert = parse_cert(pem);
  if (!cert) return "";
  char buf[256] = {0};
  // A name without a CN leaves the zeroed buffer as it is, giving "". Longer names are cut to 255
  // characters.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace pt
