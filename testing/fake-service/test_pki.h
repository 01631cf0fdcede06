// A throwaway certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, written as PEM files into a private temporary
// folder that is removed again with the object.
#pragma once

#include <string>

#include "base/error/error.h"

namespace hv::testing {

class TestPKI {
 public:
  static Result<TestPKI> Create();
  TestPKI(TestPKI&& other) noexcept;
  TestPKI& operator=(TestPKI&&) = delete;
  TestPKI(const TestPKI&) = delete;
  ~TestPKI();

  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }
  // Copies the authority's certificate to `to` for a client in another
  // process ("copy the CA certificate: <reason>").
  Status CopyCA(const std::string& to) const;

 private:
  explicit TestPKI(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace hv::testing
