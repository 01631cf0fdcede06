// Runs Main against the client-API double with an injected IO.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "testing/fake-client-api/fake_client_api.h"
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    dir_ = *fs::MkdirTemp("", "cli-test-");
    env_ = {{"HAVELO_CONFIG_DIR", fs::Join(dir_, "config")},
            {"HAVELO_STATE_DIR", fs::Join(dir_, "state")},
            {"HAVELO_URL", api_.URL()}};
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  void SignedIn() { env_["HAVELO_API_KEY"] = api_.Opts().apiKey; }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = fs::Join(dir_, name);
    EXPECT_TRUE(fs::WriteFileAtomic(path, content, 0600));
    return path;
  }

  // The process record of a run; standard input is a terminal unless it
  // holds text.
  IO MakeIO(std::istream& in, std::ostream& out, std::ostream& err, bool stdinIsText) {
    IO io;
    io.Stdin = &in;
    io.Stdout = &out;
    io.Stderr = &err;
    auto env = env_;
    io.Env = [env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    bool tty = !stdinIsText || stdinTTY_;
    io.StdinTTY = [tty] { return tty; };
    io.StdoutTTY = [tty = stdoutTTY_] { return tty; };
    if (readSecret_) io.ReadSecret = readSecret_;
    io.Sleep = sleep_;
    if (tui_) io.RunTUI = tui_;
    return io;
  }

  // stdin == nullopt: standard input is a terminal.
  Outcome Havelo(const std::vector<std::string>& args, std::optional<std::string> stdin = std::nullopt) {
    std::istringstream in(stdin.value_or(""));
    std::ostringstream out, err;
    int code = cli::Main(args, MakeIO(in, out, err, stdin.has_value()));
    return Outcome{code, out.str(), err.str()};
  }

  testing::FakeClientAPI api_;
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::function<Status(const rt::ContextPtr&, App&)> tui_;
  bool stdoutTTY_ = false;
  bool stdinTTY_ = false;  // a terminal even with stdin text
  std::function<Result<std::string>(std::string_view)> readSecret_;
  // The pause between polls; by default none.
  std::function<void(std::chrono::nanoseconds)> sleep_ = [](std::chrono::nanoseconds) {};
};

}  // namespace hv::cli
