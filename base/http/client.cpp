#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/fmt/fmt.h"
#include "base/http/ascii.h"
#include "base/http/curl_api.h"
#include "base/http/http.h"

namespace hv::http {
namespace {

using Clock = std::chrono::steady_clock;

// Loopback never goes through a proxy, whatever the environment says.
constexpr const char* kNoProxyLoopback = "localhost,127.0.0.1,::1,127.0.0.0/8";
// Idle transfer slots kept for reuse; more are closed on release.
constexpr size_t kMaxIdleSlots = 8;

// One transfer at a time runs in a slot. The multi handle owns the
// connection cache, so reusing a slot reuses its open connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) detail::Curl().easy_cleanup(easy);
    if (multi != nullptr) detail::Curl().multi_cleanup(multi);
  }
};

// DNS answers and TLS sessions shared by every slot of a client.
class Share {
 public:
  Share() : handle_(detail::Curl().share_init()) {
    if (handle_ == nullptr) return;
    detail::Curl().share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    detail::Curl().share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    detail::Curl().share_setopt(handle_, CURLSHOPT_USERDATA, this);
    detail::Curl().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    detail::Curl().share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() {
    if (handle_ != nullptr) detail::Curl().share_cleanup(handle_);
  }
  CURLSH* Handle() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  std::vector<Header> headers;
  std::string body;
  // Where the body of a 2xx answer goes instead of `body`, when set.
  const std::function<Status(std::string_view)>* bodyTo = nullptr;
  int status = 0;  // of the answer whose headers came last
  std::optional<Error> bodyToErr;
  size_t taken = 0;
  size_t cap = std::numeric_limits<size_t>::max();
  bool overflow = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t take = std::min(n, t->cap - t->taken);
  if (t->bodyTo == nullptr || t->status / 100 != 2) {
    t->body.append(data, take);
  } else if (Status st = (*t->bodyTo)(std::string_view(data, take)); !st) {
    t->bodyToErr = st.error();
    return 0;
  }
  t->taken += take;
  if (t->taken < t->cap) return n;
  // The body is longer than the limit: keep what we hold and stop reading.
  t->overflow = true;
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  };
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a 1xx or a followed redirect) replaces the
    // headers of the previous one.
    t->headers.clear();
    const auto space = line.find(' ');
    t->status =
        space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header's value.
    if (!t->headers.empty()) t->headers.back().value += " " + trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->headers.push_back(Header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return n;
}

// Go's name for a request in error texts: "Get", "Post".
std::string Op(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  for (char c : method.substr(1)) op.push_back(detail::AsciiLower(c));
  return op;
}

// The URL as error texts show it: a password in it is masked.
std::string Redacted(const std::string& url) {
  // Without libcurl to find the password, nothing of the URL is shown.
  if (!detail::LoadCurl()) return "(URL not shown)";
  CURLU* u = detail::Curl().url();
  if (u == nullptr) return url;
  std::string out = url;
  char* password = nullptr;
  if (detail::Curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      detail::Curl().url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password != nullptr) {
    detail::Curl().free(password);
    char* masked = nullptr;
    if (detail::Curl().url_set(u, CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK &&
        detail::Curl().url_get(u, CURLUPART_URL, &masked, 0) == CURLUE_OK) {
      out = masked;
      detail::Curl().free(masked);
    }
  }
  detail::Curl().url_cleanup(u);
  return out;
}

Error RequestError(const Request& req, const Error& cause) {
  return Errorf("%s %q: %w", Op(req.method), Redacted(req.url), cause);
}

Error TransportFailure(const Request& req, CURLcode code, const char* errbuf) {
  std::string text = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : detail::Curl().easy_strerror(code);
  Error cause = Error(text).WithPayload(TransportError{static_cast<int>(code), text});
  return RequestError(req, cause);
}

// Refuses what would change the request line or add headers.
Status ValidateRequest(const Request& req) {
  if (!req.method.empty() && !detail::IsToken(req.method)) {
    return Errorf("invalid method %q", req.method);
  }
  for (const auto& h : req.headers) {
    if (!detail::IsToken(h.name)) return Errorf("invalid header field name %q", h.name);
    for (char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Errorf("invalid header field value for %q", h.name);
      }
    }
  }
  return Ok();
}

struct SlistFree {
  void operator()(curl_slist* l) const { detail::Curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = detail::Curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

Result<Slist> HeaderList(const Request& req) {
  Slist list;
  bool expect = false;
  bool contentType = false;
  for (const auto& h : req.headers) {
    expect = expect || detail::EqualFold(h.name, "Expect");
    contentType = contentType || detail::EqualFold(h.name, "Content-Type");
    // libcurl drops "Name:" lines; "Name;" sends the header empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!Append(list, line)) return New("out of memory");
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (!expect && !Append(list, "Expect:")) return New("out of memory");
  // libcurl labels every posted body as a form unless told otherwise; a
  // body the caller did not type goes out without a Content-Type.
  if (!contentType && !Append(list, "Content-Type:")) return New("out of memory");
  return list;
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || env[0] == '\0') env = std::getenv("NO_PROXY");
  if (env == nullptr || env[0] == '\0') return kNoProxyLoopback;
  if (std::string_view(env) == "*") return "*";
  return std::string(kNoProxyLoopback) + "," + env;
}

std::string JoinSchemes(const std::vector<std::string>& schemes) {
  std::string out;
  for (const auto& s : schemes) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Wakes the transfer's poll when the context ends. The transfer disarms it
// before its slot goes back to the pool, so a late callback touches nothing.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) detail::Curl().multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::string redirectProtocols;
  std::mutex mu;
  // Made with the first slot, when libcurl is loaded; outlives the slots
  // that use it (declared first).
  std::unique_ptr<Share> share;
  std::vector<std::unique_ptr<Slot>> idle;

  explicit Impl(ClientOptions o)
      : options(std::move(o)), redirectProtocols(JoinSchemes(options.redirectSchemes)) {}

  Result<std::unique_ptr<Slot>> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!share) share = std::make_unique<Share>();
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = detail::Curl().multi_init();
    slot->easy = detail::Curl().easy_init();
    if (slot->multi == nullptr || slot->easy == nullptr) return New("out of memory");
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }

