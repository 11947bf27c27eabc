// tools_test.cpp: naming the distribution from its release files, probing
// for tools and installing a missing one with the distribution's package
// manager (fake package managers that really put the tool on PATH).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "general.h"
#include "general_testkit.h"
#include "ulogger.h"

using testkit::kErr;
using testkit::kInfo;
using testkit::LogTail;
using testkit::ScratchDir;

namespace {

// These are all the release files that host clears. Their order matches the precedence the tests
// expect: Red Hat, then Debian, then Arch, then Gentoo. /etc/issue is only read for Debian.
const char* const kReleaseFiles[] = {"/etc/redhat-release", "/etc/debian_version", "/etc/arch-release",
                                     "/etc/gentoo-release", "/etc/issue"};

using Files = std::map<std::string, std::string>;

class Distribution : public testkit::InfoLog {
 protected:
  void SetUp() override {
    testkit::InfoLog::SetUp();
    // The tests delete and write real files under /etc, so they refuse to run unless /etc is
    // disposable.
    ASSERT_TRUE(testkit::etcisthrowaway()) << "these tests rewrite /etc: run them in tests/sandbox/run";
    host(Files());
  }

  // Makes the release files exactly `_files`.
  void host(const Files& _files) {
    // Removing a file that does not exist is harmless, so every call starts from no release files
    // at all.
    for (const char* path : kReleaseFiles) std::filesystem::remove(path);
    for (const auto& file : _files) testkit::writefile(file.first, file.second);
  }
};

TEST_F(Distribution, NameIsTheFirstWordOfTheFirstReleaseFileFound) {
  struct Case {
    Files files;
    std::string name;
    std::vector<std::string> messages;
  };
  const std::string rh = "/etc/redhat-release";
  const std::string deb = "/etc/debian_version";
  const std::string issue = "/etc/issue";
  // The name is the text before the first space, with newlines dropped. So a tab does not split
  // ("Tab\tseparated") and "first\nsecond line" becomes "firstsecond". A leading space gives an
  // empty name. For Debian the first word of /etc/issue is used, and a missing /etc/issue gives an
  // empty name. Arch and Gentoo get fixed names whatever the file says.
  const Case cases[] = {
      {{{rh, "CentOS Linux release 7.9.2009 (Core)\n"}},
       "CentOS",
       {"Red Hat type release", "Red Hat subtype release: CentOS"}},
      {{{rh, "Red Hat Enterprise Linux release 9.3 (Plow)\n"}}, "Red", {"Red Hat subtype release: Red"}},
      {{{rh, "Rocky Linux release 9.3\n"}, {deb, "12.5\n"}, {issue, "Debian GNU/Linux 12 \\n \\l\n"}},
       "Rocky",
       {"Red Hat subtype release: Rocky"}},
      {{{rh, "NoSpaceAtAll\n"}}, "NoSpaceAtAll", {"Red Hat subtype release: NoSpaceAtAll"}},
      {{{rh, " Leading space\n"}}, "", {"Red Hat subtype release: "}},
      {{{rh, "Tab\tseparated words\n"}}, "Tab\tseparated", {}},
      {{{rh, "first\nsecond line\n"}}, "firstsecond", {}},
      {{{deb, "12.5\n"}, {issue, "Debian GNU/Linux 12 \\n \\l\n\n"}},
       "Debian",
       {"Debian type release", "Debian subtype release: Debian"}},
      {{{deb, "bookworm/sid\n"}, {issue, "Ubuntu 22.04.4 LTS \\n \\l\n"}}, "Ubuntu", {}},
      {{{deb, "12.5\n"}}, "", {"Debian subtype release: "}},
      {{{"/etc/arch-release", "Fedora release\n"}, {issue, "Ubuntu\n"}}, "Arch", {}},
      {{{"/etc/gentoo-release", "Gentoo Base System release 2.14\n"}}, "Gentoo", {}},
      {{{"/etc/arch-release", ""}, {"/etc/gentoo-release", ""}}, "Arch", {}},
      {{{issue, "Debian GNU/Linux 12\n"}}, "", {"Could not find OS name"}},
  };
  for (const Case& c : cases) {
    host(c.files);
    LogTail log;
    // The failure message shows the case's first file, which is enough to tell the cases apart.
    EXPECT_EQ(getosname(), c.name) << c.files.begin()->first << ": " << c.files.begin()->second;
    for (const std::string& message : c.messages)
      EXPECT_TRUE(log.has(kInfo, "getosname", message)) << message << "\n" << log.text();
  }
}

TEST_F(Distribution, ArchAndGentooAreNamedWithoutReadingTheFile) {
  for (const std::string file : {"/etc/arch-release", "/etc/gentoo-release"}) {
    host(Files());
    // A folder passes the existence test but has no text to read.
    std::filesystem::create_directory(file);
    LogTail log;
    EXPECT_EQ(getosname(), file == "/etc/arch-release" ? "Arch" : "Gentoo");
    // No "subtype release" line means the file's contents were never read.
    EXPECT_EQ(log.text().find("subtype release"), std::string::npos) << log.text();
    std::filesystem::remove(file);
  }
}

// The probe command line, as an operator reading the log sees it.
std::string probe(const std::string& _tool) {
  return "Shell: which " + _tool + " >/dev/null 2>&1; if [ $? -eq 0 ]; then echo FOUND; else echo 'MISSING'; fi";
}

// Fake package managers, first on PATH: each records its command line and,
// unless told to fail, installs the tool named last into their folder.
class Tools : public Distribution {
 protected:
  void SetUp() override {
    Distribution::SetUp();
    for (const std::string manager : {"yum", "dnf", "apt-get", "zypper"}) {
      // The fake appends "<its name> <its arguments>" to the installs file and exits 1 when the
      // broken marker exists. The empty loop leaves the last argument in $tool. The fake then
      // writes an executable script with that name into m_bin, so the next probe finds it.
      testkit::writefile(m_bin / manager,
                         "#!/bin/sh\n"
                         "echo \"${0##*/} $*\" >> '" + m_installs + "'\n"
                         "[ -e '" + m_broken + "' ] && exit 1\n"
                         "for tool; do :; done\n"
                         "printf '#!/bin/sh\\n' > '" + m_bin.path() + "/'\"$tool\"\n"
                         "/bin/chmod 755 '" + m_bin.path() + "/'\"$tool\"\n",
                         0755);
    }
    // The link to which lets a PATH that holds only m_bin still run the probe.
    std::filesystem::create_symlink("/usr/bin/which", m_bin / "which");
    const char* path = getenv("PATH");
    m_path = path ? path : "";
    // m_bin comes first on PATH, so the fakes shadow any real package managers.
    usepath(m_bin.path() + ":" + m_path);
  }
  void TearDown() override {
    usepath(m_path);
    Distribution::TearDown();
  }

