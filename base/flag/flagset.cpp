/*
 * Registers named flags, reads them from an argument list and prints usage text. Every way of
 * defining a flag ends in Add, which files it by name in formal_. Parse calls ParseOne until the
 * flags end or an error occurs, and ParseOne hands each text to the flag's Value. actual_ records
 * the flags that were given as pointers into formal_, so the elements of formal_ must stay where
 * they are. Flags have to be defined before Parse, since an unknown name is an error.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/flag/flag.h"
#include "base/fs/fd.h"
#include "base/fmt/fmt.h"

namespace hv::flag {
namespace {

// Usage text is best effort: nothing to tell when stderr is gone.
void WriteStderr(std::string_view text) { (void)fs::WriteAll(STDERR_FILENO, text, "stderr"); }

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(WriteStderr) {}

// An empty writer selects stderr again, so Print can call output_ without testing it.
void FlagSet::SetOutput(Writer w) { output_ = w ? std::move(w) : Writer(WriteStderr); }

void FlagSet::Print(std::string_view text) const { output_(text); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

// Definitions

void FlagSet::Add(Value& value, std::string_view name, std::string_view usage) {
  // A bad or repeated name is a mistake in the program, not in its input.
  auto fatal = [&](const std::string& message) {
    Print(message + "\n");
    std::abort();
  };
  // ParseOne takes the name after the dashes and cuts it at '=', so a flag named "-x" or "a=b"
  // could never be matched on a command line.
  if (!name.empty() && name[0] == '-') fatal(Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string_view::npos) fatal(Sprintf("flag %q contains =", name));
  if (formal_.count(name) != 0) {
    fatal(name_.empty() ? Sprintf("flag redefined: %s", name)
                        : Sprintf("%s flag redefined: %s", name_, name));
  }
  // The current value is turned into text here, so defValue keeps the default whatever a later Set
  // stores.
  Flag f{std::string(name), std::string(usage), &value, value.String()};
  formal_.emplace(f.name, std::move(f));
}

// Stores the default first, since Add reads it back through String() to fill defValue. The flag
// writes through p, so the variable must live as long as the flag is in use.
template <class V, class T>
void FlagSet::Define(T* p, std::string_view name, T value, std::string_view usage) {
  *p = std::move(value);
  values_.push_back(std::make_unique<V>(p));
  Add(*values_.back(), name, usage);
}

template <class V, class T>
T* FlagSet::Owned(std::string_view name, T value, std::string_view usage) {
  auto var = std::make_shared<T>();
  // The reference in vars_ keeps the variable alive after the local one goes, which keeps the
  // returned pointer valid.
  vars_.push_back(var);
  Define<V>(var.get(), name, std::move(value), usage);
  return var.get();
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  Define<StringValue>(p, name, std::string(value), usage);
}
void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  Define<BoolValue>(p, name, value, usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  Define<IntValue>(p, name, value, usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t value,
                      std::string_view usage) {
  Define<UintValue>(p, name, value, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  Define<FloatValue>(p, name, value, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  Define<DurationValue>(p, name, value, usage);
}
void FlagSet::StringListVar(std::vector<std::string>* p, std::string_view name,
                            std::string_view usage) {
  // The list's present contents are passed as its own default, so they stay and parsed items are
  // appended after them.
  Define<StringListValue>(p, name, *p, usage);
}
void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  Add(value, name, usage);
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  return Owned<StringValue>(name, std::string(value), usage);
}
bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return Owned<BoolValue>(name, value, usage);
}
int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  return Owned<IntValue>(name, value, usage);
}
uint64_t* FlagSet::Uint(std::string_view name, uint64_t value, std::string_view usage) {
  return Owned<UintValue>(name, value, usage);
}
double* FlagSet::Float64(std::string_view name, double value, std::string_view usage) {
  return Owned<FloatValue>(name, value, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds value,
                                            std::string_view usage) {
  return Owned<DurationValue>(name, value, usage);
}
std::vector<std::string>* FlagSet::StringList(std::string_view name, std::string_view usage) {
  return Owned<StringListValue>(name, std::vector<std::string>{}, usage);
}

// Lookups

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Sets a flag from code and marks it as given, as ParseOne does, but prints nothing on failure. A
// rejected value leaves actual_ as it was.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%v", name);
  HV_TRY(it->second.value->Set(value));
  actual_[it->first] = &it->second;
  return Ok();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

// Parsing

Error FlagSet::Fail(std::string message) const {
  Print(message + "\n");
  Usage();
  return Error(std::move(message));
}

// Consumes one flag from the front of rest. True means a flag was set and more may follow, false
// that the flags have ended, and an error that parsing must stop.
Result<bool> FlagSet::ParseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Sprintf("bad flag syntax: %s", s));
  }
  // From here the flag is gone from rest, even if its value turns out bad, so rest.front() below
  // is the next argument.
  rest.erase(rest.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first '=' only: "-o=a=b" gives the name "o" and the value "a=b", while "-o="
  // gives an empty value that still counts as present.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a program's own -h or -help takes precedence.
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp;
    }
    return Fail(Sprintf("flag provided but not defined: -%s", name));
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: in "-v false" the flag becomes true and "false" ends
  // the flags. Turning it off needs "-v=false".
  if (f.value->IsBool()) {
    if (hasValue) {
      if (auto st = f.value->Set(value); !st) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
    } else if (auto st = f.value->Set("true"); !st) {
      return Fail(Sprintf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the text "-5".
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return Fail(Sprintf("flag needs an argument: -%s", name));
    if (auto st = f.value->Set(value); !st) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  actual_[f.name] = &f;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // ParseOne removes flags from args_ itself, so after success only the positional arguments
  // remain there.
  args_ = arguments;
  for (;;) {
    auto seen = ParseOne(args_);
    if (seen && *seen) continue;
    if (seen) return Ok();
    if (handling_ == ErrorHandling::ExitOnError) {
      // A request for help exits with 0 and other failures with 2. ParseOne has already printed
      // the text by now.
      std::exit(IsExactly(seen.error(), ErrHelp) ? 0 : 2);
    }
    return seen.error();
  }
}

// Usage

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // If the usage has the word file in backquotes, the name is "file" and the text loses only the
  // quotes. Without a pair of backquotes the value's type name is used.
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {flag.value->TypeName(), usage};
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& f) {
    std::string b = "  -" + f.name;
    auto [name, usage] = UnquoteUsage(f);
    if (!name.empty()) b += " " + name;
    // A one-letter boolean keeps its usage on the same line; otherwise four
    // spaces before the tab align for both 4- and 8-column tab stops.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    if (f.defValue != f.value->ZeroString()) {
      b += f.value->QuotesDefault() ? Sprintf(" (default %q)", f.defValue)
                                    : Sprintf(" (default %v)", f.defValue);
    }
    Print(b + "\n");
  });
}

}  // namespace hv::flag