  CURLcode Configure(CURL* easy, const Request& req, curl_slist* headers, Transfer& t) const;
};

CURLcode Client::Impl::Configure(CURL* easy, const Request& req, curl_slist* headers,
                                 Transfer& t) const {
  detail::Curl().easy_reset(easy);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = detail::Curl().easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_SHARE, share->Handle());
  set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer that is still resolving must not wait for the
  // resolver thread, or a cancel would take as long as the DNS lookup.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  // The connect phase covers TCP and the TLS handshake.
  if (options.connectTimeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout).count()));
  }
  if (options.keepAlive.count() > 0) {
    long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.keepAlive).count());
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (options.idleConnTimeout.count() > 0) {
    set(CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.idleConnTimeout).count()));
  }
  std::string noProxy = NoProxyList();
  set(CURLOPT_NOPROXY, noProxy.c_str());  // libcurl copies option strings
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.followRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
    set(CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols.c_str());
  }
  if (!options.userAgent.empty()) set(CURLOPT_USERAGENT, options.userAgent.c_str());
  if (options.acceptEncoding) set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers);

  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string_view body = req.Body();
  bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  return rc;
}

namespace {

enum class Outcome { Finished, ContextEnded, TimedOut, MultiFailed };

// Drives the transfer until it finishes, the context ends or the deadline
// passes. The context's OnDone wakes curl_multi_poll early.
Outcome Drive(const rt::ContextPtr& ctx, CURLM* multi, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (ctx->Done()) return Outcome::ContextEnded;
    int running = 0;
    if (detail::Curl().multi_perform(multi, &running) != CURLM_OK) return Outcome::MultiFailed;
    if (running == 0) return Outcome::Finished;
    int waitMs = 1000;
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) return Outcome::TimedOut;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      waitMs = static_cast<int>(std::min<int64_t>(left, waitMs));
    }
    if (detail::Curl().multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK)
      return Outcome::MultiFailed;
  }
}

CURLcode FinishedCode(CURLM* multi) {
  int left = 0;
  while (CURLMsg* msg = detail::Curl().multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::Options() const { return impl_->options; }

Result<Response> Client::Do(const rt::ContextPtr& ctx, const Request& request,
                            const DoOptions& options) const {
  if (auto err = ctx->Err(); !err) return RequestError(request, err.error());
  if (auto valid = ValidateRequest(request); !valid) return RequestError(request, valid.error());
  if (auto curl = detail::LoadCurl(); !curl) return RequestError(request, curl.error());

  std::optional<Clock::time_point> deadline = ctx->Deadline();
  auto timeout = options.timeout.value_or(impl_->options.timeout);
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto own = Clock::now() + timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  Transfer t;
  if (options.bodyTo) t.bodyTo = &options.bodyTo;
  if (options.bodyLimit) {
    t.cap = *options.bodyLimit == std::numeric_limits<size_t>::max() ? *options.bodyLimit
                                                                       : *options.bodyLimit + 1;
  }
  auto headers = HeaderList(request);
  if (!headers) return RequestError(request, headers.error());
  auto acquired = impl_->Acquire();
  if (!acquired) return RequestError(request, acquired.error());
  std::unique_ptr<Slot> slot = std::move(*acquired);

  if (CURLcode rc = impl_->Configure(slot->easy, request, headers->get(), t); rc != CURLE_OK) {
    impl_->Release(std::move(slot));
    return TransportFailure(request, rc, nullptr);
  }
  if (detail::Curl().multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
    impl_->Release(std::move(slot));
    return RequestError(request, New("cannot start transfer"));
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = slot->multi;
  rt::Registration onDone = ctx->OnDone([waker] { waker->Wake(); });

  Outcome outcome = Drive(ctx, slot->multi, deadline);
  CURLcode code = outcome == Outcome::Finished ? FinishedCode(slot->multi) : CURLE_OK;

  waker->Disarm();
  onDone.Reset();
  Response resp;
  if (outcome == Outcome::Finished) {
    long status = 0;
    detail::Curl().easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    char* url = nullptr;
    if (detail::Curl().easy_getinfo(slot->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      resp.url = url;
    char* redirect = nullptr;
    if (detail::Curl().easy_getinfo(slot->easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      resp.redirectURL = redirect;
    }
  }
  std::string errText = t.errbuf;
  detail::Curl().multi_remove_handle(slot->multi, slot->easy);
  impl_->Release(std::move(slot));

  switch (outcome) {
    case Outcome::ContextEnded:
    case Outcome::TimedOut:
      // The context's own ending when it has one; otherwise the deadline
      // (ours, or the context's a moment before its timer fires) passed.
      if (auto err = ctx->Err(); !err) return RequestError(request, err.error());
      return RequestError(request, rt::DeadlineExceeded);
    case Outcome::MultiFailed:
      return RequestError(request, New("transfer failed"));
    case Outcome::Finished:
      break;
  }
  if (t.bodyToErr) return *t.bodyToErr;
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.overflow)) {
    return TransportFailure(request, code, errText.c_str());
  }
  for (auto& h : t.headers) resp.headers.Add(std::move(h.name), std::move(h.value));
  resp.body = std::move(t.body);
  resp.bodyOverflow = t.overflow;
  return resp;
}

}  // namespace hv::http
