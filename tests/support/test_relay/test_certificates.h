#pragma once
// Certificates for TLS tests, made fresh by the `openssl` command in a temporary folder: a test CA
// and a leaf it signed for localhost, 127.0.0.1 and ::1; a leaf of the same CA for another name; and
// a self-signed certificate to pin. Construction fails the current test when a command fails.

#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace qs::test {

struct CertificatePair {
  std::string certificate;  // PEM file
  std::string key;          // PEM file
};

class TestCertificates {
 public:
  static constexpr const char* otherName = "relay.invalid";

  TestCertificates();

  const std::string& caFile() const { return caFile_; }
  const CertificatePair& localhost() const { return localhost_; }
  const CertificatePair& otherHost() const { return otherHost_; }
  const CertificatePair& selfSigned() const { return selfSigned_; }
  // `openssl x509 -fingerprint -sha256` of a certificate: colon-separated upper-case pairs.
  static std::string fingerprint(const std::string& certificateFile);

 private:
  TempFolder folder_{"qs-relay-certs"};
  std::string caFile_;
  CertificatePair localhost_;
  CertificatePair otherHost_;
  CertificatePair selfSigned_;
};

// Runs a shell command; its standard output, or absent when it exits with a failure.
std::optional<std::string> runCommand(const std::string& command);

}  // namespace qs::test
