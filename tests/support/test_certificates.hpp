#pragma once

// A throwaway certificate authority and one server certificate signed by it, made in memory
// when a test needs them. Nothing here is ever written outside the test's temporary directory.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate: the client's whole trust store
  std::string server_cert_pem;  // signed by the authority, valid for 127.0.0.1 and the names
  std::string server_key_pem;   // the server certificate's private key (P-256)
};

// Makes a fresh authority and a server certificate whose subject alternative names are the
// IP address 127.0.0.1, "localhost" and every name in `dns_names`. Throws std::runtime_error
// when OpenSSL fails, which only happens when the machine is broken.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {});

// Writes `pem` to `path` (created or replaced) and returns the path.
std::filesystem::path write_pem(const std::filesystem::path& path, const std::string& pem);

}  // namespace corvane::test
