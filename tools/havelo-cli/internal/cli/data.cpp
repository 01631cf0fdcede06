// `havelo data`: the organization's custom databases, answers printed as
// indented JSON.
#include <istream>
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {
namespace {

// 16 << 20 is 16,777,216 bytes, or 16 MiB: the most that Rows takes from standard input.
constexpr size_t kMaxRowsInput = 16 << 20;

// The value as it travels after a round through a generic JSON decoder:
// every number a double ("1.50" is sent as 1.5). Fails for a number a
// double cannot hold.
Result<json::Value> WithDoubles(const json::Value& v) {
  // Arrays and objects are rebuilt item by item; strings, booleans and null come back as they are.
  // One number that fails, however deep, fails the whole value.
  switch (v.GetType()) {
    case json::Type::Number:
      return json::Value::Float(HV_TRY(v.AsFloat()));
    case json::Type::Array: {
      json::Value out = json::Value::Array();
      for (const auto& item : v.Items()) out.Push(HV_TRY(WithDoubles(item)));
      return out;
    }
    case json::Type::Object: {
      json::Value out = json::Value::Object();
      for (const auto& m : v.Members()) out.Set(m.key, HV_TRY(WithDoubles(m.value)));
      return out;
    }
    default:
      return v;
  }
}

// A --param: its JSON value when it is JSON, else the text as a string.
json::Value Param(const std::string& text) {
  if (auto parsed = json::Parse(text)) {
    // A number beyond the range of a double fails here and is sent as its text. So 42 goes out as
    // a number, abc as a string, and 1e999 as the string "1e999".
    if (auto v = WithDoubles(*parsed)) return *v;
  }
  return json::Value::String(text);
}

// The rows on standard input: an array of objects, or one object.
Result<std::vector<json::Value>> Rows(std::istream* in) {
  std::string text;
  if (in != nullptr) {
    text.resize(kMaxRowsInput);
    in->read(text.data(), static_cast<std::streamsize>(text.size()));
    // Input shorter than the buffer sets the stream's eof and fail bits, which is the normal case,
    // so only bad() counts as an error. gcount() then gives the length really read.
    if (in->bad()) return hv::New("read standard input: input/output error");
    text.resize(static_cast<size_t>(in->gcount()));
  }
  const auto notRows = [] { return usageError("stdin is not a JSON array of rows (or one row object)"); };
  auto parsed = json::Parse(text);
  if (!parsed) return notRows();
  std::vector<json::Value> rows;
  if (parsed->IsObject()) {
    rows.push_back(HV_TRY(WithDoubles(*parsed)));
  } else if (parsed->IsArray()) {
    for (const auto& item : parsed->Items()) {
      // A null inside the array is let through as a row; numbers, strings and nested arrays are
      // not.
      if (!item.IsObject() && !item.IsNull()) return notRows();
      auto row = WithDoubles(item);
      if (!row) return notRows();
      rows.push_back(std::move(*row));
    }
  } else if (!parsed->IsNull()) {
    return notRows();
  }
  // Reached by [] and by a lone null, neither of which adds a row.
  if (rows.empty()) return usageError("no rows on stdin");
  return rows;
}

}  // namespace

Result<int> cmdData(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& words) {
  if (words.empty()) {
    return usageError(
        "havelo data status | describe DB | query DB SQL [--param JSON]... [--limit N] | rows DB TABLE [--limit N] | "
        "insert DB TABLE < rows.json");
  }
  // Runs before the options and the subcommand are looked at, so a signed-out user gets the
  // sign-in error even for an unknown subcommand. It must also come before OrgID is used below,
  // because it can fill that in.
  HV_TRY(app.requireAuth(ctx));
  std::vector<std::string> params;
  int64_t limit = 0;
  flag::FlagSet flags("data");
  flags.SetOutput(flag::Discard);
  flags.StringListVar(&params, "param", "a query parameter as JSON (repeatable)");
  flags.IntVar(&limit, "limit", 0, "at most this many rows");
  // The first word is the subcommand and is left out; the check for empty words above makes
  // begin() + 1 valid.
  auto args = HV_TRY(parseInterspersed(flags, std::vector<std::string>(words.begin() + 1, words.end())));
  const std::string& org = app.ID.OrgID;
  const std::string& form = words.front();
  // Zero and negative limits both become 0, and the request then carries no limit.
  const int64_t sentLimit = limit > 0 ? limit : 0;

  json::Raw answer;
  if (form == "status") {
    answer = HV_TRY(app.Client.DataStatus(ctx, org));
  } else if (form == "describe") {
    if (args.size() != 1) return usageError("havelo data describe DB");
    answer = HV_TRY(app.Client.DataDescribe(ctx, org, args[0]));
  } else if (form == "query") {
    if (args.size() != 2) return usageError("havelo data query DB \"SELECT ...\" [--param JSON]...");
    api::Client::DataQueryRequest req{org, args[0], args[1], {}, sentLimit};
    for (const auto& p : params) req.params.push_back(Param(p));
    answer = HV_TRY(app.Client.DataQuery(ctx, req));
  } else if (form == "rows") {
    if (args.size() != 2) return usageError("havelo data rows DB TABLE [--limit N]");
    answer = HV_TRY(app.Client.DataRows(ctx, org, args[0], args[1], sentLimit));
  } else if (form == "insert") {
    if (args.size() != 2) {
      return usageError("havelo data insert DB TABLE < rows.json   (a JSON array of objects, or one object)");
    }
    // Standard input is read only after the word count is checked, so a wrong command line does
    // not wait for input.
    auto rows = HV_TRY(Rows(app.IO.Stdin));
    answer = HV_TRY(app.Client.DataInsert(ctx, org, args[0], args[1], rows));
  } else {
    return usageError(Sprintf("unknown data command %q", form));
  }
  // An answer that cannot be indented as JSON is printed as received, and an empty one leaves just
  // the line feed.
  auto indented = json::Indent(answer.bytes, "", "  ");
  *app.IO.Stdout << (indented ? *indented : answer.bytes) << "\n";
  return 0;
}

}  // namespace hv::cli
