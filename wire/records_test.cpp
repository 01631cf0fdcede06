// The exact JSON of every record two of our programs exchange. Stored
// files, the peers and the end-to-end tests read these bytes, so a change
// here is a change of the wire.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "wire/agentstatus/agentstatus.h"
#include "wire/deskhost/methods.h"
#include "wire/deskhost/wire.h"
#include "wire/pairing/transcript.h"
#include "wire/peer/peer.h"

namespace hv::wire {
namespace {

// Gives back a function that decodes a text into a T and encodes the result again. The type T is
// hidden behind std::function, so rows and cases of different types can sit in one vector.
template <class T>
std::function<std::string(const std::string&, bool)> Reader() {
  return [](const std::string& in, bool strict) -> std::string {
    // A new T for each call, so nothing read by an earlier call can show up in a later answer.
    T out;
    Status st = json::DecodeInto(in, out, strict ? json::Strict() : json::Lenient());
    // A failed decode is returned as text, not thrown or asserted: a row that cannot be read then
    // fails its comparison with the reason printed, and LeaseForms can compare the message itself.
    if (!st) return "decode: " + st.error().Message();
    return json::Encode(out);
  };
}

// One record with its type erased. The value is encoded when the row is built, so only texts and
// the reader remain.
struct Row {
  std::string name;
  // Serves twice: as the bytes the encoder must give, and as the input and expected output of
  // reread.
  std::string want;
  std::string encoded;
  std::function<std::string(const std::string&, bool)> reread;
};

// T is deduced from the value and also picks the reader, so a row cannot be encoded as one type
// and read back as another.
template <class T>
Row R(std::string name, const T& value, std::string want) {
  // The order must follow Row's fields: three of the four are strings, so a swap would still
  // compile.
  return Row{std::move(name), std::move(want), json::Encode(value), Reader<T>()};
}

agentstatus::CurrentLease Held() {
  // The initialisers follow the struct's order, which is not the wire's: the expiry stands fourth
  // here, but the JSON puts principal and since before expiresAt.
  return agentstatus::CurrentLease{
      "L1", 3, "control", 1700000000000, {"user", "u1", "Ann"}, "2026-01-02T03:04:05Z"};
}

// Builds the larger values first, then pairs each with its bytes. Variants are copies of a base
// value with a few fields changed, so the difference between two neighbouring texts shows what
// those fields alone do.
std::vector<Row> Rows() {
  using namespace deskhost;
  // The empty lease must be written as "lease":null, not left out. The same goes for the principal
  // of a control.check lease, but not for the undo of an elevate answer, whose key disappears when
  // unset.
  ElevateRequest elevate{
      "c1",      7,         std::nullopt, {"user", "u1", "Ann"}, "service.stop", {{"name", "cups"}},
      "tidy up", "command", 1700000000000};
  ElevateRequest leased = elevate;
  // A LeaseRef carries no expiry, so the 1700000000000 in this row's text is the request's own
  // expiresAt.
  leased.lease = peer::LeaseRef{"L1", 3, "control"};

  ControlCheckParams unnamed;
  unnamed.lease = ControlLease{"L1", 3, "control", 1700000000000, std::nullopt};
  ControlCheckParams named = unnamed;
  // An empty id drops the key in a CommandPrincipal, giving {"kind":"agent","label":"Bot"}. A
  // plain Principal with the same values keeps "id":"".
  named.lease.principal = peer::CommandPrincipal{"agent", "", "Bot"};

  // Fields not set here are part of the check. Plain ones such as arch and online appear as "" and
  // false, unset labels appear as null, and lastCommand and lease do not appear at all.
  agentstatus::AgentStatus bare;
  bare.agentVersion = "1.2.3";
  bare.capabilities = {"shell", "files"};
  bare.machineId = "m1";
  bare.name = "box";
  bare.orgId = "o1";
  bare.paired = true;
  bare.tier = "standard";
  agentstatus::AgentStatus busy = bare;
  busy.labels = std::vector<std::string>{"lab"};
  busy.lastCommand = agentstatus::LastCommand{"shell.exec", "Ann", "2026-01-02T03:04:05Z"};
  busy.lease = std::optional<agentstatus::CurrentLease>(Held());
  busy.online = true;

  // Its lease is never set and still comes out as "lease":null, unlike the lease of an
  // AgentStatus. The full-control fields and policyError are left out until they have a value.
  agentstatus::MemberFiles files;
  files.name = "box";
  files.machineId = "m1";
  files.orgId = "o1";
  files.url = "https://havelo.example";
  files.agentVersion = "1.2.3";
  files.service = "running";
  files.tier = "standard";
  agentstatus::MemberFiles windowed = files;
  windowed.labels = std::vector<std::string>{"lab"};
  windowed.fullControlSince = "2026-01-01T00:00:00Z";
  windowed.fullControlUntil = "2026-01-02T00:00:00Z";
  windowed.fullControlInactive = "expired";
  agentstatus::MemberFiles unreadable = files;
  // The empty tier stays on the wire as "tier":"" beside the policyError.
  unreadable.tier = "";
  unreadable.policyError = "policy: bad";

  agentstatus::MachineStatus status;
  status.paired = true;
  status.machineId = "m1";
  status.orgId = "o1";
  status.name = "box";
  status.labels = {"lab"};
  status.lease = agentstatus::StatusLease{"L1", 3, "control", 1700000000000, {"user", "u1", "Ann"}};
  status.agentVersion = "1.2.3";
  status.capabilities = {"shell"};
  agentstatus::MachineStatus both = status;
  // The entry is a copy of status, taken while its own list is empty, so the nested object has no
  // machines key and the outer one begins with it.
  both.machines = {status};

  // Each field gets a value different from the others, so two keys with swapped values would
  // change the text.
  pairing::Transcript t;
  t.version = 1;
  t.extensionId = "abcdefghijklmnopabcdefghijklmnop";
  t.serverOrigin = "https://havelo.example";
  t.userId = "u1";
  t.orgId = "o1";
  t.desktopMachineId = "m1";
  t.desktopPublicKey = "dkey";
  t.profileId = "p1";
  t.profilePublicKey = "pkey";
  t.permitId = "permit-1";
  t.desktopNonce = "dn";
  t.profileNonce = "pn";
  t.issuedAt = 1700000000000;
  t.expiresAt = 1700000060000;
  // Not in alphabetical order, so the row also shows that the list is written in the order given.
  t.requestedActions = {"browser_snapshot", "browser_click", "browser_type"};

  // One Message type stands for a hello, a request and a reply. Which of them a line is follows
  // from the fields set, and the unset ones leave no key behind.
  Message hello;
  hello.hello = Hello{2, "00112233445566778899aabbccddeeff"};
  Message request;
  request.id = 4;
  request.method = kControlCheckMethod;
  // Raw text goes into the line as it stands: the params come out as an object, not as a quoted
  // string.
  request.params = json::Raw{R"({"lease":null})"};
  Message failed;
  failed.id = 4;
  failed.error = IPCError{"forbidden", "no"};

  // Long texts are cut into raw literals that the compiler joins, so the breaks between them add
  // no bytes. Key order counts, since the comparison is of text and not of parsed JSON.
  return {
      R("principal", peer::Principal{"user", "u1", "Ann"}, R"({"kind":"user","id":"u1","label":"Ann"})"),
      R("principal without id", peer::Principal{"agent", "", "Bot"},
        R"({"kind":"agent","id":"","label":"Bot"})"),
      R("command principal", peer::CommandPrincipal{"user", "u1", "Ann"},
        R"({"kind":"user","id":"u1","label":"Ann"})"),
      R("command principal without id", peer::CommandPrincipal{"agent", "", "Bot"},
        R"({"kind":"agent","label":"Bot"})"),
      R("lease ref", peer::LeaseRef{"L1", 3, "control"}, R"({"id":"L1","generation":3,"mode":"control"})"),
      R("gate.state params", GateParams{}, R"({})"),
      R("gate.state params naming", GateParams{peer::Principal{"user", "u1", "Ann"}},
        R"({"principal":{"kind":"user","id":"u1","label":"Ann"}})"),
      R("gate.state answer", GateState{true, "locked", false, true},
        R"({"inputBlocked":true,"reason":"locked","paused":false,"principalBlocked":true})"),
      R("control.check params", unnamed,
        R"({"lease":{"id":"L1","generation":3,"mode":"control","expiresAt":1700000000000,"principal":null}})"),
      R("control.check params naming", named,
        R"({"lease":{"id":"L1","generation":3,"mode":"control","expiresAt":1700000000000,)"
        R"("principal":{"kind":"agent","label":"Bot"}}})"),
      R("control.check answer", ControlCheckAnswer{false, "controller_blocked"},
        R"({"allowed":false,"reason":"controller_blocked"})"),
      R("elevate.request params", elevate,
        R"({"commandId":"c1","seq":7,"lease":null,"principal":{"kind":"user","id":"u1","label":"Ann"},)"
        R"("op":"service.stop","args":{"name":"cups"},"reason":"tidy up","origin":"command",)"
        R"("expiresAt":1700000000000})"),
      R("elevate.request params leased", leased,
        R"({"commandId":"c1","seq":7,"lease":{"id":"L1","generation":3,"mode":"control"},)"
        R"("principal":{"kind":"user","id":"u1","label":"Ann"},"op":"service.stop","args":{"name":"cups"},)"
        R"("reason":"tidy up","origin":"command","expiresAt":1700000000000})"),
      R("elevate.request answer", ElevateResult{"c1", "declined", "os-declined", -1, "no", std::nullopt},
        R"({"commandId":"c1","status":"declined","consent":"os-declined","exitCode":-1,"message":"no"})"),
      R("elevate.request answer with undo",
        ElevateResult{"c1", "succeeded", "prompt", 0, "done",
                      ElevateUndo{"hosts.restore", {{"backup", "b1"}}}},
        R"({"commandId":"c1","status":"succeeded","consent":"prompt","exitCode":0,"message":"done",)"
        R"("undo":{"op":"hosts.restore","args":{"backup":"b1"}}})"),
      R("hello line", hello, R"({"hello":{"v":2,"nonce":"00112233445566778899aabbccddeeff"}})"),
      R("request line", request, R"({"id":4,"method":"control.check","params":{"lease":null}})"),
      R("failed reply", failed, R"({"id":4,"error":{"code":"forbidden","message":"no"}})"),
      R("current lease", Held(),
        R"({"id":"L1","generation":3,"mode":"control","principal":{"kind":"user","id":"u1","label":"Ann"},)"
        R"("since":"2026-01-02T03:04:05Z","expiresAt":1700000000000})"),
      R("agent status", bare,
        R"({"agentVersion":"1.2.3","arch":"","capabilities":["shell","files"],"labels":null,"machineId":"m1",)"
        R"("mode":"","name":"box","online":false,"orgId":"o1","os":"","paired":true,"paused":false,)"
        R"("pausedByServer":false,"pausedLocally":false,"recording":"","tier":"standard",)"
        R"("underDesktopHost":false,"url":"","version":""})"),
      R("agent status under a lease", busy,
        R"({"agentVersion":"1.2.3","arch":"","capabilities":["shell","files"],"labels":["lab"],)"
        R"("lastCommand":{"kind":"shell.exec","principal":"Ann","at":"2026-01-02T03:04:05Z"},)"
        R"("lease":{"id":"L1","generation":3,"mode":"control","principal":{"kind":"user","id":"u1","label":"Ann"},)"
        R"("since":"2026-01-02T03:04:05Z","expiresAt":1700000000000},"machineId":"m1","mode":"","name":"box",)"
        R"("online":true,"orgId":"o1","os":"","paired":true,"paused":false,"pausedByServer":false,)"
        R"("pausedLocally":false,"recording":"","tier":"standard","underDesktopHost":false,"url":"","version":""})"),
      R("status files", files,
        R"({"lease":null,"paired":true,"name":"box","machineId":"m1","orgId":"o1","url":"https://havelo.example",)"
        R"("labels":null,"paused":false,"pausedLocally":false,"online":false,"lastError":"","agentVersion":"1.2.3",)"
        R"("service":"running","tier":"standard"})"),
      R("status files with a full-control window", windowed,
        R"({"lease":null,"paired":true,"name":"box","machineId":"m1","orgId":"o1","url":"https://havelo.example",)"
        R"("labels":["lab"],"paused":false,"pausedLocally":false,"online":false,"lastError":"",)"
        R"("agentVersion":"1.2.3","service":"running","tier":"standard","fullControlSince":"2026-01-01T00:00:00Z",)"
        R"("fullControlUntil":"2026-01-02T00:00:00Z","fullControlInactive":"expired"})"),
      R("status files without a policy", unreadable,
        R"({"lease":null,"paired":true,"name":"box","machineId":"m1","orgId":"o1","url":"https://havelo.example",)"
        R"("labels":null,"paused":false,"pausedLocally":false,"online":false,"lastError":"","agentVersion":"1.2.3",)"
        R"("service":"running","tier":"","policyError":"policy: bad"})"),
      R("status before pairing", agentstatus::Unpaired{}, R"({"paired":false})"),
      R("status as the daemon reads it", both,
        R"({"machines":[{"paired":true,"machineId":"m1","orgId":"o1","name":"box","labels":["lab"],)"
        R"("online":false,"paused":false,"lastError":"","lease":{"id":"L1","generation":3,"mode":"control",)"
        R"("principal":{"kind":"user","id":"u1","label":"Ann"},"expiresAt":1700000000000},)"
        R"("agentVersion":"1.2.3","capabilities":["shell"]}],"paired":true,"machineId":"m1","orgId":"o1",)"
        R"("name":"box","labels":["lab"],"online":false,"paused":false,"lastError":"","lease":{"id":"L1",)"
        R"("generation":3,"mode":"control","principal":{"kind":"user","id":"u1","label":"Ann"},)"
        R"("expiresAt":1700000000000},"agentVersion":"1.2.3","capabilities":["shell"]})"),
      R("pairing transcript", t,
        R"({"version":1,"extensionId":"abcdefghijklmnopabcdefghijklmnop","serverOrigin":"https://havelo.example",)"
        R"("userId":"u1","orgId":"o1","desktopMachineId":"m1","desktopPublicKey":"dkey","profileId":"p1",)"
        R"("profilePublicKey":"pkey","permitId":"permit-1","desktopNonce":"dn","profileNonce":"pn",)"
        R"("issuedAt":1700000000000,"expiresAt":1700000060000,)"
        R"("requestedActions":["browser_snapshot","browser_click","browser_type"]})"),
  };
}

// Checks each row in both directions. The first comparison covers the encoder alone; the other two
// need the decoder to take in everything the encoder writes, once under each set of decoding
// options.
TEST(Records, ExactJSON) {
  for (const Row& row : Rows()) {
    EXPECT_EQ(row.encoded, row.want) << row.name;
    EXPECT_EQ(row.reread(row.want, false), row.want) << row.name << " (lenient)";
    EXPECT_EQ(row.reread(row.want, true), row.want) << row.name << " (strict)";
  }
}

// Every form of a lease read and written back, with each mode the peers
// know and with texts they do not: a mode they do not know is passed on
// as it was written.
TEST(Records, LeaseForms) {
  // No C++ value is built here: the JSON is the input and the expected output, so whatever a form
  // drops, adds or reorders shows as a difference.
  struct Case {
    std::string name;
    std::function<std::string(const std::string&, bool)> reread;
    std::string json;
  };
  // Spliced into the current and status forms, which carry a full principal.
  const std::string who = R"("principal":{"kind":"user","id":"u1","label":"Ann"})";
  std::vector<Case> cases;
  // The loop variable is declared std::string so that + joins text; with auto it would be a const
  // char*. Five modes and six forms make 30 cases, the empty mode among them, which must come back
  // as "mode":"".
  for (const std::string mode : {"control", "view", "Control", "observe", ""}) {
    // Left without its closing brace on purpose: each case below adds the keys of its form and
    // closes the object.
    const std::string head = R"({"id":"L1","generation":3,"mode":")" + mode + R"(")";
    cases.push_back({"ref " + mode, Reader<peer::LeaseRef>(), head + "}"});
    // A zero expiry and a null principal are both written back in this form, not dropped.
    cases.push_back({"control.check " + mode, Reader<deskhost::ControlLease>(),
                     head + R"(,"expiresAt":0,"principal":null})"});
    cases.push_back({"control.check named " + mode, Reader<deskhost::ControlLease>(),
                     head + R"(,"expiresAt":1700000000000,"principal":{"kind":"agent","label":"Bot"}})"});
    // The current form may lack its expiry, and then the key must stay absent after the round
    // trip. The next case has one, and it must be kept.
    cases.push_back({"current " + mode, Reader<agentstatus::CurrentLease>(),
                     head + "," + who + R"(,"since":"2026-01-02T03:04:05Z"})"});
    cases.push_back({"current expiring " + mode, Reader<agentstatus::CurrentLease>(),
                     head + "," + who + R"(,"since":"2026-01-02T03:04:05Z","expiresAt":1700000000000})"});
    // Here a zero expiry is kept as "expiresAt":0.
    cases.push_back(
        {"status " + mode, Reader<agentstatus::StatusLease>(), head + "," + who + R"(,"expiresAt":0})"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.reread(c.json, false), c.json) << c.name << " (lenient)";
    EXPECT_EQ(c.reread(c.json, true), c.json) << c.name << " (strict)";
  }
  // A key's case is folded, a mode's never.
  EXPECT_EQ(Reader<peer::LeaseRef>()(R"({"ID":"L1","Generation":3,"MODE":"CONTROL"})", true),
            R"({"id":"L1","generation":3,"mode":"CONTROL"})");
  // A null mode is accepted and leaves the empty mode. The keys missing from the input are written
  // with empty or zero values, the principal as an object of three empty strings.
  EXPECT_EQ(Reader<agentstatus::StatusLease>()(R"({"mode":null})", false),
            R"({"id":"","generation":0,"mode":"","principal":{"kind":"","id":"","label":""},"expiresAt":0})");
  // A mode has its own type in C++, but the message must speak of a string, as a reader of the
  // JSON would see it. The "decode: " in front comes from Reader.
  EXPECT_EQ(Reader<peer::LeaseRef>()(R"({"mode":3})", false),
            "decode: json: cannot unmarshal number into field mode of type string");
}

// A mode and a role are read from their exact text; any other text is
// Other, and a mode keeps it.
TEST(Records, ModesAndRoles) {
  using peer::LeaseMode;
  using peer::PrincipalRole;
  struct ModeCase {
    std::string text;
    LeaseMode::Known known;
  };
  // The near misses count most: "Control" differs in one letter's case and "view " has a trailing
  // space, so neither folding nor trimming may happen.
  for (const ModeCase& c : std::vector<ModeCase>{{"control", LeaseMode::Control},
                                                 {"view", LeaseMode::View},
                                                 {"Control", LeaseMode::Other},
                                                 {"view ", LeaseMode::Other},
                                                 {"observe", LeaseMode::Other},
                                                 {"", LeaseMode::Other}}) {
    const LeaseMode m(c.text);
    EXPECT_EQ(m.known(), c.known) << c.text;
    EXPECT_EQ(m.Text(), c.text);
    // A mode formatted with %q must look just like its text formatted with %q, unknown modes
    // included.
    EXPECT_EQ(Sprintf("%q", m), Sprintf("%q", c.text));
  }
  EXPECT_EQ(LeaseMode(LeaseMode::Control).Text(), "control");
  EXPECT_EQ(LeaseMode(LeaseMode::View).Text(), "view");
  EXPECT_EQ(LeaseMode().Text(), "");
  // Both are Other, so comparing known() alone would call them equal; the text has to take part.
  EXPECT_NE(LeaseMode("observe"), LeaseMode("Observe"));
  EXPECT_EQ(LeaseMode("control"), LeaseMode(LeaseMode::Control));

  struct RoleCase {
    std::string kind;
    PrincipalRole role;
  };
  // "agent" is Other like any unknown kind: the one text that gives Person is "user".
  for (const RoleCase& c : std::vector<RoleCase>{{"user", PrincipalRole::Person},
                                                 {"User", PrincipalRole::Other},
                                                 {"agent", PrincipalRole::Other},
                                                 {"", PrincipalRole::Other}}) {
    EXPECT_EQ(peer::RoleOf(c.kind), c.role) << c.kind;
    // The outer parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ((peer::Principal{c.kind, "u1", ""}.Role()), c.role) << c.kind;
    EXPECT_EQ((peer::CommandPrincipal{c.kind, "u1", ""}.Role()), c.role) << c.kind;
  }
  EXPECT_EQ(peer::KindOf(PrincipalRole::Person), "user");
  // KindOf does not undo RoleOf: "agent" becomes Other, and Other becomes "". A kind that must be
  // kept has to be carried as text.
  EXPECT_EQ(peer::KindOf(PrincipalRole::Other), "");
}

// A lease moves between forms with what both carry.
TEST(Records, LeaseBetweenForms) {
  using peer::LeaseForm;
  // An unknown mode is used so that the conversions below also prove that its text survives them.
  const peer::Lease<LeaseForm::Command> command{"L1", 3, "observe", 1700000000000};
  // The reference form has no expiry, so the 1700000000000 is dropped.
  EXPECT_EQ(json::Encode(command.As<LeaseForm::Ref>()), R"({"id":"L1","generation":3,"mode":"observe"})");
  // What the source form lacks takes the target's empty value: a null principal here, and in the
  // current form below a principal of empty strings and an empty since.
  EXPECT_EQ(json::Encode(command.As<LeaseForm::Check>()),
            R"({"id":"L1","generation":3,"mode":"observe","expiresAt":1700000000000,"principal":null})");
  EXPECT_EQ(json::Encode(command.As<LeaseForm::Current>()),
            R"({"id":"L1","generation":3,"mode":"observe","principal":{"kind":"","id":"","label":""},)"
            R"("since":"","expiresAt":1700000000000})");

  deskhost::ControlLease asked{"L1", 3, "control", 1700000000000, std::nullopt};
  // A missing principal turns into one with three empty strings, because the held form has no way
  // to leave it out.
  EXPECT_EQ(asked.As<LeaseForm::Held>(),
            (agentstatus::StatusLease{"L1", 3, "control", 1700000000000, {"", "", ""}}));
  asked.principal = peer::CommandPrincipal{"user", "", "Ann"};
  EXPECT_EQ(asked.As<LeaseForm::Held>(),
            (agentstatus::StatusLease{"L1", 3, "control", 1700000000000, {"user", "", "Ann"}}));
  // Going on to the command form drops the principal and keeps the expiry, which both forms have.
  EXPECT_EQ(json::Encode(asked.As<LeaseForm::Held>().As<LeaseForm::Command>()),
            R"({"id":"L1","generation":3,"mode":"control","expiresAt":1700000000000})");
}

// The names are C strings, so EXPECT_STREQ compares their characters where EXPECT_EQ would compare
// pointers.
TEST(Records, MethodNames) {
  EXPECT_STREQ(deskhost::kGateStateMethod, "gate.state");
  EXPECT_STREQ(deskhost::kControlCheckMethod, "control.check");
  EXPECT_STREQ(deskhost::kElevateRequestMethod, "elevate.request");
}

// The two writers of the canonical text agree but for <, > and &.
TEST(Records, CanonicalText) {
  // Most fields stay unset, which shows that the canonical text keeps them as "" or 0 and does not
  // skip them.
  pairing::Transcript t;
  t.version = 1;
  t.serverOrigin = "https://a&b";
  t.issuedAt = 1700000000000;
  t.requestedActions = {"browser_click"};
  // Keys are sorted by name here, from desktopMachineId to version, unlike the transcript's order
  // in Rows. The text stops right before the value of serverOrigin, the one place where the two
  // forms differ.
  const std::string rest =
      R"("desktopMachineId":"","desktopNonce":"","desktopPublicKey":"","expiresAt":0,"extensionId":"",)"
      R"("issuedAt":1700000000000,"orgId":"","permitId":"","profileId":"","profileNonce":"",)"
      R"("profilePublicKey":"","requestedActions":["browser_click"],"serverOrigin":)";
  EXPECT_EQ(pairing::CanonicalText(t, pairing::kSignerForm),
            "{" + rest + R"("https://a\u0026b","userId":"","version":1})");
  EXPECT_EQ(pairing::CanonicalText(t, pairing::kVerifierForm),
            "{" + rest + R"("https://a&b","userId":"","version":1})");
  // The role's line comes first, then a line feed, then the canonical text unchanged.
  EXPECT_EQ(pairing::SignedMessage(pairing::kDesktopRole, "{}"), "havelo-pairing/v1/desktop\n{}");

  struct Case {
    std::string in, want;
  };
  // Keys are sorted at every depth while the array keeps its order. 2.50 shortens to 2.5, -0 keeps
  // its sign, and of two equal keys the last one wins.
  for (const Case& c : std::vector<Case>{
           {R"({"b":1,"a":[2.50,-0,{"z":null,"y":true}]})", R"({"a":[2.5,-0,{"y":true,"z":null}],"b":1})"},
           {R"({"a":1,"a":2})", R"({"a":2})"},
           {R"("<>")", R"("\u003c\u003e")"},
       }) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    // A failure becomes "?", which matches no expected text, so it is reported as a mismatch.
    EXPECT_EQ(pairing::CanonicalJSON(*v, pairing::kSignerForm).value_or("?"), c.want) << c.in;
  }
  // 1e400 is beyond the largest double, about 1.8e308, so it has no canonical form and the call
  // must fail, not write some other number.
  EXPECT_FALSE(pairing::CanonicalJSON(*json::Parse("[1e400]"), pairing::kSignerForm).has_value());
}

}  // namespace
}  // namespace hv::wire
