// The service provider's own signing pair, made on OpenSSL 3.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "api/saml.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

// A deleter parameterised by the OpenSSL free function, so each handle type below frees with its
// own function.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// Copies a memory BIO's contents; a zero or negative length gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Makes a 2048-bit RSA key and a self-signed certificate for it, returned as PEM text.
base::Result<SPKeypair> GenerateSPKeypair(base::SystemTime now) {
  PKey key(EVP_RSA_gen(2048));
  if (!key) return base::Fail("generate RSA key failed");
  Cert cert(X509_new());
  if (!cert) return base::Fail("create certificate failed");
  time_t now_unix = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count());
  // Ten years of 365-day years, leap days ignored.
  constexpr int64_t kTenYears = 10LL * 365 * 24 * 3600;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3. notBefore is set one hour before now. Setting the subject as
  // the issuer makes the certificate self-signed. The && chain stops at the first failing call.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600,
                             &now_unix) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kTenYears,
                             &now_unix) != nullptr &&
            X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>("KelvoVorsk SAML SP"),
                -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject for the extension context.
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment");
    // X509_add_ext copies the extension, so it is freed here whether or not adding it succeeded.
    ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // The certificate is signed with its own key using SHA-256.
  if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return base::Fail("create certificate failed");
  }
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The private key is written in the traditional PEM form with no cipher and no passphrase.
  if (!cert_bio || !key_bio ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr,
                                           nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("encode key pair failed");
  }
  return SPKeypair{.cert_pem = BioText(cert_bio.get()),
                   .key_pem = BioText(key_bio.get())};
}

}  // namespace kelvo::api
