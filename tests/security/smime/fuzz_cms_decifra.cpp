// Fuzz target: decrypting enveloped data with a fixed test certificate (so that the committed corpus,
// encrypted to it, reaches the content decryption).

#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/smime/WSmime.h"

namespace {

// A throw-away RSA 1024 test key and its self-signed certificate, used only by this target.
const char* const kFuzzChiave =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBALo6MrI9FbteqI+F\n"
    "4sAK0pAORRT+3OXqyFkOqzUWT93HTxfOAoLOrzNoqfpB46ap9Enu+DiAzKANHbvr\n"
    "cYMT0uguXWhLqoFYbhoBJAPaUuREZh06X5PumFf73LljJ/5Rn8YmgLQCQvbOZM2S\n"
    "xS4jA7gA85YOx/dGEX4GvqrknlwdAgMBAAECgYEAkDcBi4ZCjhd/8aV9M7st1OE4\n"
    "HkpARszK2izB6RqePuFaHtUqnKHyi51CBMuBwE9dHuQw1ZDo5glCPYTXIur3KAMh\n"
    "CzxJZoBq6A/FnBiS0I1aT8K5QbDNdDsXMiqC0Yn2km6Tm1XJ+19gnMxNAGVhnBI8\n"
    "d9DnAZwG5ICaujokCAECQQDvdvC6ahRLu5SBLlQpy0wK4mbIHWB1EmMy7KXdL0+a\n"
    "hF9WDhDq4yR9z7ZGjy7t0nlMEKW+uM4Swghyi0fLsE4pAkEAxxYsM4dFnY7OfC2i\n"
    "8njcLa010Mz+Ub1LlOfHAViU0ybhTN3Dz4TcHRyyWY8IUMikdSqOG0iHxdR13Sm6\n"
    "ekU01QJAfmjnQ0DkXeYzys3OGBH9nnFNmK4JUUPXofZSyKRE/WiLez4JqDUn+lJA\n"
    "ApdrSpgk+AaBuGCOSFCtbOohiGEVoQJBAIHvSbfzwI69hqxrSJ9CHEm/c5EsSYvl\n"
    "pO+xeiO5waAyDveRAVxuVQ63DPwAqye2XAeQV6Ec7GhEawyGUIu+oWUCQCCH64Bg\n"
    "JAbfRVyJh5dVI/y8N6wJi/HodBpet3PCh6/C8CgndA8NdOhb/a3EORVhVN7iOYax\n"
    "TD4Zafw8lPtxUO0=\n"
    "-----END PRIVATE KEY-----\n";
const char* const kFuzzCertificato =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICODCCAaGgAwIBAgIUKKU28uxAcl70X3v8ZP0fkn3qlqAwDQYJKoZIhvcNAQEL\n"
    "BQAwLTENMAsGA1UEAwwERnV6ejEcMBoGCSqGSIb3DQEJARYNZnV6ekBwcm92YS5p\n"
    "dDAgFw0yNjEyMTcxOTE0MTNaGA8yMTI2MTEyMzE5MTQxM1owLTENMAsGA1UEAwwE\n"
    "RnV6ejEcMBoGCSqGSIb3DQEJARYNZnV6ekBwcm92YS5pdDCBnzANBgkqhkiG9w0B\n"
    "AQEFAAOBjQAwgYkCgYEAujoysj0Vu16oj4XiwArSkA5FFP7c5erIWQ6rNRZP3cdP\n"
    "F84Cgs6vM2ip+kHjpqn0Se74OIDMoA0du+txgxPS6C5daEuqgVhuGgEkA9pS5ERm\n"
    "HTpfk+6YV/vcuWMn/lGfxiaAtAJC9s5kzZLFLiMDuADzlg7H90YRfga+quSeXB0C\n"
    "AwEAAaNTMFEwHQYDVR0OBBYEFLF81cO2HZi7btmhIW1tY1RH9ZxFMB8GA1UdIwQY\n"
    "MBaAFLF81cO2HZi7btmhIW1tY1RH9ZxFMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZI\n"
    "hvcNAQELBQADgYEAODBSb6Njz+kRP/cLcGTJwNNG/QNWrAK+WgpV6EzXnHPym8hM\n"
    "tEs6K0OCBdIoe67HO1TsYm5wa7Dw/Oh07JOUTd6CFqDScKKoniMlOACWjaL3r0CZ\n"
    "SFbMIFC0EfGAg/J81CCKF2IFEHd9ituDVWSMcvr+UvkoNMhUlyYoEnhxNOc=\n"
    "-----END CERTIFICATE-----\n";

const WCertificatiX509& FuzzMiei() {
  static const WCertificatiX509 miei = [] {
    BIO* kb = BIO_new_mem_buf(kFuzzChiave, -1);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* cb = BIO_new_mem_buf(kFuzzCertificato, -1);
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    WCertificatiX509 v = {WCertificatoX509(x, k)};
    X509_free(x);
    EVP_PKEY_free(k);
    return v;
  }();
  return miei;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  try {
    (void)WCms::Decifra(d, FuzzMiei());
  } catch (const WErrore&) {
  }
  return 0;
}
