// Command-line flags that parse and print exactly as Go's flag package:
// "-name=value", "-name value", "-bool", "--" and the usage layout the
// programs' help texts rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::flag {

// Returned by Parse for -h, -help or --help when no such flag is defined.
inline const Sentinel ErrHelp{"flag: help requested"};
// What a numeric Value reports for text it cannot read, and for a number
// that does not fit.
inline const Sentinel ErrParse{"parse error"};
inline const Sentinel ErrRange{"value out of range"};

// The value behind a flag. Implement it for a custom flag type.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag stands alone ("-v") and takes a value only as "-v=false".
  virtual bool IsBool() const { return false; }
  // The word after the flag's name in the usage text when the usage has no
  // back-quoted word: "string", "int", ...; "value" for custom types.
  virtual std::string TypeName() const { return IsBool() ? "" : "value"; }
  // String() of the type's zero value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether the usage shows the default quoted ("(default "x")").
  virtual bool QuotesDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;
  std::string defValue;  // the value's text when the flag was defined
};

// The built-in value types, bound to a variable the caller owns. Two flags
// made over the same variable are aliases of each other.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuotesDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// A repeatable flag: every occurrence appends to the list. Prints as Go's
// %v of a []string ("[a b]").
class StringListValue final : public Value {
 public:
  explicit StringListValue(std::vector<std::string>* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string ZeroString() const override { return "[]"; }

 private:
  std::vector<std::string>* p_;
};

enum class ErrorHandling {
  ContinueOnError,  // Parse returns the error
  ExitOnError,      // Parse exits: status 0 for help, 2 otherwise
};

// Where a FlagSet prints its errors and usage.
using Writer = std::function<void(std::string_view)>;
// A Writer that drops everything: a silent FlagSet.
inline void Discard(std::string_view) {}

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  const std::string& Name() const { return name_; }
  ErrorHandling Handling() const { return handling_; }

  // Output defaults to standard error; nullptr restores that.
  void SetOutput(Writer w);
  const Writer& Output() const { return output_; }
  // Replaces the usage printed on errors and help (default: "Usage of
  // <name>:" and PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;

  // Definitions. A name is defined once; redefining one, or a name that
  // begins with '-' or holds '=', is a programming error and aborts.
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  // The list keeps what *p holds now as its default; occurrences append.
  void StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage);
  // A custom value the caller owns; it must outlive the set.
  void Var(Value& value, std::string_view name, std::string_view usage);

  // The same, with the variable owned by the set.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);
  std::vector<std::string>* StringList(std::string_view name, std::string_view usage);

  // Parses the arguments (without the program name). Stops at the first
  // argument that is not a flag, at a lone "-", or after "--".
  Status Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // nullptr when no such flag is defined.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it had been given on the command line.
  Status Set(std::string_view name, std::string_view value);
  // The number of flags that have been set.
  size_t NFlag() const { return actual_.size(); }
  // Visits the flags that have been set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Visits every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // One entry per flag, as Go prints them:
  //   "  -name type\n    \tusage (default x)\n"
  void PrintDefaults() const;

 private:
  template <class V, class T>
  T* Owned(std::string_view name, T value, std::string_view usage);
  template <class V, class T>
  void Define(T* p, std::string_view name, T value, std::string_view usage);
  void Add(Value& value, std::string_view name, std::string_view usage);
  void Print(std::string_view text) const;
  // Prints the message and the usage; returns the message as the error.
  Error Fail(std::string message) const;
  // Parses one flag off the front of rest; false when flags have ended.
  Result<bool> ParseOne(std::vector<std::string>& rest);

  std::string name_;
  ErrorHandling handling_;
  Writer output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> values_;
  // Variables the set owns for String(), Int(), ... (stable addresses).
  std::vector<std::shared_ptr<void>> vars_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Usage text helpers, as Go's flag.UnquoteUsage: the back-quoted word of
// the usage (quotes removed from the usage), or the value's type name.
struct UnquotedUsage {
  std::string name;
  std::string usage;
};
UnquotedUsage UnquoteUsage(const Flag& flag);

}  // namespace hv::flag
