#pragma once

#include <string>

namespace qh::test {

// Writes a fresh self-signed certificate (for the given subjectAltName, e.g. "IP:127.0.0.1") and its
// key as PEM files into `directory`; returns the certificate's path (the key is beside it, "key.pem").
std::string writeSelfSignedCertificate(const std::string& directory, const std::string& subjectAltName);

} // namespace qh::test
