// The probe of the system this runs on.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/if_packet.h>
#elif defined(__APPLE__)
#include <net/if_dl.h>
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "tools/havelo-machine/internal/sysinfo/platform.h"

namespace hv::machine::sysinfo {

namespace {

// Small system files only; /proc reports no size, so the cap is what
// keeps a read bounded.
constexpr size_t kMaxSystemFile = size_t{4} << 20;

// The interface an address entry belongs to: Linux names IPv4 aliases
// "eth0:1".
std::string BaseName(const char* name) {
  // "eth0:1" becomes "eth0"; a name without a colon is returned whole.
  std::string n(name);
  size_t colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(0, colon);
}

// Holds no state of its own, so one instance can serve all callers.
class SystemProbeImpl final : public Probe {
 public:
  std::string Hostname() override {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if a
    // long name is cut without a terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  int64_t LogicalCPUs() override {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can hold fewer processors than are online, for example under taskset. If
    // the call fails, as it does when the kernel's mask is larger than cpu_set_t, the online count
    // below answers instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; the count reported is at least 1.
    return n > 0 ? n : 1;
  }

  std::string Getenv(std::string_view name) override {
    // The copy supplies the terminating NUL that a string_view need not have. An unset variable
    // and an empty one both come back as "".
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  }

  Result<std::string> KernelRelease() override {
    struct utsname u {};
    if (::uname(&u) != 0) return Errorf("uname: %s", fs::ErrnoText(errno));
    return std::string(u.release);
  }

  Result<std::string> SysctlString(std::string_view name) override {
#if defined(__APPLE__)
    std::string n(name);
    size_t size = 0;
    // The first call only asks for the size; the second fills a buffer of that size and sets size
    // to the bytes written.
    if (::sysctlbyname(n.c_str(), nullptr, &size, nullptr, 0) != 0) return SysctlErr(name, errno);
    std::string out(size, '\0');
    if (::sysctlbyname(n.c_str(), out.data(), &size, nullptr, 0) != 0) return SysctlErr(name, errno);
    // Shrinks to what was written; the loop after it removes the terminator that the kernel counts
    // as part of a string value.
    out.resize(size);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
#else
    return Unsupported(name);
#endif
  }

  Result<uint64_t> SysctlUint64(std::string_view name) override {
#if defined(__APPLE__)
    // Must start at zero: a 4-byte value fills only the low half on a little-endian machine, and
    // the rest has to read as 0.
    uint64_t v = 0;
    size_t size = sizeof v;
    if (::sysctlbyname(std::string(name).c_str(), &v, &size, nullptr, 0) != 0) {
      return SysctlErr(name, errno);
    }
    return v;
#else
    return Unsupported(name);
#endif
  }

  Result<FsSpace> StatFS(std::string_view path) override {
    struct statvfs st {};
    std::string p(path);
    if (::statvfs(p.c_str(), &st) != 0) return fs::PathErr("statfs", p, errno);
    // Both block counts are in units of f_frsize, not f_bsize. They are widened first so the
    // product is computed in 64 bits whatever the width of the system's types.
    return FsSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
  }

  Result<std::vector<std::string>> ListDir(std::string_view path) override {
    return fs::ReadDirNames(path);
  }

  Result<std::string> ReadFile(std::string_view path) override {
    return fs::ReadFileLimit(path, kMaxSystemFile);
  }

  Result<std::vector<RawInterface>> Interfaces() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Errorf("route ip+net: %s", fs::ErrnoText(errno));
    // What is kept gets copied into strings here, because the list and its addresses are freed
    // before returning.
    std::vector<RawInterface> out;
    // getifaddrs gives one entry per address, so entries are merged by name, in order of first
    // appearance. The reference returned holds only until the next push_back; the loop looks it up
    // afresh for each entry.
    auto find = [&](const std::string& name) -> RawInterface& {
      for (RawInterface& i : out) {
        if (i.name == name) return i;
      }
      out.push_back(RawInterface{name, false, false, "", {}});
      return out.back();
    };
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      RawInterface& i = find(BaseName(a->ifa_name));
      // Flags add up over the merged entries: one entry that is up marks the whole interface as
      // up.
      i.up = i.up || (a->ifa_flags & IFF_UP) != 0;
      i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
      // An entry without an address has still contributed its name and flags.
      if (a->ifa_addr == nullptr) continue;
      switch (a->ifa_addr->sa_family) {
        case AF_INET: {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
          // The address is in network byte order, so its bytes already stand in the order a.b.c.d.
          // NetworkFrom tells IPv4 from IPv6 by the lengths 4 and 16 stored here.
          i.addresses.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
          break;
        }
        case AF_INET6: {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
          i.addresses.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
          break;
        }
#if defined(__linux__)
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
          // sll_halen is the real length, 6 for Ethernet; with 0 the text stays empty, which means
          // no hardware address.
          i.hardware.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
          break;
        }
#elif defined(__APPLE__)
        case AF_LINK: {
          const auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
          // LLADDR steps over the interface name, which sits before the hardware address in the
          // same data field.
          i.hardware.assign(reinterpret_cast<const char*>(LLADDR(dl)), dl->sdl_alen);
          break;
        }
#endif
        default:
          break;
      }
    }
    ::freeifaddrs(list);
    return out;
  }

 private:
  // A build uses either this or Unsupported, never both, hence maybe_unused on the two.
  [[maybe_unused]] static Error SysctlErr(std::string_view name, int err) {
    return Errorf("sysctl %s: %s", name, fs::ErrnoText(err));
  }
  [[maybe_unused]] static Error Unsupported(std::string_view name) {
    return Errorf("sysctl %s: not available on this system", name);
  }
};

}  // namespace

// Built on the first call and kept until the process exits, so the reference Resolve stores stays
// valid.
Probe& SystemProbe() {
  static SystemProbeImpl probe;
  return probe;
}

}  // namespace hv::machine::sysinfo
