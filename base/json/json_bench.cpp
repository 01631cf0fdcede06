// Our reader and writer against RapidJSON's DOM and Writer on the same
// bytes: one long-poll answer, 100 commands, 1 MiB of commands, one
// command carrying 1 MiB of base64, and a chunk of command output (64 KiB
// and 1 MiB) with quotes, backslashes, tabs, line ends and text beyond
// ASCII.
//
// The two sides run in turn, a step of each (calls enough to last about
// 2 ms) and then the other, so a loaded machine slows both alike; each
// ratio is the geometric mean over the processors, as the steps go round
// them, of each one's median step ratio of the thread's CPU time.
//
// Writer fairness: the documents hold no byte that Go escapes and RapidJSON
// does not (< > & U+2028 U+2029, invalid UTF-8), and no control byte but
// line feed, carriage return and tab (the two spell the other escapes
// differently), so both writers must
// produce the same bytes, which is checked before timing. Ours still
// examines every byte for those escapes (escapeHTML on, Go's default).
#include <benchmark/benchmark.h>

// Built as our reader is (parse.cpp), without RAPIDJSON_SSE2.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "testing/support/interleaved_bench.h"

namespace {

std::string Command(int seq, const std::string& args) {
  char id[40];
  std::snprintf(id, sizeof id, "3f2b8c1e-5d4a-4e7b-9c0d-%012d", seq);
  return std::string(R"({"id":")") + id + R"(","seq":)" + std::to_string(seq) +
         R"(,"kind":"shell.exec","args":)" + args +
         R"(,"issuedAt":1797000000000,"expiresAt":1797000060000,)"
         R"("lease":{"id":"a7c1e2d4-0b3f-4c5e-8d9a-1b2c3d4e5f60","generation":3,"mode":"control","expiresAt":1797000300000},)"
         R"j("principal":{"kind":"user","id":"u_81f2","label":"Jo Q. Tester (QA)"}})j";
}

const std::string kArgs =
    R"({"argv":["/usr/bin/env","bash","-lc","ls -la \"$HOME/work\" | head -n 20\n"],"cwd":"/home/qa","timeoutMs":30000,"env":{"LANG":"C.UTF-8","TERM":"xterm-256color"},"stdin":"","stream":true})";

std::string Answer(const std::string& command) {
  return R"({"command":)" + command +
         R"(,"serverTime":1797000000123,"paused":false,"leases":[{"id":"a7c1e2d4-0b3f-4c5e-8d9a-1b2c3d4e5f60","generation":3,"mode":"control","expiresAt":1797000300000}]})";
}

std::string Commands(size_t minBytes, size_t minCount) {
  std::string out = "[";
  for (int i = 1; out.size() < minBytes || static_cast<size_t>(i) <= minCount; ++i) {
    if (i > 1) out += ',';
    out += Command(i, kArgs);
  }
  out += ']';
  return out;
}

std::string Base64Command() {
  std::string data;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; data.size() < (1u << 20); ++i) data.push_back(alphabet[(i * 7919 + i / 64) % 64]);
  return Answer(Command(1, R"({"path":"/tmp/upload.bin","mode":420,"data":")" + data + R"("})"));
}

// One chunk of a command's output as the agent sends it: build and test
// logs, a path or two, text that is not English.
std::string OutputChunk(size_t bytes) {
  const std::string_view lines[] = {
      R"(2026-12-15T13:02:57.118Z INFO  \"GET /api/v1/items?q=caf\u00e9\" 200 took 12ms\tuser=Zo\u00eb)",
      R"(    at C:\\Users\\qa\\AppData\\Local\\app\\main.js:41:7 \u2014 \"unexpected token\")",
      R"(\u2713 build passed \u2014 \u5b8c\u4e86\u3057\u307e\u3057\u305f (3.2s)\tcache hit \u00bb 97%)",
      R"(\u041f\u0440\u043e\u0432\u0435\u0440\u043a\u0430: 42 \u0442\u0435\u0441\u0442\u0430 \ud83d\ude80\r)",
      R"({\"level\":\"warn\",\"msg\":\"retrying\",\"attempt\":2,\"path\":\"\\\\srv\\share\"})",
  };
  std::string text;  // a JSON string's content, escapes and all
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += lines[(i * 7 + i / 5) % 5];
    text += "\\n";
  }
  // Decoded and written back: the document holds the text as a writer
  // spells it, multi-byte runes as they are.
  auto decoded = hv::json::Parse("\"" + text + "\"");
  return R"({"id":"3f2b8c1e-5d4a-4e7b-9c0d-000000000001","stream":"stdout","offset":0,"data":)" +
         hv::json::Write(*decoded) + "}";
}

