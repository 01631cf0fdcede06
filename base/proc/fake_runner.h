// A recording Runner for tests: every call is kept, and answers come from
// a script of responses matched by program and, optionally, a prefix of
// the arguments. Linked by tests only (target base_proc_fake).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/proc/runner.h"

namespace hv::proc {

class FakeRunner final : public Runner {
 public:
  using Handler = std::function<Result<Output>(const Command&)>;

  // Answers calls to `program` whose arguments start with `argsPrefix`
  // (an empty prefix matches any arguments) with `answer`, every time.
  // When several match, the longest prefix wins, then the later rule.
  FakeRunner& On(std::string program, std::vector<std::string> argsPrefix, Result<Output> answer);
  // As On, but only for the next matching call. One-shot answers go
  // before standing ones and are given out in the order they were added.
  FakeRunner& Once(std::string program, std::vector<std::string> argsPrefix,
                   Result<Output> answer);
  // As On, with the answer computed from the call (to look at stdin, say).
  FakeRunner& OnCall(std::string program, std::vector<std::string> argsPrefix, Handler handler);
  // The answer for calls that match nothing; at first an Output with exit
  // code 0, empty streams and status "exit status 0".
  FakeRunner& Default(Result<Output> answer);

  // A successful Output with the given stdout.
  static Output Ok(std::string stdOut);
  // An Output of a program that exited with `code` and wrote `stdErr`.
  static Output Exit(int code, std::string stdErr = {});

  // Records the call and answers it. A call made with an ended context is
  // recorded and answered with the context's error.
  Result<Output> Run(const rt::ContextPtr& ctx, const Command& cmd) override;

  std::vector<Command> Calls() const;
  // The calls made to `program`.
  std::vector<Command> CallsTo(const std::string& program) const;
  void ClearCalls();

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> argsPrefix;
    Handler handler;
    bool once = false;
    bool used = false;
  };
  FakeRunner& Add(std::string program, std::vector<std::string> argsPrefix, Handler handler,
                  bool once);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  Result<Output> default_ = Exit(0);
  std::vector<Command> calls_;
};

}  // namespace hv::proc
