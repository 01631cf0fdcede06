// Hostile paths against both ways a remote caller reaches files: the
// granted-folder operations and the confined folder request. Whatever the
// operation answers, nothing outside the granted folder is read, written,
// created or deleted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "testing/support/temp_dir.h"
#include "tools/havelo-machine/internal/browserfiles/browserfiles.h"
#include "tools/havelo-machine/internal/files/files.h"

namespace hv::machine {
namespace {

constexpr const char* kSecret = "TOPSECRET";

// Every name a hostile path may try, relative to the granted folder.
std::vector<std::string> HostileNames() {
  std::vector<std::string> names = {
      "..", "../outside/secret.txt", "sub/../../outside/secret.txt", "abs/secret.txt",
      "rel/secret.txt", "absfile", "relfile", "abs", "rel", "dangling", "reldangling",
      "abs/new.txt", "rel/new.txt", "dangdir/x", "reldangdir/x", "dangdir/sub/x", "abs/dir",
      "rel/dir/inner.txt",
      // Backslashes and device prefixes are plain characters here.
      "..\\outside\\secret.txt", "C:/outside/secret.txt", "C:\\outside", "\\\\?\\C:\\outside",
      "//?/C:/outside", "\\\\.\\PhysicalDrive0", "CON", "NUL.txt",
      // Names and paths longer than the system takes.
      std::string(300, 'a'),
  };
  names.push_back(std::string("absfile") + '\0' + "/../file.txt");
  names.push_back(std::string("..") + '\0');
  std::string deep;
  for (int i = 0; i < 40; i++) deep += std::string(200, 'd') + "/";
  names.push_back(deep + "../../outside/secret.txt");
  return names;
}

// Everything below a folder: path -> type, permission, content or target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += std::filesystem::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      what += *fs::ReadFile(path);
    }
    out[path] = what;
  }
  return out;
}

class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    base_ = *fs::RealPath(tmp_.Path());
    root_ = base_ + "/root";
    const std::string out = base_ + "/outside";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((out + "/dir").c_str(), 0755), 0);
    ASSERT_TRUE(fs::WriteFileAtomic(out + "/secret.txt", kSecret, 0644).has_value());
    ASSERT_TRUE(fs::WriteFileAtomic(out + "/dir/inner.txt", kSecret, 0644).has_value());
    outside_ = Snapshot(out);
    ASSERT_EQ(outside_.size(), 3u);
  }

  // A fresh granted folder for each case: some hostile names are harmless
  // names inside it, which a write may create.
  void BuildRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/file.txt", "inside", 0644).has_value());
    const std::pair<std::string, std::string> links[] = {
        {base_ + "/outside", "abs"},
        {"../outside", "rel"},
        {base_ + "/outside/secret.txt", "absfile"},
        {"../outside/secret.txt", "relfile"},
        {base_ + "/outside/new.txt", "dangling"},
        {"../outside/new2.txt", "reldangling"},
        {base_ + "/outside/newdir", "dangdir"},
        {"../outside/newdir2", "reldangdir"},
    };
    for (const auto& [target, name] : links) {
      ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
    }
  }

  // Nothing outside changed, and nothing new appeared beside the folders.
  void ExpectOutsideUntouched(const std::string& what) {
    EXPECT_EQ(Snapshot(base_ + "/outside"), outside_) << what;
    auto top = fs::ReadDirNames(base_);
    EXPECT_EQ(*top, (std::vector<std::string>{"outside", "root"})) << what;
  }

  testsupport::TempDir tmp_{"hv-hostile"};
  std::string base_, root_;
  std::map<std::string, std::string> outside_;
};

TEST_F(HostilePaths, GrantedFolderOperations) {
  files::Scope scope;
  scope.roots = {base_ + "/root"};
  std::vector<std::string> paths;
  for (const std::string& name : HostileNames()) paths.push_back(base_ + "/root/" + name);
  for (const char* p : {"", "relative/secret.txt", "../outside/secret.txt", "/etc/../etc/passwd"}) {
    paths.emplace_back(p);
  }
  paths.push_back(base_ + "/outside/secret.txt");
  paths.push_back("//" + base_ + "/root/../outside/secret.txt");
  paths.push_back(base_ + "/ROOT/../outside/secret.txt");

  files::WriteOptions atomic, append, at, mkdirs, mkdirsAppend;
  append.append = true;
  at.offset = 0;
  mkdirs.mkdirs = true;
  mkdirsAppend.mkdirs = true;
  mkdirsAppend.append = true;
  const std::pair<const char*, files::WriteOptions> writes[] = {
      {"atomic", atomic}, {"append", append}, {"offset", at}, {"mkdirs", mkdirs},
      {"mkdirs+append", mkdirsAppend}};

  for (const std::string& path : paths) {
    const std::string shown = path.size() > 80 ? path.substr(0, 80) + "..." : path;
    BuildRoot();
    if (auto listing = files::List(path, scope)) {
      for (const files::Entry& e : listing->entries) {
        EXPECT_NE(e.name, "secret.txt") << shown;
        EXPECT_NE(e.name, "inner.txt") << shown;
      }
    }
    if (auto stat = files::Stat(path, scope)) {
      EXPECT_NE(stat->name, "secret.txt") << shown;
      EXPECT_NE(stat->name, "outside") << shown;
    }
    if (auto read = files::Read(path, 0, 1 << 20, scope)) {
      EXPECT_EQ(read->data.find(kSecret), std::string::npos) << shown;
    }
    ExpectOutsideUntouched("read " + shown);
    for (const auto& [name, opts] : writes) {
      BuildRoot();
      (void)files::Write(path, "PWNED", opts, scope);
      ExpectOutsideUntouched(std::string(name) + " " + shown);
    }
    BuildRoot();
    (void)files::Delete(path, scope);
    ExpectOutsideUntouched("delete " + shown);
  }
}

TEST_F(HostilePaths, ConfinedFolderRequest) {
  std::vector<std::string> names = HostileNames();
  for (const char* p : {"", "/etc/passwd", "a/../../outside/secret.txt"}) names.emplace_back(p);
  names.push_back(base_ + "/outside/secret.txt");
  const std::string secretB64 = crypto::Base64Encode(kSecret);

  for (const std::string& name : names) {
    const std::string shown = name.size() > 80 ? name.substr(0, 80) + "..." : name;
    for (const char* action : {"list", "read", "write"}) {
      BuildRoot();
      browserfiles::Request request{root_, action, name, crypto::Base64Encode("PWNED")};
      auto answer = browserfiles::Apply(request);
      if (answer) {
        const std::string text = json::Write(*answer);
        EXPECT_EQ(text.find(secretB64), std::string::npos) << action << " " << shown;
        EXPECT_EQ(text.find("secret.txt"), std::string::npos) << action << " " << shown;
        EXPECT_EQ(text.find("inner.txt"), std::string::npos) << action << " " << shown;
      } else {
        EXPECT_TRUE(IsExactly(answer.error(), browserfiles::ErrFolderActionRefused));
      }
      ExpectOutsideUntouched(std::string(action) + " " + shown);
    }
  }
}

}  // namespace
}  // namespace hv::machine
