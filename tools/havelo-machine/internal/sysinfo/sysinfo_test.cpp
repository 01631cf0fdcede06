/*
 * Runs the facts and USB code against fakes, so that a whole record can be compared as JSON text,
 * field order and left-out fields included. The fixture describes one Mac through a fake probe,
 * runner, launcher and clock, and Collect reads them through the Platform it is handed; single
 * tests then change one input before collecting. Further tests cover a computer where nothing can
 * be read, a Linux system built from file contents, and the real system underneath. The last ones
 * feed system_profiler output straight to the parser and check what a failing program returns.
 */
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "base/time/time.h"
#include "base/proc/fake_runner.h"
#include "base/rt/clock.h"
#include "tools/havelo-machine/internal/sysinfo/fake.h"
#include "tools/havelo-machine/internal/sysinfo/platform.h"

namespace hv::machine::sysinfo {
namespace {

using proc::FakeRunner;

// Builds raw address bytes from numbers. A string literal would not do, since many addresses here
// hold zero bytes and a std::string made from a literal ends at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

// A small tree as system_profiler prints it: a bus, a hub with a keyboard
// under it, and entries that must be passed over.
const char* kProfilerUSB = R"J({
  "SPUSBDataType" : [
    {
      "_name" : "USB31Bus",
      "host_controller" : "AppleT2USBXHCI",
      "_items" : [
        {
          "_name" : "USB2.0 Hub",
          "vendor_id" : "0x05e3",
          "_items" : [
            { "_name" : "Magic Keyboard", "manufacturer" : "Apple Inc.",
              "vendor_id" : "0x05ac  (Apple Inc.)", "product_id" : "0x029c", "serial_num" : "F0T" },
            { "vendor_id" : "0x1234", "product_id" : "0x0001" },
            "not an object",
            { "_name" : "Mouse", "manufacturer" : 7, "product_id" : "0xc077",
              "_items" : [ { "_name" : "Inner" } ] }
          ]
        },
        { "_name" : "Storage HUB controller", "_items" : [ { "_name" : "Thumb Drive" } ] }
      ]
    },
    { "_name" : "USB30Bus" }
  ],
  "Other" : []
})J";

// The Mac that the darwin tests start from. SetUp fills the fakes anew for each test, so a test
// may overwrite or erase single entries without touching the others.
class DarwinFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_.hostname = "qa-mac.local";
    probe_.cpus = 16;
    probe_.env = {{"USER", "qa"}, {"HOME", "/Users/qa"}};
    probe_.kernelRelease = "23.4.0";
    probe_.sysctlStrings = {{"machdep.cpu.brand_string", "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz"}};
    probe_.sysctlInts = {{"hw.memsize", 34359738368u}};
    probe_.statfs = {{"/", FsSpace{499963174912u, 123456789012u}}};
    // Only names ending in .app count as software: "Utilities" and "notes.txt" are passed over,
    // while ".hidden.app" is kept as ".hidden". The folder under HOME is read after the system
    // one, which puts "Chrome Apps" last.
    probe_.dirs = {{"/Applications", {".hidden.app", "Safari.app", "Utilities", "Xcode.app", "notes.txt"}},
                  {"/Users/qa/Applications", {"Chrome Apps.app"}}};
    probe_.interfaces = std::vector<RawInterface>{
        {"lo0", true, true, "", {Bytes({127, 0, 0, 1})}},
        {"en0", true, false, Bytes({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}),
         {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), Bytes({192, 168, 1, 20}),
          Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7})}},
        {"en1", false, false, Bytes({1, 2, 3, 4, 5, 6}), {Bytes({192, 168, 2, 2})}},
        {"awdl0", true, false, Bytes({0x0e, 0x11, 0x22, 0x33, 0x44, 0x55}),
         {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}},
        {"utun0", true, false, "", {}},
    };
    runner_.On("sw_vers", {"-productVersion"}, FakeRunner::Ok("14.4.1\n"));
    // The spaces and the newline around the build number must be trimmed, as the record expects
    // plain "23E224".
    runner_.On("sw_vers", {"-buildVersion"}, FakeRunner::Ok("  23E224\n"));
    runner_.On("system_profiler", {"SPUSBDataType", "-json"}, FakeRunner::Ok(kProfilerUSB));
  }

  // Hands out pointers to the fixture's members, so the Platform is usable only while the fixture
  // lives.
  Platform Darwin() { return Platform{"darwin", &runner_, &probe_, &launcher_, &clock_}; }

  FakeProbe probe_;
  FakeRunner runner_;
  FakeLauncher launcher_;
  // The fraction of 0.987654321 s shows that the time is cut and not rounded: the record must say
  // 09:30:00, where rounding would give 09:30:01.
  rt::FakeClock clock_{gotime::Time::Date(2025, 3, 1, 9, 30, 0, 987654321).TimePoint()};
};

