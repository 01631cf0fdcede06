// `audit verify|path`: the audit log's hash chain, checked across its
// rotated files, and where the live file is.
#include "base/fmt/fmt.h"
#include "base/json/build.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/audit/audit.h"

namespace hv::machine::cli {

namespace {

// Carries the last link of one file into the next, so the files must come oldest first; the first
// break ends the walk and later files are not read.
Status Verify(const Invocation& inv, const state::Home& home) {
  const std::vector<std::string> files = audit::AuditFiles(home.Dir());
  std::string prev(audit::kGenesis);
  int64_t lines = 0;
  for (const std::string& file : files) {
    // A file that cannot be read as a log, such as a fifo, returns here with status 1; a broken
    // chain comes back in `r.status` and exits 6 below.
    audit::VerifyResult r = HV_TRY(audit::VerifyFile(file, prev));
    lines += r.lines;
    if (!r.status) {
      EmitOrPrint(inv,
                  json::Obj({{"ok", json::Value::Bool(false)},
                             {"file", json::Str(file)},
                             {"error", json::Str(r.status.error().Message())}}),
                  "BROKEN: " + file + ": " + r.status.error().Message());
      return ExitErr(6);
    }
    prev = std::move(r.last);
  }
  // With no files the loop never ran: 0 lines in 0 files counts as intact.
  std::vector<json::Value> paths;
  for (const std::string& file : files) paths.push_back(json::Str(file));
  EmitOrPrint(inv,
              json::Obj({{"ok", json::Value::Bool(true)},
                         {"files", json::Value::Array(std::move(paths))},
                         {"lines", json::Value::Int(lines)}}),
              Sprintf("Audit log intact: %d line(s) in %d file(s).", lines, files.size()));
  return Ok();
}

}  // namespace

Status CmdAudit(const Invocation& inv) {
  const std::string sub = inv.args.empty() ? "" : inv.args.front();
  // Judged before the home is opened, so a wrong word gets the usage even when storage is locked.
  if (sub != "verify" && sub != "path") return Error("audit verify|path");
  state::Home home = HV_TRY(OpenHome(inv));
  if (sub == "path") {
    inv.io.out(home.Path("audit.log") + "\n");
    return Ok();
  }
  return Verify(inv, home);
}

}  // namespace hv::machine::cli
