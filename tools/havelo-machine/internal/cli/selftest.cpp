// `selftest`: the desktop backend exercised here, without the service: a
// screenshot and an accessibility tree written to files, or a clipboard
// round trip.
#include <chrono>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/build.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/agent/agent.h"
#include "tools/havelo-machine/internal/desktop/desktop.h"
#include "tools/havelo-machine/internal/uitree/uitree.h"

namespace hv::machine::cli {

namespace {

constexpr int kExpectReads = 9;
constexpr auto kExpectWait = std::chrono::milliseconds(250);

Result<std::shared_ptr<desktop::Desktop>> OpenDesk(const agent::Backends& b) {
  return b.desktop ? b.desktop() : desktop::Open();
}

Result<std::shared_ptr<uitree::Provider>> OpenTree(const agent::Backends& b) {
  return b.tree ? b.tree() : uitree::Open();
}

// Closes a backend on the way out.
template <class T>
struct Closing {
  std::shared_ptr<T> p;
  ~Closing() {
    if (p) (void)p->Close();
  }
};

Status WaitForExpected(const Clipboard& clip, std::string_view expected) {
  size_t held = 0;
  for (int read = 1; read <= kExpectReads; read++) {
    auto got = clip.get();
    if (!got) return Errorf("clipboard read: %w", got.error());
    if (*got == expected) return Ok();
    held = got->size();
    if (read < kExpectReads) std::this_thread::sleep_for(kExpectWait);
  }
  return Errorf("the clipboard holds %d character(s) that are not what was written before the test",
                static_cast<int64_t>(held));
}

void Screenshot(const Invocation& inv, desktop::Desktop& desk, const std::string& dir) {
  auto img = desk.Capture(-1, std::nullopt);
  if (!img) {
    inv.io.out("screenshot: FAIL: " + img.error().Message() + "\n");
    return;
  }
  auto png = desktop::Encode(*img, "png", 0);
  if (!png) {
    inv.io.out("screenshot: FAIL: " + png.error().Message() + "\n");
    return;
  }
  const std::string path = fs::Join(dir, "selftest-screenshot.png");
  if (!fs::WriteFileAtomic(path, png->bytes, 0600)) return;
  inv.io.out(Sprintf("screenshot: ok %dx%d -> %s\n", img->Width(), img->Height(), path));
}

void Tree(const Invocation& inv, const agent::Backends& backends, const std::string& dir) {
  auto tree = OpenTree(backends);
  if (!tree) {
    inv.io.out("ui tree: FAIL: " + tree.error().Message() + "\n");
    return;
  }
  Closing<uitree::Provider> closing{*tree};
  uitree::Options opts;
  opts.MaxDepth = 6;
  opts.MaxNodes = 400;
  auto snap = (*tree)->Snapshot(opts);
  if (!snap) {
    inv.io.out("ui tree: FAIL: " + snap.error().Message() + "\n");
    return;
  }
  json::WriteOptions indented;
  indented.indent = "  ";
  const std::string path = fs::Join(dir, "selftest-uitree.json");
  if (!fs::WriteFileAtomic(path, json::Write(json::ToValue(*snap), indented), 0600)) return;
  inv.io.out(Sprintf("ui tree: ok %s, %d application(s), %d node(s) -> %s\n", snap->backend,
                     static_cast<int64_t>(snap->roots.size()), snap->count, path));
}

Status ClipboardTest(const Invocation& inv, const agent::Backends& backends, std::string_view expected,
                     std::chrono::nanoseconds hold) {
  std::shared_ptr<desktop::Desktop> desk = HV_TRY(OpenDesk(backends));
  Closing<desktop::Desktop> closing{desk};
  Clipboard clip{[&] { return desk->ClipboardGet(); }, [&](std::string_view t) { return desk->ClipboardSet(t); }};
  std::string written = HV_TRY(ClipboardRoundTrip(clip, expected));
  EmitJSON(inv.io, json::Obj({{"clipboard", json::Str("ok")},
                              {"readExpected", json::Value::Bool(!expected.empty())},
                              {"written", json::Str(written)}}));
  if (hold > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(hold);
  return Ok();
}

}  // namespace

Result<std::string> ClipboardRoundTrip(const Clipboard& clip, std::string_view expected) {
  if (!expected.empty()) HV_TRY(WaitForExpected(clip, expected));
  const std::string text = "havelo-selftest-" + crypto::RandomHex(8);
  if (Status st = clip.set(text); !st) return Errorf("clipboard write: %w", st.error());
  auto back = clip.get();
  if (!back) return Errorf("clipboard read back: %w", back.error());
  if (*back != text) return hv::New("the clipboard did not keep what the agent wrote");
  return text;
}

Status Selftest(const Invocation& inv, const agent::Backends& backends) {
  std::string out = ".";
  bool clipboard = false;
  std::string expect;
  std::chrono::nanoseconds hold{0};
  flag::FlagSet flags("selftest");
  flags.StringVar(&out, "out", ".", "where to write selftest-screenshot.png and selftest-uitree.json");
  flags.BoolVar(&clipboard, "clipboard", false, "only the clipboard round trip");
  flags.StringVar(&expect, "expect", "", "with --clipboard: the text another program put on the clipboard first");
  flags.DurationVar(&hold, "hold", std::chrono::nanoseconds(0),
                    "with --clipboard: keep serving the written text this long before exiting (X11 has no clipboard "
                    "buffer: the owner serves every paste, so without a clipboard manager the text leaves with the "
                    "process; Windows keeps it)");
  HV_TRY(ParseOptions(flags, inv.args, OnBadOption::Exit, inv));
  if (clipboard) return ClipboardTest(inv, backends, expect, hold);

  auto desk = OpenDesk(backends);
  if (!desk) {
    // Without a backend there is nothing to capture either.
    inv.io.out("desktop: FAIL: " + desk.error().Message() + "\n");
    inv.io.out("screenshot: FAIL: " + desk.error().Message() + "\n");
  } else {
    Closing<desktop::Desktop> closing{*desk};
    auto displays = (*desk)->Displays();
    const int64_t count = displays ? static_cast<int64_t>(displays->size()) : 0;
    inv.io.out(Sprintf("desktop: %s, %d display(s), locked=%v\n", (*desk)->Kind(), count, (*desk)->Locked()));
    Screenshot(inv, **desk, out);
  }
  Tree(inv, backends, out);
  return Ok();
}

Status CmdSelftest(const Invocation& inv) { return Selftest(inv, agent::Backends{}); }

}  // namespace hv::machine::cli
