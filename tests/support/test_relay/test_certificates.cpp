/*
 * Makes throwaway certificates by running openssl through the shell and keeping only the paths of
 * the files it writes. The constructor drives everything: it creates the CA, has signedLeaf issue
 * two leaves from it, then makes one self-signed certificate. The files live in folder_, so the
 * paths are useful only as long as that folder exists.
 */
#include "tests/support/test_relay/test_certificates.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace qs::test {

std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

namespace {

// -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
constexpr const char* newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

// Folds standard error into the captured output, which is dropped; a failure is recorded on the
// current test but does not throw, so the remaining commands still run.
void run(const std::string& command) {
  if (!runCommand(command + " 2>&1")) ADD_FAILURE() << "certificate command failed: " << command;
}

CertificatePair signedLeaf(const std::string& dir, const std::string& name, const std::string& altNames,
                           const std::string& ca) {
  const std::string base = dir + "/" + name;
  {
    // The inner block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=" << altNames << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req " + std::string(newKey) + " -keyout '" + base + ".key' -out '" + base + ".csr' -subj /CN=" + name);
  run("openssl x509 -req -in '" + base + ".csr' -CA '" + ca + ".pem' -CAkey '" + ca + ".key' -CAcreateserial -days 2 -out '" +
      base + ".pem' -extfile '" + base + ".ext'");
  return {base + ".pem", base + ".key"};
}

}  // namespace

TestCertificates::TestCertificates() {
  const std::string dir = folder_.path();
  const std::string ca = dir + "/ca";
  // The CA comes first because signedLeaf signs with ca.pem and ca.key.
  run("openssl req -x509 " + std::string(newKey) + " -keyout '" + ca + ".key' -out '" + ca +
      ".pem' -days 2 -subj '/CN=Quillspan Test CA' -addext basicConstraints=critical,CA:TRUE -addext "
      "keyUsage=critical,keyCertSign,cRLSign");
  caFile_ = ca + ".pem";
  localhost_ = signedLeaf(dir, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", ca);
  otherHost_ = signedLeaf(dir, otherName, std::string("DNS:") + otherName, ca);
  const std::string self = dir + "/self";
  run("openssl req -x509 " + std::string(newKey) + " -keyout '" + self + ".key' -out '" + self +
      ".pem' -days 2 -subj /CN=pinned -addext subjectAltName=DNS:pinned.invalid");
  selfSigned_ = {self + ".pem", self + ".key"};
}

std::string TestCertificates::fingerprint(const std::string& certificateFile) {
  const auto out = runCommand("openssl x509 -in '" + certificateFile + "' -noout -fingerprint -sha256");
  if (!out) return {};
  const auto equals = out->find('=');
  if (equals == std::string::npos) return {};
  // From "sha256 Fingerprint=AB:CD\n" this keeps "AB:CD", once the line end is trimmed.
  std::string pin = out->substr(equals + 1);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  return pin;
}

}  // namespace qs::test
