// Feeds arbitrary bytes to the pairing file check: it must answer every input with one of its
// results, never crash or run out of stack, and keep its promises about what it returns.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pairing/PairingFile.h"
#include "posix/PosixPairingFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvelle;
  if (size > maximumPairingFileSize) return 0;  // refused by its size before it is read
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const PosixPairingFileReader reader{};
  const PairingCheck result = checkPairingText(bytes, reader);
  if (const auto* pairing = std::get_if<AcceptedPairing>(&result)) {
    if (pairing->bytes != bytes || pairing->certificate.empty()) std::abort();
    if (storedName(pairing->certificate).size() != 69) std::abort();
    return 0;
  }
  const auto& error = std::get<PairingError>(result);
  if (error.description.empty()) std::abort();
  if (!g_utf8_validate(error.description.data(), static_cast<gssize>(error.description.size()),
                       nullptr)) {
    std::abort();
  }
  if ((error.kind == PairingError::Kind::corruptFile) !=
      (error.description == corruptFileDescription)) {
    std::abort();
  }
  return 0;
}