const std::vector<std::string>& Documents() {
  static const std::vector<std::string> docs = {Answer(Command(1, kArgs)), Commands(0, 100),
                                                Commands(1u << 20, 0),     Base64Command(),
                                                OutputChunk(64u << 10),    OutputChunk(1u << 20)};
  return docs;
}

// Each document at kPlaces addresses, each at another offset within a
// page, and each side takes them in turn, call by call, so that no ratio
// rests on one placement of the input against the memory a parser writes.
constexpr size_t kPlaces = 32;

class Placed {
 public:
  explicit Placed(const std::string& doc) : size_(doc.size()) {
    for (size_t i = 0; i < kPlaces; ++i) {
      const size_t offset = i * (4096 / kPlaces) + (i % 8) * 8;
      buffers_.push_back(std::string(offset, ' ') + doc);  // NUL-terminated after the document
      offsets_.push_back(offset);
    }
  }
  // The document at place `i`, a NUL after it.
  const char* At(size_t i) const { return buffers_[i].c_str() + offsets_[i]; }
  std::string_view View(size_t i) const { return {At(i), size_}; }

 private:
  size_t size_;
  std::vector<std::string> buffers_;
  std::vector<size_t> offsets_;
};

const Placed& Places(const benchmark::State& state) {
  static const std::vector<Placed>* places = [] {
    auto* all = new std::vector<Placed>;
    for (const std::string& doc : Documents()) all->emplace_back(doc);
    return all;
  }();
  return (*places)[static_cast<size_t>(state.range(0))];
}

constexpr const char* kNames[] = {"answer",       "100 commands",           "1 MiB of commands",
                                  "1 MiB base64", "64 KiB output, escapes", "1 MiB output, escapes"};

constexpr hv::testing::PairOptions kPaired{
    .threadCPU = true, .perStep = 0, .spread = hv::testing::Spread::kCallingThread};

// Our reader against RapidJSON's, a step of each in turn.
void BM_Parse(benchmark::State& state) {
  const Placed& doc = Places(state);
  size_t ourPlace = 0, rapidPlace = 0;
  auto ours = [&] {
    auto v = hv::json::Parse(doc.View(ourPlace++ % kPlaces));
    benchmark::DoNotOptimize(v);
    return v.has_value();
  };
  auto rapid = [&] {
    rapidjson::Document d;
    d.Parse(doc.At(rapidPlace++ % kPlaces));  // NUL-terminated, the reader's fastest stream
    benchmark::DoNotOptimize(d);
    return !d.HasParseError();
  };
  hv::testing::AlternatePair(state, ours, rapid, kPaired);
  state.SetLabel(kNames[state.range(0)]);
}

// Our writer against RapidJSON's Writer, a step of each in turn.
void BM_Write(benchmark::State& state) {
  // The trees, one a place, each where its parse left it.
  const Placed& doc = Places(state);
  std::vector<hv::json::Value> values;
  std::vector<std::unique_ptr<rapidjson::Document>> docs;
  for (size_t i = 0; i < kPlaces; ++i) {
    values.push_back(*hv::json::Parse(doc.View(i)));
    docs.push_back(std::make_unique<rapidjson::Document>());
    docs.back()->Parse(doc.At(i));
  }
  size_t ourPlace = 0, rapidPlace = 0;
  auto ours = [&] {
    std::string out = hv::json::Write(values[ourPlace++ % kPlaces]);
    benchmark::DoNotOptimize(out);
    return true;
  };
  auto rapid = [&] {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    docs[rapidPlace++ % kPlaces]->Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
    return true;
  };
  hv::testing::AlternatePair(state, ours, rapid, kPaired);
  state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(BM_Parse)->DenseRange(0, 5)->Iterations(200);
BENCHMARK(BM_Write)->DenseRange(0, 5)->Iterations(200);

// Both writers must agree byte for byte, or the comparison is not fair.
bool WritersAgree() {
  for (const std::string& doc : Documents()) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    auto v = hv::json::Parse(doc);
    if (!v || hv::json::Write(*v) != std::string(buf.GetString(), buf.GetSize()) || hv::json::Write(*v) != doc) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!WritersAgree()) {
    std::fprintf(stderr, "the two writers disagree on a document\n");
    return 1;
  }
  std::vector<hv::testing::BenchRatio> ratios;
  for (int i = 0; i < 6; ++i) {
    std::string arg = "/" + std::to_string(i);
    ratios.push_back({std::string("parse of ") + kNames[i], "RapidJSON's DOM parsing the same bytes",
                      "BM_Parse" + arg, true});
    ratios.push_back({std::string("write of ") + kNames[i], "RapidJSON's Writer writing the same bytes",
                      "BM_Write" + arg, true});
  }
  return hv::testing::InterleavedBenchMain(argc, argv, std::move(ratios));
}
