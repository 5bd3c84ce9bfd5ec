/*
 * Runs the `ditto` and `xattr` programs from the `TW_PLATFORM` folder as child processes and
 * judges them by exit status, printed text and what is then on disk. The copy and zip tests each
 * build a fresh bundle in their own temporary folder, so they share no state. Within a test the
 * order matters: later steps reuse the copy or archive that an earlier step made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include "support.hpp"

using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

namespace {

namespace fs = std::filesystem;

const std::string DITTO = std::string(TW_PLATFORM) + "/ditto";
const std::string XATTR = std::string(TW_PLATFORM) + "/xattr";

std::string xattr_of(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}
// The assertion returns from this helper alone: a failure marks the test as failed, but the caller
// carries on. Flags of 0 mean create or replace.
void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path;
}
// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
// path that cannot be examined gives 0, the same as a file with no permissions.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A small bundle: modes, a link, a dangling link, a nested folder and extended attributes.
std::string make_bundle(const TempDir& d) {
  const std::string b = d / "Some App.app";
  fs::create_directories(b + "/Contents/MacOS");
  fs::create_directories(b + "/Contents/Resources/deep");
  twtest::write_script(b + "/Contents/MacOS/run", "exit 0");
  write_file(b + "/Contents/Info.plist", "<plist/>");
  // 0640 here and 0750 below differ from the usual 0644 and 0755, so a copy that merely took
  // default modes would be noticed.
  chmod((b + "/Contents/Info.plist").c_str(), 0640);
  write_file(b + "/Contents/Resources/deep/page.html", "<p>hi</p>");
  chmod((b + "/Contents/Resources/deep").c_str(), 0750);
  fs::create_symlink("MacOS/run", b + "/Contents/current");
  fs::create_symlink("nowhere", b + "/Contents/dangling");
  // Linux wants the "user." prefix on ordinary attributes. The tests pass `xattr` the name without
  // it and look for the prefixed name on disk.
  set_xattr(b + "/Contents/MacOS/run", "user.com.apple.quarantine", "q");
  set_xattr(b + "/Contents/MacOS/run", "user.other", "o");
  set_xattr(b + "/Contents/Resources", "user.com.apple.quarantine", "q");
  return b;
}

TEST(Ditto, CopiesABundleWithModesLinksAndAttributes) {
  TempDir d;
  // Nothing has created "place", so the copy also has to make the missing parent folder.
  const std::string b = make_bundle(d), to = d / "place/Copy.app";
  auto r = twtest::run(DITTO, {b, to});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(to + "/Contents/MacOS/run"), read_file(b + "/Contents/MacOS/run"));
  EXPECT_EQ(mode_of(to + "/Contents/MacOS/run"), 0755u);
  EXPECT_EQ(mode_of(to + "/Contents/Info.plist"), 0640u);
  EXPECT_EQ(mode_of(to + "/Contents/Resources/deep"), 0750u);
  EXPECT_EQ(read_file(to + "/Contents/Resources/deep/page.html"), "<p>hi</p>");
  EXPECT_EQ(fs::read_symlink(to + "/Contents/current"), "MacOS/run");
  EXPECT_EQ(fs::read_symlink(to + "/Contents/dangling"), "nowhere");
  EXPECT_EQ(xattr_of(to + "/Contents/MacOS/run", "user.other"), "o");
  EXPECT_EQ(xattr_of(to + "/Contents/Resources", "user.com.apple.quarantine"), "q");

  // xattr -dr takes the quarantine off the whole tree and leaves the rest; links are fine.
  r = twtest::run(XATTR, {"-dr", "com.apple.quarantine", to});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(xattr_of(to + "/Contents/MacOS/run", "user.com.apple.quarantine"), "<none>");
  EXPECT_EQ(xattr_of(to + "/Contents/Resources", "user.com.apple.quarantine"), "<none>");
  EXPECT_EQ(xattr_of(to + "/Contents/MacOS/run", "user.other"), "o");
  // The source still carries the attribute, which shows both that the copy had its own and that
  // the removal stayed inside `to`.
  EXPECT_EQ(xattr_of(b + "/Contents/MacOS/run", "user.com.apple.quarantine"), "q");

  // Copying again merges into the folders but never replaces a file.
  write_file(to + "/Contents/Info.plist", "mine");
  // The marker text written just before makes an overwrite visible: the run must report status 1
  // and "mine" must survive.
  r = twtest::run(DITTO, {b, to});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Info.plist: File exists"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(to + "/Contents/Info.plist"), "mine");
}

TEST(Ditto, ZipsEachEntryUnderItsOwnName) {
  TempDir d;
  const std::string b = make_bundle(d), file = d / "notes 1.txt", zip = d / "out.zip";
  write_file(file, "notes");
  // The last argument is the archive and those before it are entries, here one folder and one
  // plain file.
  auto r = twtest::run(DITTO, {"-c", "-k", "--keepParent", b, file, zip});
  ASSERT_EQ(r.status, 0) << r.err;
  // `-Z1` prints bare names, one a line, in archive order. The expected list has each folder
  // before its contents and siblings in byte order, so "Resources/" comes before "current".
  r = twtest::run("/usr/bin/unzip", {"-Z1", zip});
  EXPECT_EQ(r.out,
            "Some App.app/\nSome App.app/Contents/\nSome App.app/Contents/Info.plist\nSome App.app/Contents/MacOS/\n"
            "Some App.app/Contents/MacOS/run\nSome App.app/Contents/Resources/\nSome App.app/Contents/Resources/deep/\n"
            "Some App.app/Contents/Resources/deep/page.html\nSome App.app/Contents/current\nSome App.app/Contents/dangling\n"
            "notes 1.txt\n");
  EXPECT_EQ(twtest::run("/usr/bin/unzip", {"-p", zip, "Some App.app/Contents/Resources/deep/page.html"}).out, "<p>hi</p>");
  EXPECT_EQ(twtest::run("/usr/bin/unzip", {"-p", zip, "notes 1.txt"}).out, "notes");
  // Unpacked again, a link is a link.
  const std::string back = d / "back";
  ASSERT_EQ(twtest::run("/usr/bin/unzip", {"-q", zip, "-d", back}).status, 0);
  EXPECT_EQ(fs::read_symlink(back + "/Some App.app/Contents/current"), "MacOS/run");
  EXPECT_EQ(mode_of(back + "/Some App.app/Contents/MacOS/run"), 0755u);

  // An archive that exists is not replaced; a missing entry leaves no archive behind.
  const std::string before = read_file(zip);
  EXPECT_EQ(twtest::run(DITTO, {"-c", "-k", "--keepParent", file, zip}).status, 1);
  EXPECT_EQ(read_file(zip), before);
  // The first entry is good and the second is missing, so a failure partway must not leave a
  // partial `new.zip`.
  EXPECT_EQ(twtest::run(DITTO, {"-c", "-k", "--keepParent", file, d / "missing", d / "new.zip"}).status, 1);
  EXPECT_FALSE(twtest::exists(d / "new.zip"));
}

TEST(Xattr, RemovesOneAttributeAndAcceptsAbsentOnes) {
  TempDir d;
  const std::string f = d / "f";
  write_file(f, "x");
  set_xattr(f, "user.com.apple.quarantine", "q");
  set_xattr(f, "user.keep", "k");
  for (int i = 0; i < 2; ++i) {  // the second time the attribute is absent: still fine
    auto r = twtest::run(XATTR, {"-d", "com.apple.quarantine", f});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(xattr_of(f, "user.com.apple.quarantine"), "<none>");
  EXPECT_EQ(xattr_of(f, "user.keep"), "k");

  auto r = twtest::run(XATTR, {"-d", "com.apple.quarantine", d / "missing"});
  EXPECT_EQ(r.status, 1);
  // The whole message is compared, so the program name, the path as given and the system's wording
  // are all fixed.
  EXPECT_EQ(r.err, "xattr: " + d / "missing" + ": No such file or directory\n");
  // Wrong usage gives 2, unlike the 1 for a file that fails: no file after the name, an unknown
  // option, and no option at all.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-d", "name"}, {"-w", "name", f}, {"name", f}})
    EXPECT_EQ(twtest::run(XATTR, bad).status, 2);
}

}  // namespace
