// Certificates and keys made at test time (EC P-256, SHA-256): a root authority, intermediates
// and a leaf for 127.0.0.1 / localhost.  No private key is ever stored in the tree.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace pt {

struct Pem {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8, unencrypted)
};

// A self-signed authority.
Pem make_root(const std::string& common_name);
// A certificate signed by issuer: an authority (CA:TRUE) or a leaf for localhost and 127.0.0.1.
// padding adds a non-critical private extension of that many bytes (to make big certificates).
Pem make_cert(const Pem& issuer, const std::string& common_name, bool authority, size_t padding = 0);
// The same with a given key (PEM).
Pem make_cert_for_key(const Pem& issuer, const std::string& common_name, bool authority, const std::string& key_pem,
                      size_t padding = 0);
// A fresh key only (PEM): EC P-256, or RSA of `bits` bits.
std::string make_key();
std::string make_rsa_key(unsigned bits);
// The key under a pass phrase (AES-256-CBC, PKCS#8).
std::string encrypt_key(const std::string& key_pem, const std::string& pass_phrase);

// root -> intermediates[n-1] -> ... -> intermediates[0] -> leaf.  wire() lists what a server
// sends: the leaf first, then intermediates[0] up to intermediates[n-1].
struct Chain {
  Pem root;
  std::vector<Pem> intermediates;
  Pem leaf;
  std::vector<std::string> wire() const;
};
Chain make_chain(int intermediates, size_t padding = 0);

// The common name of the subject of a PEM certificate ("" when unreadable).
std::string subject_cn(const std::string& cert_pem);

}  // namespace pt