TEST_F(DarwinFactsTest, FromCannedOutput) {
  Facts f = Collect(true, Darwin());
  // Compares the complete text, so a renamed, reordered or newly written field fails here. The
  // software entries carry no "version" and the USB entries no "serial". The mouse has no
  // "vendor", because its manufacturer is the number 7 and not a text.
  EXPECT_EQ(json::Encode(f),
            R"({"os":{"name":"macOS","version":"14.4.1","kernel":"23.4.0","build":"23E224","arch":"amd64"},)"
            R"J("hostname":"qa-mac.local","cpu":{"model":"Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz","cores":16},)J"
            R"("memoryBytes":34359738368,"disks":[{"mount":"/","totalBytes":499963174912,"freeBytes":123456789012}],)"
            R"("session":{"type":"aqua","user":"qa","locked":true},)"
            R"("software":[{"name":".hidden","source":"applications"},{"name":"Safari","source":"applications"},)"
            R"({"name":"Xcode","source":"applications"},{"name":"Chrome Apps","source":"applications"}],)"
            R"("network":[{"name":"en0","mac":"a4:83:e7:0b:1c:2d","ipv4":["192.168.1.20","10.0.0.7"]},)"
            R"({"name":"awdl0","mac":"0e:11:22:33:44:55"},{"name":"utun0"}],)"
            R"J("usb":[{"vendor":"Apple Inc.","product":"Magic Keyboard","vendorId":"0x05ac  (Apple Inc.)","productId":"0x029c"},)J"
            R"({"product":"Mouse","productId":"0xc077"},{"product":"Inner"},{"product":"Thumb Drive"}],)"
            R"("collectedAt":"2025-03-01T09:30:00Z"})");

  // Both sw_vers runs and the USB listing are bounded; the programs are
  // found through the search path.
  auto calls = runner_.Calls();
  // The order is fixed too: the two sw_vers runs come first and the USB listing last.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "sw_vers");
  EXPECT_EQ(calls[2].program, "system_profiler");
  // Equal deadlines mean that both sw_vers runs share one time limit instead of getting a full one
  // each.
  EXPECT_EQ(calls[0].deadline, calls[1].deadline);
  for (const auto& c : calls) {
    ASSERT_TRUE(c.deadline.has_value());
    // The present time is read after Collect has returned, so a limit of up to 20 s set earlier
    // passes whatever time the test itself takes.
    EXPECT_LE(*c.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
}

// With App0000 to App2499 listed, the first 2000 in listing order are kept, which makes App1999
// the last. The entry from the home folder would come after them and falls away as well.
TEST_F(DarwinFactsTest, SoftwareIsCutTo2000) {
  std::vector<std::string> apps;
  for (int i = 0; i < 2500; i++) apps.push_back(Sprintf("App%04d.app", i));
  probe_.dirs["/Applications"] = apps;
  Facts f = Collect(false, Darwin());
  ASSERT_EQ(f.software.size(), 2000u);
  EXPECT_EQ(f.software.back().name, "App1999");
}

// An empty HOME joined with "Applications" would give a relative path, read from whatever the
// working directory is. The fake lists an app under just that path, so using it would add
// "Relative" and make four entries instead of three.
TEST_F(DarwinFactsTest, WithoutHomeOnlySystemApplications) {
  probe_.env.erase("HOME");
  probe_.dirs["Applications"] = {"Relative.app"};
  Facts f = Collect(false, Darwin());
  ASSERT_EQ(f.software.size(), 3u);
  EXPECT_EQ(f.software.back().name, "Xcode");
}

// Checks that unreadable sources leave empty values and do not stop the collection. Kernel and
// build vanish from the JSON when empty, whereas the version stays as "", and the four empty lists
// are written as null.
TEST(FactsTest, NothingReadableStillCollects) {
  for (const char* system : {"darwin", "linux"}) {
    SCOPED_TRACE(system);
    FakeProbe probe;  // every table empty
    FakeRunner runner;
    // Any program without a canned answer fails as if it were not installed.
    runner.Default(Error("exec: \"system_profiler\": executable file not found in $PATH"));
    rt::FakeClock clock;
    FakeLauncher launcher;
    Platform p{system, &runner, &probe, &launcher, &clock};
    Facts f = Collect(false, p);
    // The names used when no better one can be read; on Linux that is the case without an
    // os-release file. The session type is fixed on macOS but comes from the environment on Linux,
    // so there it is empty.
    std::string name = std::string(system) == "darwin" ? "macOS" : "Linux";
    std::string type = std::string(system) == "darwin" ? "aqua" : "";
    EXPECT_EQ(json::Encode(f),
              R"({"os":{"name":")" + name + R"(","version":"","arch":"amd64"},"hostname":"",)"
              R"("cpu":{"model":"","cores":1},"memoryBytes":0,"disks":null,)"
              R"("session":{"type":")" + type + R"(","user":"","locked":false},"software":null,)"
              R"("network":null,"usb":null,"collectedAt":"2024-01-01T00:00:00Z"})");
    // Asked directly, the USB listing reports the failure that Collect turned into a null list.
    EXPECT_FALSE(USB(p));
  }
}

// Builds a Linux computer out of file contents, with a decoy next to most of the values that
// should be picked.
TEST(FactsTest, LinuxFromSystemFiles) {
  FakeProbe probe;
  probe.hostname = "qa-box";
  probe.cpus = 4;
  // USER is set but empty, which must count as missing, so that the name comes from USERNAME.
  probe.env = {{"USER", ""}, {"USERNAME", "tester"}, {"XDG_SESSION_TYPE", "wayland"}};
  probe.kernelRelease = "6.1.0-18-amd64";
  // NAME is wanted, although PRETTY_NAME stands before it. The first "model name" wins over that
  // of the second processor. The memory is given in kB and multiplied by 1024: 16316412 kB become
  // 16708005888 bytes.
  probe.files = {
      {"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                          "VERSION_ID=\"12\"\nID=debian\n"},
      {"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) "
                        "CPU @ 2.20GHz\n\nprocessor\t: 1\nmodel name\t: ignored\n"},
      {"/proc/meminfo", "MemTotal:       16316412 kB\nMemFree:         1234 kB\n"},
      // A root hub (class 09), a hub by name, an interface and a device.
      {"/sys/bus/usb/devices/usb1/idVendor", "1d6b\n"},
      {"/sys/bus/usb/devices/usb1/product", "xHCI Host Controller\n"},
      {"/sys/bus/usb/devices/usb1/bDeviceClass", "09\n"},
      {"/sys/bus/usb/devices/1-1/idVendor", "05e3\n"},
      {"/sys/bus/usb/devices/1-1/product", "USB2.0 Hub\n"},
      {"/sys/bus/usb/devices/1-1.2/idVendor", "046d\n"},
      {"/sys/bus/usb/devices/1-1.2/idProduct", "c077\n"},
      {"/sys/bus/usb/devices/1-1.2/product", "USB Optical Mouse\n"},
      {"/sys/bus/usb/devices/1-1.2/manufacturer", "Logitech\n"},
      {"/sys/bus/usb/devices/1-1.2/bDeviceClass", "00\n"},
  };
  // Of the four entries only 1-1.2 is a device to list. usb1 has no "hub" in its name and is
  // dropped for its class, 1-1 has no class file and is dropped for its name, and 1-1.2:1.0 has no
  // idVendor.
  probe.dirs = {{"/sys/bus/usb/devices", {"1-1", "1-1.2", "1-1.2:1.0", "usb1"}}};
  probe.statfs = {{"/", FsSpace{1000, 400}}};
  probe.interfaces = std::vector<RawInterface>{{"eth0", true, false, Bytes({2, 66, 172, 17, 0, 2}),
                                                {Bytes({172, 17, 0, 2})}}};
  FakeRunner runner;
  FakeLauncher launcher;
  rt::FakeClock clock;
  Facts f = Collect(false, Platform{"linux", &runner, &probe, &launcher, &clock});
  EXPECT_EQ(json::Encode(f),
            R"({"os":{"name":"Debian GNU/Linux","version":"12","kernel":"6.1.0-18-amd64","arch":"amd64"},)"
            R"J("hostname":"qa-box","cpu":{"model":"Intel(R) Xeon(R) CPU @ 2.20GHz","cores":4},)J"
            R"("memoryBytes":16708005888,"disks":[{"mount":"/","totalBytes":1000,"freeBytes":400}],)"
            R"("session":{"type":"wayland","user":"tester","locked":false},"software":null,)"
            R"("network":[{"name":"eth0","mac":"02:42:ac:11:00:02","ipv4":["172.17.0.2"]}],)"
            R"("usb":[{"vendor":"Logitech","product":"USB Optical Mouse","vendorId":"0x046d","productId":"0xc077"}],)"
            R"("collectedAt":"2024-01-01T00:00:00Z"})");
  // On Linux everything comes from files and the probe, without starting a program.
  EXPECT_TRUE(runner.Calls().empty());
}

// Runs with an empty Platform, so the real probe and clock are used. The values differ between
// computers; therefore the test checks only relations and limits, and takes the kernel release
// from uname itself for comparison.
TEST(FactsTest, ThisLinuxSystem) {
  Facts f = Collect(false);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_FALSE(f.os.name.empty());
  EXPECT_EQ(f.os.kernel, u.release);
  EXPECT_GE(f.cpu.cores, 1);
  EXPECT_GT(f.memoryBytes, 0u);
  ASSERT_EQ(f.disks.size(), 1u);
  EXPECT_EQ(f.disks[0].mount, "/");
  EXPECT_GE(f.disks[0].totalBytes, f.disks[0].freeBytes);
  for (const NetIf& n : f.network) EXPECT_NE(n.name, "lo");
  auto at = gotime::ParseRFC3339(f.collectedAt);
  ASSERT_TRUE(at) << f.collectedAt;
  // "2025-03-01T09:30:00Z" has 20 characters. A fraction or a numeric zone offset would make the
  // text longer.
  EXPECT_EQ(f.collectedAt.size(), 20u);
}

// Covers the parser alone. A missing key or an empty list is a valid answer with no devices, while
// text that is not JSON, or a key with the wrong shape, is an error with exactly this message.
TEST(USBTest, SystemProfilerOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> products;  // empty with error set: fails
    std::string error;
  };
  for (const Case& c : {
           Case{"tree", kProfilerUSB, {"Magic Keyboard", "Mouse", "Inner", "Thumb Drive"}, ""},
           Case{"no USB key", R"({"Other":[]})", {}, ""},
           Case{"no devices", R"({"SPUSBDataType":[{"_name":"USB30Bus","_items":[]}]})", {}, ""},
           Case{"hub in any case", R"({"SPUSBDataType":[{"_items":[{"_name":"my HuB","_items":[{"_name":"kid"}]}]}]})",
                {"kid"}, ""},
           Case{"_items that is no list", R"({"SPUSBDataType":[{"_items":{"_name":"x"}}]})", {}, ""},
           Case{"not JSON", "oops", {}, "invalid character 'o' looking for beginning of value"},
           Case{"a key without a list", R"({"SPUSBDataType":{}})", {},
                "json: cannot unmarshal object into field SPUSBDataType of type array"},
           Case{"a list of non-objects", R"({"SPUSBDataType":[1]})", {},
                "json: cannot unmarshal number into field SPUSBDataType of type object"},
       }) {
    SCOPED_TRACE(c.name);
    auto devices = ParseSystemProfilerUSB(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(devices);
      EXPECT_EQ(devices.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(devices) << devices.error().Message();
    std::vector<std::string> products;
    // Products are compared in order, which also fixes that a device comes before its children and
    // these before its next sibling.
    for (const auto& d : *devices) products.push_back(d.product);
    EXPECT_EQ(products, c.products);
  }
}

// A failing program must not look like a computer without USB devices. The message holds the exit
// status only, not the "boom" the program left.
TEST(USBTest, ProgramFailureIsReturned) {
  FakeRunner runner;
  runner.On("system_profiler", {}, FakeRunner::Exit(1, "boom"));
  auto devices = USB(Platform{"darwin", &runner, nullptr, nullptr, nullptr});
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().Message(), "exit status 1");
}

}  // namespace
}  // namespace hv::machine::sysinfo
