// The check of a downloaded executable against the publisher's signature.
#pragma once

#include <cstddef>
#include <string>

namespace qv::update {

// An Ed25519 signature is always exactly this long.
constexpr size_t kSignatureBytes = 64;

// Whether signature is the publisher's (publicKeyPem, an Ed25519 public key in PEM form) over the
// published version text followed by the bytes of the file at filePath.
bool VerifySignedFile(const std::string& publicKeyPem, const std::string& filePath,
                      const std::string& signature, const std::string& versionText);

}  // namespace qv::update
