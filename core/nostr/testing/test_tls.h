#pragma once
// Certificates for TLS tests, made fresh in the test: a certificate authority and
// a server certificate it signed for the given host names and addresses.
#include <string>
#include <vector>

namespace quorbelle::nostr::testing {

struct TestCertificates {
  std::string ca_pem;    // the authority's certificate (what a client trusts)
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// `names`: IP addresses become iPAddress entries, other texts dNSName entries.
TestCertificates make_test_certificates(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

}  // namespace quorbelle::nostr::testing
