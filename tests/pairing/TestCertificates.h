// Self-signed certificates made at run time for the tests, and pairing files built around them.
#pragma once

#include <string>
#include <vector>

namespace orvelle::test {

struct TestCertificate {
  std::vector<unsigned char> der;
  std::string base64;  // one line
  // A PEM block with 64-character lines, each ended by `lineEnd`.
  std::string pem(const std::string& lineEnd) const;
};

// A new key and a self-signed certificate for it; every call gives a different certificate.
TestCertificate makeCertificate();

// A valid token: 64 lower-case hexadecimal digits.
inline const std::string validToken(64, 'c');

// A JSON object text with these members, each value written as given (already JSON).
std::string pairingJson(const std::vector<std::pair<std::string, std::string>>& members);

// `text` as a JSON string literal: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);

}  // namespace orvelle::test
