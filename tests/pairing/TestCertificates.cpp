/*
 * Makes throwaway keys and self-signed certificates with GnuTLS, and the JSON text that tests wrap
 * around them. makeCertificate keeps one certificate as DER bytes and as a base64 line, which pem
 * cuts into a PEM block; quoted turns that block into a JSON string that can be passed to
 * pairingJson as a value.
 */
#include "tests/pairing/TestCertificates.h"

#include <glib.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orvelle::test {
namespace {

// GnuTLS reports errors as negative numbers, so zero and positive results pass.
void must(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
}

}  // namespace

TestCertificate makeCertificate() {
  static unsigned int serial = 1;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  must(gnutls_x509_privkey_init(&key), "privkey_init");
  must(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
       "privkey_generate");
  must(gnutls_x509_crt_init(&certificate), "crt_init");
  must(gnutls_x509_crt_set_version(certificate, 3), "set_version");
  // High byte first: serial 258 becomes 01 02.
  const unsigned char serialBytes[] = {static_cast<unsigned char>(serial >> 8),
                                       static_cast<unsigned char>(serial & 0xff)};
  ++serial;
  must(gnutls_x509_crt_set_serial(certificate, serialBytes, sizeof serialBytes), "set_serial");
  const std::time_t now = std::time(nullptr);
  must(gnutls_x509_crt_set_activation_time(certificate, now), "activation");
  must(gnutls_x509_crt_set_expiration_time(certificate, now + 3600), "expiration");
  const char kit[] = "test kit";
  // The length leaves out the terminating zero, giving 8 bytes.
  must(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, kit,
                                     sizeof kit - 1),
       "set_dn");
  must(gnutls_x509_crt_set_key(certificate, key), "set_key");
  // Issuer and subject are the same certificate. Signing comes last because the signature covers
  // the fields set above.
  must(gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t der{};
  must(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der), "export");

  TestCertificate result;
  result.der.assign(der.data, der.data + der.size);
  g_autofree gchar* base64 = g_base64_encode(der.data, der.size);
  result.base64 = base64;
  // GnuTLS allocated this buffer, so its own function frees it, after both copies are taken.
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(certificate);
  gnutls_x509_privkey_deinit(key);
  return result;
}

std::string TestCertificate::pem(const std::string& lineEnd) const {
  std::string text = "-----BEGIN CERTIFICATE-----" + lineEnd;
  // The last line may be shorter: 130 characters give 64, 64 and 2.
  for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + lineEnd;
  return text + "-----END CERTIFICATE-----" + lineEnd;
}

std::string pairingJson(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means a member already follows the brace, so no comma comes first or last.
    if (text.size() > 1) text += ",\n  ";
    text += quoted(name) + ": " + value;
  }
  return text + "}\n";
}

std::string quoted(const std::string& text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned int>(c));
      result += escape;
    } else {
      result += c;  // everything else as it is, UTF-8 included
    }
  }
  return result + "\"";
}

}  // namespace orvelle::test
