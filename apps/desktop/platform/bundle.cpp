// Application bundles: a "*.app" folder and its Info.plist.
#include <expat.h>

#include <memory>
#include <string>

#include "apps/desktop/platform/platform.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::desktop::platform {
namespace {

// Info.plist files are small; a larger one is not an application's.
constexpr size_t kMaxInfoPlist = 1 << 20;

// Collects <key>K</key><string>V</string> pairs of the dictionary at depth
// 2 (plist > dict > entries).
struct PlistReader {
  std::map<std::string, std::string> out;
  int depth = 0;
  std::string text;
  std::string key;
  bool haveKey = false;
  bool inText = false;

  static void Start(void* self, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<PlistReader*>(self);
    r->depth++;
    if (r->depth == 3) {
      r->text.clear();
      r->inText = true;
    }
    (void)name;
  }
  static void End(void* self, const XML_Char* name) {
    auto* r = static_cast<PlistReader*>(self);
    if (r->depth == 3) {
      std::string_view n(name);
      if (n == "key") {
        r->key = r->text;
        r->haveKey = true;
      } else {
        if (r->haveKey && n == "string") r->out[r->key] = r->text;
        r->haveKey = false;
      }
      r->inText = false;
    }
    r->depth--;
  }
  static void Text(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<PlistReader*>(self);
    if (r->inText && r->depth == 3) r->text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

std::optional<std::string> Bundle::InfoString(const std::string& key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

Result<std::map<std::string, std::string>> ParseInfoPlist(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                      XML_ParserFree);
  if (!parser) return New("Info.plist: out of memory");
  PlistReader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &PlistReader::Start, &PlistReader::End);
  XML_SetCharacterDataHandler(parser.get(), &PlistReader::Text);
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    return New(std::string("Info.plist: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(reader.out);
}

Result<Bundle> LoadBundle(const std::string& path) {
  auto st = fs::Stat(path);
  if (!st) return st.error();
  if (!st->IsDir()) return New("bundle " + path + " is not a folder");
  Bundle b;
  b.path = path;
  auto xml = fs::ReadFileLimit(fs::Join(path, "Contents/Info.plist"), kMaxInfoPlist);
  if (!xml) {
    // A bundle without information is still a bundle; it names nothing.
    if (fs::IsNotExist(xml.error())) return b;
    return xml.error();
  }
  b.info = HV_TRY(ParseInfoPlist(*xml));
  return b;
}

Result<Bundle> BundleOfExecutable(const std::string& exePath) {
  std::string dir = fs::Dir(exePath);
  for (std::string p = dir; p != "/" && p != "." && !p.empty(); p = fs::Dir(p)) {
    if (fs::Base(p).size() > 4 && p.substr(p.size() - 4) == ".app") return LoadBundle(p);
  }
  Bundle b;
  b.path = dir;
  return b;
}

}  // namespace hv::desktop::platform
