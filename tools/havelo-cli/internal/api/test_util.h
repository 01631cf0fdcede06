// The fixture the client tests share: a started double and a client for it
// whose pauses are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake-client-api/fake_client_api.h"
#include "tools/havelo-cli/internal/api/api.h"

namespace hv::cli::api {

inline std::string Text(const Status& st) { return st ? std::string("ok") : st.error().Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

class APITest : public ::testing::Test {
 protected:
  explicit APITest(hv::testing::FakeClientAPI::Options options = {}) : api_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(api_.Start().has_value());
    client_ = MakeClient(api_.Opts().apiKey);
  }

  std::unique_ptr<Client> MakeClient(std::string token, std::string url = "") {
    auto c = std::make_unique<Client>(url.empty() ? api_.URL() : url, std::move(token));
    c->Sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    return c;
  }

  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // Declared first: the client goes before the double, so that stopping it
  // does not wait out a kept-alive connection.
  hv::testing::FakeClientAPI api_;
  std::unique_ptr<Client> client_;

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

}  // namespace hv::cli::api
