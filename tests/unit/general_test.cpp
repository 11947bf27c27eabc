// general_test.cpp: string helpers, shell quoting, file checks and folder
// creation.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "general.h"
#include "general_testkit.h"
#include "ulogger.h"

using testkit::kErr;
using testkit::kInfo;
using testkit::kWarn;
using testkit::LogTail;
using testkit::ScratchDir;

namespace {

using Fields = std::vector<std::string>;

// These cases pin the getline-style rules. A leading or doubled delimiter gives an empty field,
// one trailing delimiter adds none (so a,b,, gives a, b and one empty field), and an empty text
// gives no fields.
TEST(Split, FieldsFollowGetlineRules) {
  struct Case {
    std::string text;
    char delimiter;
    Fields fields;
  };
  const Case cases[] = {
      {"a,,b,", ',', {"a", "", "b"}},
      {",a", ',', {"", "a"}},
      {"a,b,,", ',', {"a", "b", ""}},
      {"\n", '\n', {""}},
      {"", ',', {}},
      {"whole text", ',', {"whole text"}},
      {"one\ntwo\n", '\n', {"one", "two"}},
      {"one\ntwo", '\n', {"one", "two"}},
      {"a b  c", ' ', {"a", "b", "", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.fields) << "text: [" << c.text << "]";
}

TEST(Trim, RemovesOuterWhiteSpaceInPlaceAndKeepsInnerWhiteSpace) {
  struct Case {
    std::string text;
    std::string left;
    std::string right;
    std::string both;
  };
  const Case cases[] = {
      {" \t\n\v\f\ra b\t \r\n", "a b\t \r\n", " \t\n\v\f\ra b", "a b"},
      {" \t  \t", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {"in  side", "in  side", "in  side", "in  side"},
  };
  // Each function works on its own copy and must return the very object it was given, so calls can
  // be chained. The first case shows that space, tab, newline, vertical tab, form feed and
  // carriage return are all stripped at the ends, while the inner space stays.
  for (const Case& c : cases) {
    std::string left = c.text;
    std::string right = c.text;
    std::string both = c.text;
    EXPECT_EQ(&ltrim(left), &left);
    EXPECT_EQ(&rtrim(right), &right);
    EXPECT_EQ(&trim(both), &both);
    EXPECT_EQ(left, c.left) << "text: [" << c.text << "]";
    EXPECT_EQ(right, c.right) << "text: [" << c.text << "]";
    EXPECT_EQ(both, c.both) << "text: [" << c.text << "]";
  }
}

TEST(StringExistsIn, MatchesWholeFieldsExactly) {
  struct Case {
    std::string searchin;
    std::string searchfor;
    bool found;
  };
  // Only whole fields count, and case matters, so a trailing slash, a leading space or a mere
  // prefix is not a match. An empty search string is found only where two delimiters enclose an
  // empty field, as in a::b. Following the split rules, a trailing delimiter or an empty text
  // yields no empty field.
  const Case cases[] = {
      {"/usr/bin:/usr/local/bin", "/usr/local/bin", true},
      {"/usr/local/bin/:/usr/bin", "/usr/local/bin", false},
      {"/usr/local/bin:/usr/bin", "/usr/local", false},
      {"/usr/Local/bin", "/usr/local/bin", false},
      {" /usr/local/bin", "/usr/local/bin", false},
      {"", "/usr/local/bin", false},
      {"", "", false},
      {"a::b", "", true},
      {"a:b", "", false},
      {"a:b:", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stringexistsin(c.searchin, c.searchfor, ':'), c.found)
        << "[" << c.searchfor << "] in [" << c.searchin << "]";
}

// What /bin/sh makes of `_line`, standard output only.
std::string shelloutput(const std::string& _line) {
  // The shell is closed with pclose when the pointer goes out of scope, which also waits for it to
  // end; a failed popen leaves a null pointer and an empty result.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(_line.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char chunk[512];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe.get())) > 0) out.append(chunk, got);
  return out;
}

TEST(Shellquote, HostileValuesReachTheShellAsOneWordWithTheExactBytes) {
  const std::string values[] = {
      "",
      "plain",
      "two words",
      "  leading and trailing  ",
      "it's",
      "'",
      "''",
      "'\\''",
      "a;touch /tmp/quote-injected",
      "$HOME",
      "${PATH}",
      "`touch /tmp/quote-injected`",
      "$(touch /tmp/quote-injected)",
      "line1\nline2\n",
      "back\\slash\\",
      "\"double\"",
      "*",
      "tab\there",
      "a|b&c>d<e",
      "-n",
      "bytes \x01\x7f\xc3\xa9\xff",
  };
  for (const std::string& value : values) {
    // set -- makes the quoted text the shell's only positional parameter, and printf prints the
    // parameter count and that parameter. Output of 1: followed by the value proves the text
    // stayed one word and no byte was expanded or dropped. If any value were run as a command, its
    // touch would create the marker file checked below.
    const std::string out = shelloutput("set -- " + shellquote(value) + "; printf '%s:%s' \"$#\" \"$1\"");
    EXPECT_EQ(out, "1:" + value) << "value: [" << value << "]";
  }
  struct stat st;
  EXPECT_NE(stat("/tmp/quote-injected", &st), 0) << "a quoted value ran a command";
}

TEST(Shellquote, WrapsInSingleQuotesAndEscapesInnerQuotes) {
  EXPECT_EQ(shellquote("abc"), "'abc'");
  EXPECT_EQ(shellquote(""), "''");
  // A single quote cannot appear inside single quotes, so the quoted part is closed, an escaped
  // quote is added, and the quoting reopens: it's becomes 'it'\''s'.
  EXPECT_EQ(shellquote("it's"), "'it'\\''s'");
}

class FileChecks : public testkit::InfoLog {
 protected:
  // Each test gets its own scratch folder, which is removed with everything in it when the fixture
  // is destroyed.
  ScratchDir m_dir{"filechecks"};
};

TEST_F(FileChecks, ExistfFindsEveryKindOfEntryAndLogsTheCheck) {
  const std::string file = m_dir / "file";
  testkit::writefile(file, "x");
  mkdir((m_dir / "folder").c_str(), 0755);
  // /dev/null shows that existf accepts a device as well as a regular file and a folder.
  for (const std::string& path : {file, m_dir / "folder", std::string("/dev/null")}) {
    LogTail log;
    EXPECT_TRUE(existf(path)) << path;
    const int check = log.find(kInfo, "existf", "File check: " + path + ".");
    EXPECT_GE(check, 0) << path;
    // The search starts at the check line's index, and the Found line must come strictly after it.
    EXPECT_GT(log.find(kInfo, "existf", "Found file: " + path, check), check) << path;
  }
}

TEST_F(FileChecks, ExistfReportsMissingPathAndDanglingLink) {
  const std::string link = m_dir / "dangling";
  // A link whose target does not exist; existf must report it as missing, just like a plain
  // missing path.
  ASSERT_EQ(symlink((m_dir / "nowhere").c_str(), link.c_str()), 0);
  for (const std::string& path : {m_dir / "missing", link}) {
    LogTail log;
    EXPECT_FALSE(existf(path)) << path;
    EXPECT_TRUE(log.has(kInfo, "existf", "could not find expected file: " + path)) << log.text();
    EXPECT_FALSE(log.has(kInfo, "existf", "Found file: " + path));
  }
}

// A link to a folder counts as a folder. A plain file gets a warning instead of the not-found
// line, and a missing path gets the not-found line.
TEST_F(FileChecks, ExistdAcceptsOnlyFoldersAndFollowsLinks) {
  const std::string folder = m_dir / "folder";
  const std::string file = m_dir / "file";
  const std::string link = m_dir / "link";
  mkdir(folder.c_str(), 0755);
  testkit::writefile(file, "x");
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  for (const std::string& path : {folder, link}) {
    LogTail log;
    EXPECT_TRUE(existd(path)) << path;
    EXPECT_TRUE(log.has(kInfo, "existd", "Folder check: " + path + "."));
    EXPECT_TRUE(log.has(kInfo, "existd", "Found folder: " + path));
  }
  {
    LogTail log;
    EXPECT_FALSE(existd(file));
    EXPECT_TRUE(log.has(kWarn, "existd", file + " is not a folder.")) << log.text();
    EXPECT_FALSE(log.has(kInfo, "existd", "Found folder: " + file));
  }
  {
    LogTail log;
    EXPECT_FALSE(existd(m_dir / "missing"));
    EXPECT_TRUE(log.has(kInfo, "existd", "cloud not find expected folder: " + m_dir / "missing")) << log.text();
  }
}

TEST_F(FileChecks, GettextfileJoinsLinesWithoutTheirNewlines) {
  struct Case {
    std::string content;
    std::string text;
  };
  // Lines are joined with each '\n' removed but each '\r' kept, and trailing newlines or empty
  // lines add nothing: a\r\nb\r\n becomes a\rb\r. Backslash sequences stay literal text.
  const Case cases[] = {
      {"a\nb\n", "ab"},
      {"a\nb", "ab"},
      {"a\r\nb\r\n", "a\rb\r"},
      {"\n\n", ""},
      {"", ""},
      {"Debian GNU/Linux 12 \\n \\l\n\n", "Debian GNU/Linux 12 \\n \\l"},
  };
  const std::string path = m_dir / "text";
  for (const Case& c : cases) {
    testkit::writefile(path, c.content);
    EXPECT_EQ(gettextfile(path), c.text) << "content: [" << c.content << "]";
  }
}

// A missing file yields an empty string and writes nothing to the log, even at the fixture's INFO
// level.
TEST_F(FileChecks, GettextfileOfMissingFileIsEmptyAndSilent) {
  LogTail log;
  EXPECT_EQ(gettextfile(m_dir / "missing"), "");
  EXPECT_EQ(log.text(), "");
}

class Mkdirs : public FileChecks {
 protected:
  void SetUp() override {
    FileChecks::SetUp();
    // The umask is cleared so created folders get exactly the mode passed to mkdirs; the old mask
    // is kept for TearDown.
    m_umask = umask(0);
  }
  void TearDown() override {
    umask(m_umask);
    FileChecks::TearDown();
  }
  mode_t m_umask = 0;
};

mode_t modeof(const std::string& _path) {
  struct stat st;
  // Keeps only the permission and special bits; a failed stat gives 0, which never equals an
  // expected mode here.
  return stat(_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(Mkdirs, CreatesEachFolderOnceDespiteDoubledAndTrailingSlashes) {
  const std::string a = m_dir / "a";
  const std::string b = a + "/b";
  const std::string c = b + "/c";
  LogTail log;
  // The path has doubled, tripled and trailing slashes. Each of a, b and c must still be checked
  // once and created at 0750, and no logged path may contain a doubled slash.
  EXPECT_TRUE(mkdirs(m_dir.path() + "//a//b///c/", 0750));
  for (const std::string& folder : {a, b, c}) {
    EXPECT_EQ(modeof(folder), 0750u) << folder;
    EXPECT_EQ(log.count(kInfo, "existd", "cloud not find expected folder: " + folder), 1) << log.text();
  }
  EXPECT_EQ(log.text().find("failed to create folder"), std::string::npos);
  EXPECT_EQ(log.text().find("//"), std::string::npos) << log.text();

  LogTail again;
  // A second call on a path that already exists finds it and leaves its mode alone: 0700 is not
  // applied over the 0750 already there.
  EXPECT_TRUE(mkdirs(c, 0700));
  EXPECT_TRUE(again.has(kInfo, "existd", "Found folder: " + c));
  EXPECT_EQ(modeof(c), 0750u);
}

TEST_F(Mkdirs, RootAndEmptyPathCreateNothing) {
  LogTail log;
  // An empty path is reported as success with no log output at all, and the root path as success
  // without any folder check.
  EXPECT_TRUE(mkdirs("", 0755));
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(mkdirs("/", 0755));
  EXPECT_EQ(log.text().find("Folder check"), std::string::npos) << log.text();
}

TEST_F(Mkdirs, RelativePathIsTakenFromTheCurrentFolder) {
  char cwd[4096] = {0};
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // A relative path resolves against the working folder, so the test moves into the scratch folder
  // and moves back before checking the result.
  ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
  EXPECT_TRUE(mkdirs("rel/sub", 0755));
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(modeof(m_dir / "rel/sub"), 0755u);
}

TEST_F(Mkdirs, FileInThePathFailsWithNotAFolderAndError) {
  const std::string file = m_dir / "file";
  testkit::writefile(file, "x");
  LogTail log;
  // mkdirs stops at the first component that is not a folder. The warning from existd comes first,
  // then one error naming the file, and no error is logged for the deeper sub path.
  EXPECT_FALSE(mkdirs(file + "/sub", 0755));
  const int warning = log.find(kWarn, "existd", file + " is not a folder.");
  EXPECT_GE(warning, 0) << log.text();
  EXPECT_GT(log.find(kErr, "mkdirs", "failed to create folder " + file + "."), warning) << log.text();
  EXPECT_FALSE(log.has(kErr, "mkdirs", "failed to create folder " + file + "/sub."));
}

TEST_F(Mkdirs, RefusedMkdirKeepsTheFoldersMadeBefore) {
  const std::string made = m_dir / "made";
  // A 300-character name is longer than the 255-byte name limit of common Linux file systems, so
  // only the last step fails; the folder made before it stays.
  const std::string toolong = made + "/" + std::string(300, 'x');
  LogTail log;
  EXPECT_FALSE(mkdirs(toolong, 0755));
  EXPECT_EQ(modeof(made), 0755u);
  EXPECT_TRUE(log.has(kErr, "mkdirs", "failed to create folder " + toolong + ".")) << log.text();
}

}  // namespace