  static void usepath(const std::string& _path) { setenv("PATH", _path.c_str(), 1); }

  std::string installs() { return testkit::readfile(m_installs); }

  ScratchDir m_state{"tools"};
  ScratchDir m_bin{"bin"};
  std::string m_installs = m_state / "installs";
  std::string m_broken = m_state / "broken";
  std::string m_path;
};

TEST_F(Tools, ProbeReportsPresenceAndNeverInstalls) {
  host({{"/etc/debian_version", "12\n"}, {"/etc/issue", "Debian\n"}});
  LogTail log;
  EXPECT_TRUE(toolpresent("sh"));
  EXPECT_FALSE(toolpresent("vm-absent-tool"));
  EXPECT_TRUE(log.has(kInfo, "toolpresent", "Found sh")) << log.text();
  EXPECT_TRUE(log.has(kInfo, "toolpresent", "Missing vm-absent-tool")) << log.text();
  EXPECT_TRUE(log.has(kInfo, "shellexec", probe("vm-absent-tool"))) << log.text();
  EXPECT_EQ(installs(), "");
}

TEST_F(Tools, FoundToolIsNeverInstalled) {
  host({{"/etc/debian_version", "12\n"}, {"/etc/issue", "Debian\n"}});
  LogTail log;
  EXPECT_TRUE(verifytool("sh"));
  EXPECT_TRUE(log.has(kInfo, "toolpresent", "Found sh"));
  EXPECT_EQ(log.text().find("release"), std::string::npos) << "the distribution is not even looked at";
  EXPECT_EQ(installs(), "");
}

TEST_F(Tools, MissingToolIsInstalledWithTheDistributionsManager) {
  struct Case {
    Files files;
    std::string install;
  };
  const std::string rh = "/etc/redhat-release";
  const Files debian = {{"/etc/debian_version", "12.5\n"}};
  // CentOS, Red (Hat), Alma and Rocky map to yum, Fedora to dnf, and Debian and Ubuntu to apt-get.
  // The Suse entry keeps the leading space that the logged zypper command carries, and that space
  // is stripped before comparing with the fake's record.
  const Case cases[] = {
      {{{rh, "CentOS Linux release 7.9.2009 (Core)\n"}}, "yum -y install "},
      {{{rh, "Red Hat Enterprise Linux release 9.3\n"}}, "yum -y install "},
      {{{rh, "AlmaLinux release 9.3\n"}}, "yum -y install "},
      {{{rh, "Rocky Linux release 9.3\n"}}, "yum -y install "},
      {{{rh, "Fedora release 39 (Thirty Nine)\n"}}, "dnf -y install "},
      {{{"/etc/debian_version", "12.5\n"}, {"/etc/issue", "Debian GNU/Linux 12 \\n \\l\n"}}, "apt-get -y install "},
      {{{"/etc/debian_version", "12.5\n"}, {"/etc/issue", "Ubuntu 22.04 LTS\n"}}, "apt-get -y install "},
      {{{"/etc/debian_version", "15\n"}, {"/etc/issue", "Suse Linux\n"}}, " zypper -y install "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh tool name, so a tool installed by an earlier case is never found by a
    // later one.
    const std::string tool = "vm-tool-" + std::to_string(++n);
    host(c.files);
    // The record is cleared so each case sees only its own install call.
    std::filesystem::remove(m_installs);
    LogTail log;
    EXPECT_TRUE(verifytool(tool)) << c.install;
    // The log must show the probe missing the tool, then the install command, then the probe
    // finding it, in that order.
    const int missing = log.find(kInfo, "toolpresent", "Missing " + tool);
    const int install = log.find(kInfo, "shellexec", "Shell: " + c.install + tool, missing);
    EXPECT_GE(missing, 0) << log.text();
    EXPECT_GT(install, missing) << log.text();
    EXPECT_GT(log.find(kInfo, "toolpresent", "Found " + tool, install), install) << log.text();
    const std::string manager = c.install.substr(c.install.find_first_not_of(' '));
    EXPECT_EQ(installs(), manager + tool + "\n");
  }
}

TEST_F(Tools, ToolHiddenFromPathIsInstalledAndFound) {
  host({{"/etc/debian_version", "12.5\n"}, {"/etc/issue", "Ubuntu 24.04 LTS\n"}});
  // Only the fakes and which: curl is not on this PATH until apt-get puts it there.
  usepath(m_bin.path());
  EXPECT_TRUE(verifytool("curl"));
  EXPECT_EQ(installs(), "apt-get -y install curl\n");
  EXPECT_TRUE(std::filesystem::exists(m_bin / "curl"));
}

TEST_F(Tools, InstallThatDoesNotProvideTheToolFails) {
  host({{"/etc/redhat-release", "CentOS Stream release 9\n"}});
  // The marker makes the fake exit 1 before it creates the tool. The second probe therefore also
  // misses it, which gives two "Missing" lines.
  testkit::writefile(m_broken, "");
  LogTail log;
  EXPECT_FALSE(verifytool("vm-broken-tool"));
  EXPECT_EQ(installs(), "yum -y install vm-broken-tool\n");
  EXPECT_TRUE(log.has(kErr, "verifytool", "Package install failed for vm-broken-tool")) << log.text();
  EXPECT_EQ(log.count(kInfo, "toolpresent", "Missing vm-broken-tool"), 2) << "probed before and after";
}

TEST_F(Tools, DistributionWithoutPackageManagerIsUnsupported) {
  struct Case {
    Files files;
    std::string name;
  };
  // Names are matched case-sensitively, so "centos" and "SUSE" are unsupported. So are Arch,
  // Gentoo and the "Linux" taken from Linux Mint.
  const Case cases[] = {
      {{{"/etc/arch-release", ""}}, "Arch"},
      {{{"/etc/gentoo-release", ""}}, "Gentoo"},
      {{{"/etc/redhat-release", "centos linux release 7\n"}}, "centos"},
      {{{"/etc/redhat-release", "SUSE Linux Enterprise\n"}}, "SUSE"},
      {{{"/etc/debian_version", "12\n"}, {"/etc/issue", "Linux Mint 21\n"}}, "Linux"},
  };
  for (const Case& c : cases) {
    host(c.files);
    LogTail log;
    EXPECT_FALSE(verifytool("vm-tool")) << c.name;
    EXPECT_TRUE(log.has(kErr, "verifytool", "Unsupported OS type: " + c.name)) << log.text();
  }
  // No unsupported distribution ever reaches a package manager.
  EXPECT_EQ(installs(), "");
}

TEST_F(Tools, UnknownDistributionCannotChooseAnInstaller) {
  // Each of these gives an empty name: no release files, Debian without /etc/issue, and a Red Hat
  // file that starts with a space. The probe still runs before the installer choice fails.
  const Files cases[] = {Files(), {{"/etc/debian_version", "12\n"}}, {{"/etc/redhat-release", " CentOS\n"}}};
  for (const Files& files : cases) {
    host(files);
    LogTail log;
    EXPECT_FALSE(verifytool("vm-tool"));
    EXPECT_TRUE(log.has(kInfo, "toolpresent", "Missing vm-tool"));
    EXPECT_TRUE(log.has(kErr, "verifytool", "Could not detect installer type")) << log.text();
  }
  EXPECT_EQ(installs(), "");
}

}  // namespace
