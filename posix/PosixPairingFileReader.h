// The chosen pairing file read through POSIX calls, and its certificate read with GnuTLS.
#pragma once

#include "pairing/PairingFileReader.h"

namespace orvelle {

class PosixPairingFileReader final : public PairingFileReader {
 public:
  ChosenFile read(const std::string& path, std::size_t limit) const override;
  bool isCertificate(const std::vector<unsigned char>& der) const override;
};

}  // namespace orvelle
