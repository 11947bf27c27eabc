// host_facts_test.cpp: the host facts and the start-up banner, read from the
// sandbox's real files, interfaces, time zones and a fake xenstore-read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "updater.h"

namespace {

// The fixtures install a fake tool here, and the lookups run it by name through the shell.
const char kXenstoreTool[] = "/usr/local/bin/xenstore-read";
// Root of the fake store: the key a/b is answered from the file /tmp/xenstore/a/b.
const char kXenstoreData[] = "/tmp/xenstore";
const char kIssue[] = "/etc/issue";

std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& _path, const std::string& _text, mode_t _mode = 0644) {
  {
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    // An ASSERT inside a void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(out) << _path;
    out << _text;
  }
  // chmod runs after the write, so the mode is also set when the file already existed with other
  // bits.
  ASSERT_EQ(0, chmod(_path.c_str(), _mode)) << _path;
}

void RunCommand(const std::string& _command) {
  ASSERT_EQ(0, std::system(_command.c_str())) << _command;
}

// Splits on '\n' with getline, so a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& _text) {
  std::vector<std::string> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of a log line: what follows "(function:line) ".
std::string Message(const std::string& _line) {
  // The first ") " ends the origin part; a line without one gives an empty message.
  size_t origin = _line.find(") ");
  return origin == std::string::npos ? "" : _line.substr(origin + 2);
}

// Collects the log lines written after its construction.
class LogWatch {
 public:
  // Remembers the log's current size in bytes; NewLines later reads only what was appended after
  // it.
  LogWatch() : m_start(ReadFile(g_logger.logname()).size()) {}
  std::vector<std::string> NewLines() const { return Lines(ReadFile(g_logger.logname()).substr(m_start)); }
  std::vector<std::string> NewMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : NewLines()) messages.push_back(Message(line));
    return messages;
  }

 private:
  size_t m_start;
};

// Probes at() upward from 0 and stops at the first level that is off, giving the current level so
// TearDown can restore it.
int CurrentLevel() {
  int level = 0;
  while (level < Ulogger::LOGLEVEL_DEBUG && g_logger.at(level + 1)) ++level;
  return level;
}

// Exact whole-line equality; a message that only contains the text does not match.
bool Contains(const std::vector<std::string>& _lines, const std::string& _line) {
  for (const std::string& line : _lines)
    if (line == _line) return true;
  return false;
}

// Everything here changes the machine: interfaces, /etc, /usr/local/bin.
// Only the sandbox, where the test is the machine's first process, may be
// changed like that.
class HostFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // pid 1 means the test is the first process of its own namespace, as the sandbox arranges.
    // Anywhere else the test stops before it changes anything.
    ASSERT_EQ(1, getpid()) << "run inside tests/sandbox/run: this test changes the machine";
    m_level = CurrentLevel();
    // INFO, so the Shell lines and the interface lines reach the log.
    g_logger.set(Ulogger::LOGLEVEL_INFO);
  }
  void TearDown() override { g_logger.set(m_level); }

 private:
  int m_level = Ulogger::LOGLEVEL_NOTICE;
};

// A xenstore-read that answers from files under /tmp/xenstore, one per key,
// and complains on standard error about a missing key, like the real tool.
class XenstoreFacts : public HostFacts {
 protected:
  void SetUp() override {
    HostFacts::SetUp();
    // The script prints the key's file with cat, so a stored trailing newline reaches the program.
    // A missing key prints the tool-style error on standard error and exits 1.
    WriteFile(kXenstoreTool,
              "#!/bin/sh\n"
              "[ -f \"/tmp/xenstore/$1\" ] && exec cat \"/tmp/xenstore/$1\"\n"
              "echo \"xenstore-read: couldn't read path $1\" >&2\n"
              "exit 1\n",
              0755);
  }
  void TearDown() override {
    unlink(kXenstoreTool);
    // Removes every key written by SetKey, nested folders included, so no value carries over to
    // the next test.
    RunCommand(std::string("rm -rf ") + kXenstoreData);
    HostFacts::TearDown();
  }
  void SetKey(const std::string& _key, const std::string& _value) {
    std::string path = std::string(kXenstoreData) + "/" + _key;
    // Creates the parent folders of nested keys such as vm-data/provider_data/region before the
    // value is written.
    RunCommand("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    WriteFile(path, _value);
  }
};

// Only a lowercase instance- at the very start is removed, after the trailing newline is dropped;
// instance- alone leaves an empty id.
TEST_F(XenstoreFacts, ServerIdDropsInstancePrefixOnlyAtTheStart) {
  const struct {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"instance-abc123\n", "abc123"},
      {"vm-instance-abc123\n", "vm-instance-abc123"},
      {"Instance-abc123\n", "Instance-abc123"},
      {"instance-\n", ""},
      {"abc123", "abc123"},
  };
  for (const auto& c : cases) {
    SetKey("name", c.stored);
    EXPECT_EQ(c.expected, GetServerGUID()) << c.stored;
  }
}

// Only the letters a to z become capitals; digits, punctuation and bytes above 127 pass unchanged.
TEST_F(XenstoreFacts, DataCenterCodeUpperCasesAsciiLettersOnly) {
  const struct {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"east1\n", "EAST1"},
      {"us-West_2.b\n", "US-WEST_2.B"},
      {"\xc3\xa9st\n", "\xc3\xa9ST"},
  };
  for (const auto& c : cases) {
    SetKey("vm-data/provider_data/region", c.stored);
    EXPECT_EQ(c.expected, GetDataCenterCode()) << c.stored;
  }
}

TEST_F(XenstoreFacts, ValueLosesEveryNewlineAndNothingElse) {
  // Every '\n' is removed wherever it sits, while the spaces at both ends stay, giving ' twolines
  // '.
  SetKey("name", "\n two\nlines \n\n");
  EXPECT_EQ(" twolines ", GetXenstoreValue("name"));
}

TEST_F(XenstoreFacts, LookupRunsTheToolWithErrorsCapturedAndLogsIt) {
  SetKey("name", "instance-abc123\n");
  LogWatch log;
  EXPECT_EQ("abc123", GetServerGUID());
  std::vector<std::string> messages = log.NewMessages();
  // The lookup runs through the shell with 2>&1, so the tool's error text would become the value.
  // The logged result is the raw output, before the prefix is removed.
  EXPECT_TRUE(Contains(messages, "Shell: xenstore-read name 2>&1"));
  EXPECT_TRUE(Contains(messages, "-> instance-abc123"));
}

TEST_F(XenstoreFacts, MissingKeyGivesTheToolsErrorText) {
  // With no keys stored, the script's error line becomes the value. The region goes through the
  // same upper-casing as a real value.
  EXPECT_EQ("xenstore-read: couldn't read path name", GetServerGUID());
  EXPECT_EQ("XENSTORE-READ: COULDN'T READ PATH VM-DATA/PROVIDER_DATA/REGION", GetDataCenterCode());
}

TEST_F(HostFacts, MissingToolGivesTheShellsErrorOnOneLine) {
  // With no xenstore-read on the search path at all, the shell's own not-found message is
  // returned, with its newline removed.
  ASSERT_NE(0, std::system("command -v xenstore-read >/dev/null")) << "xenstore-read is installed";
  std::string serverid = GetServerGUID();
  EXPECT_NE(std::string::npos, serverid.find("xenstore-read")) << serverid;
  EXPECT_NE(std::string::npos, serverid.find("not found")) << serverid;
  EXPECT_EQ(std::string::npos, serverid.find('\n')) << serverid;
  std::string region = GetDataCenterCode();
  EXPECT_NE(std::string::npos, region.find("XENSTORE-READ")) << region;
  EXPECT_EQ(std::string::npos, region.find('\n')) << region;
}

// Two connected interfaces named eth0 and eth1, or whatever names a test
// asks for. The dummy driver is not available, veth is.
class Interfaces : public HostFacts {
 protected:
  void TearDown() override {
    // Deleting one end of a veth pair also deletes its peer, so only the first names are kept;
    // errors are ignored so cleanup goes on.
    for (const std::string& name : m_links) std::system(("ip link del " + name + " 2>/dev/null").c_str());
    HostFacts::TearDown();
  }
  // The pair is connected, so both ends can be brought up and hold addresses.
  void AddPair(const std::string& _first, const std::string& _second) {
    RunCommand("ip link add " + _first + " type veth peer name " + _second);
    m_links.push_back(_first);
    // No link-local address of its own, so the test decides which IPv6
    // addresses an interface has.
    for (const std::string& name : {_first, _second}) {
      // addrgenmode none stops the kernel from making a link-local IPv6 address. IPv6 is then
      // switched on and the link brought up, so an interface holds only the addresses the test
      // adds.
      RunCommand("ip link set " + name + " addrgenmode none");
      std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "0\n";
      RunCommand("ip link set " + name + " up");
    }
  }
  void AddAddress(const std::string& _name, const std::string& _address) {
    RunCommand("ip addr add " + _address + " dev " + _name);
  }

 private:
  std::vector<std::string> m_links;
};

TEST_F(Interfaces, ListsIpv4OfEth0AndEth1ThenIpv6OfEth0) {
  AddPair("eth0", "eth1");
  AddAddress("eth0", "192.0.2.10/24");
  AddAddress("eth1", "198.51.100.7/24");
  AddAddress("eth0", "2001:db8::10/64 nodad");
  AddAddress("eth1", "2001:db8:1::11/64 nodad");
  LogWatch log;
  // The order is fixed: IPv4 of eth0, IPv4 of eth1, then IPv6 of eth0. eth1's IPv6 address is
  // never listed, and each of the three lookups logs one line.
  EXPECT_EQ("192.0.2.10 198.51.100.7 2001:db8::10", GetIpAddressList());
  std::vector<std::string> expected = {"AF_INET eth0 192.0.2.10", "AF_INET eth1 198.51.100.7",
                                       "AF_INET6 eth0 2001:db8::10"};
  EXPECT_EQ(expected, log.NewMessages());
}

TEST_F(Interfaces, OnlyLoopbackGivesThreeErrorsAndTwoSpaces) {
  ASSERT_NE(0, std::system("ip link show eth0 >/dev/null 2>&1")) << "eth0 exists";
  ASSERT_NE(0, std::system("ip link show eth1 >/dev/null 2>&1")) << "eth1 exists";
  LogWatch log;
  // All three places are empty but are still joined by single spaces, so the result is two spaces.
  // Each miss logs an error from GetFamilyName with the family's number.
  EXPECT_EQ("  ", GetIpAddressList());
  std::vector<std::string> lines = log.NewLines();
  std::vector<std::string> expected = {"Cannot find AF_INET (2) eth0", "Cannot find AF_INET (2) eth1",
                                       "Cannot find AF_INET6 (10) eth0"};
  ASSERT_EQ(expected.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i], Message(lines[i]));
    EXPECT_NE(std::string::npos, lines[i].find(" ERROR: (GetFamilyName:")) << lines[i];
  }
}

TEST_F(Interfaces, MissingAddressesLeaveTheirPlacesEmpty) {
  AddPair("eth0", "veth9");
  AddAddress("eth0", "192.0.2.10/24");
  // Only eth0 and eth1 are looked up, so addresses on veth9 never appear, and the two empty places
  // leave two trailing spaces.
  EXPECT_EQ("192.0.2.10  ", GetIpAddressList());
  AddAddress("veth9", "198.51.100.7/24");
  AddAddress("veth9", "2001:db8::9/64 nodad");
  EXPECT_EQ("192.0.2.10  ", GetIpAddressList());
}

TEST_F(Interfaces, AliasLabelIsNotItsInterface) {
  AddPair("eth0", "eth1");
  // getifaddrs reports a labelled IPv4 address under its label, eth0:1, which is not the exact
  // name eth0, so eth0's IPv4 place is empty.
  AddAddress("eth0", "192.0.2.10/24 label eth0:1");
  AddAddress("eth1", "198.51.100.7/24");
  LogWatch log;
  EXPECT_EQ(" 198.51.100.7 ", GetIpAddressList());
  EXPECT_TRUE(Contains(log.NewMessages(), "Cannot find AF_INET (2) eth0"));
}

// Links the entries, in order, into a list as getifaddrs builds one.
struct ListEntry {
  const char* name;
  struct sockaddr* addr;
};

// Each element's ifa_next points at the next element and the last one at null, so the vector must
// stay alive and unresized while the list is used. Fields not set stay zeroed.
std::vector<struct ifaddrs> Chain(const std::vector<ListEntry>& _entries) {
  std::vector<struct ifaddrs> list(_entries.size());
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    list[i].ifa_name = const_cast<char*>(_entries[i].name);
    list[i].ifa_addr = _entries[i].addr;
  }
  return list;
}

struct sockaddr_in Ipv4(const char* _text) {
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in a function returning
  // void.
  EXPECT_EQ(1, inet_pton(AF_INET, _text, &address.sin_addr)) << _text;
  return address;
}

// The walk itself, over a list built by hand: entries without an address,
// other families and other names are passed over, the first match wins.
TEST_F(HostFacts, FamilyNameTakesTheFirstEntryOfThatFamilyAndExactName) {
  struct sockaddr_in alias = Ipv4("10.0.0.9"), first = Ipv4("255.255.255.255"), second = Ipv4("10.0.0.2"),
                     upper = Ipv4("10.0.0.3");
  struct sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(1, inet_pton(AF_INET6, "ffff:0:ffff:ffff:ffff:ffff:ffff:ffff", &v6.sin6_addr));
  auto any = [](auto& _address) { return reinterpret_cast<struct sockaddr*>(&_address); };
  std::vector<struct ifaddrs> list = Chain({{"eth0", nullptr},
                                            {"eth0:1", any(alias)},
                                            {"eth0", any(v6)},
                                            {"eth0", any(first)},
                                            {"eth0", any(second)},
                                            {"ETH0", any(upper)}});

  LogWatch log;
  // The entry with no address and the eth0:1 alias are skipped, and the first eth0 address wins
  // over the second. ETH0 matches only its own exact case, and the prefix eth finds nothing.
  EXPECT_EQ("255.255.255.255", GetFamilyName(list.data(), AF_INET, "eth0"));
  EXPECT_EQ("ffff:0:ffff:ffff:ffff:ffff:ffff:ffff", GetFamilyName(list.data(), AF_INET6, "eth0"));
  EXPECT_EQ("10.0.0.3", GetFamilyName(list.data(), AF_INET, "ETH0"));
  EXPECT_EQ("", GetFamilyName(list.data(), AF_INET, "eth"));
  EXPECT_EQ("", GetFamilyName(list.data(), AF_INET6, "eth0:1"));
  // A family with no matching entry gives empty and logs a not-found line with the family's
  // number; a null list is treated like an empty one.
  EXPECT_EQ("", GetFamilyName(list.data(), AF_PACKET, "eth0"));
  EXPECT_EQ("", GetFamilyName(nullptr, AF_INET, "eth0"));
  std::vector<std::string> expected = {"AF_INET eth0 255.255.255.255",
                                       "AF_INET6 eth0 ffff:0:ffff:ffff:ffff:ffff:ffff:ffff",
                                       "AF_INET ETH0 10.0.0.3",
                                       "Cannot find AF_INET (2) eth",
                                       "Cannot find AF_INET6 (10) eth0:1",
                                       "Cannot find AF_INET6 (17) eth0",
                                       "Cannot find AF_INET (2) eth0"};
  // One message per call, in call order. A success line gives the family, the name and the address
  // text.
  EXPECT_EQ(expected, log.NewMessages());
}

// Restores TZ, so a test cannot leave its zone to the next.
class TimeZones : public HostFacts {
 protected:
  void SetUp() override {
    HostFacts::SetUp();
    // The text of TZ is copied now, because later setenv calls may invalidate the pointer getenv
    // returned.
    const char* tz = getenv("TZ");
    m_hadtz = tz != nullptr;
    if (tz) m_tz = tz;
  }
  void TearDown() override {
    if (m_hadtz)
      setenv("TZ", m_tz.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library read TZ again after it is restored.
    tzset();
    HostFacts::TearDown();
  }

 private:
  bool m_hadtz = false;
  std::string m_tz;
};

// A POSIX TZ string gives the offset west of UTC, so IST-5:30 is five and a half hours east. The
// hours are truncated toward zero: 5.5 gives 5, -3.5 gives -3, 5.75 gives 5 and -0.5 gives 0.
TEST_F(TimeZones, OffsetIsWholeHoursTowardZero) {
  const struct {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC0", "0"},         {"IST-5:30", "5"}, {"<-0330>3:30", "-3"}, {"EST5", "-5"},
      {"<+0545>-5:45", "5"}, {"<-01>1", "-1"},  {"<+14>-14", "14"},    {"<-0030>0:30", "0"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(c.expected, GetLocalTimeOffset()) << c.tz;
  }
}

TEST_F(TimeZones, OffsetFollowsNamedZones) {
  // Named zones need the installed zone files. Asia/Kathmandu at +5:45 also truncates to 5, and
  // Etc/GMT+10 means ten hours west, so -10.
  ASSERT_TRUE(existf("/usr/share/zoneinfo/Asia/Kolkata")) << "tzdata is not installed";
  const struct {
    const char* tz;
    const char* expected;
  } cases[] = {{"Asia/Kolkata", "5"}, {"UTC", "0"}, {"Asia/Kathmandu", "5"}, {"Etc/GMT+10", "-10"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(c.expected, GetLocalTimeOffset()) << c.tz;
  }
}

// Keeps the sandbox's /etc/issue for the test's end.
class IssueFile : public HostFacts {
 protected:
  void SetUp() override {
    HostFacts::SetUp();
    m_existed = existf(kIssue);
    // The previous contents are kept so TearDown can write them back, or remove the file if none
    // existed.
    if (m_existed) m_saved = ReadFile(kIssue);
  }
  void TearDown() override {
    if (m_existed)
      WriteFile(kIssue, m_saved);
    else
      unlink(kIssue);
    HostFacts::TearDown();
  }

 private:
  bool m_existed = false;
  std::string m_saved;
};

// The first line is returned exactly, with trailing spaces and literal backslash sequences kept;
// an empty first line gives empty even when later lines have text.
TEST_F(IssueFile, FirstLineIsReturnedExactly) {
  const struct {
    const char* contents;
    const char* expected;
  } cases[] = {
      {"Debian GNU/Linux 12 \\n \\l \n\n", "Debian GNU/Linux 12 \\n \\l "},
      {"Arch Linux \\r (\\l)\nsecond line\n", "Arch Linux \\r (\\l)"},
      {"  no newline at the end  ", "  no newline at the end  "},
      {"\nafter an empty first line\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    WriteFile(kIssue, c.contents);
    EXPECT_EQ(c.expected, GetCurrentOs()) << c.contents;
  }
}

TEST_F(IssueFile, MissingOrUnreadableIssueGivesEmpty) {
  unlink(kIssue);
  EXPECT_EQ("", GetCurrentOs());
  // A folder in place of the file cannot be read as text and must also give empty; it is removed
  // again so TearDown starts clean.
  ASSERT_EQ(0, mkdir(kIssue, 0755));
  EXPECT_EQ("", GetCurrentOs());
  ASSERT_EQ(0, rmdir(kIssue));
}

TEST_F(HostFacts, HostNameIsTheMachinesName) {
  struct utsname original;
  ASSERT_EQ(0, uname(&original));
  // 64 characters, the Linux limit for a host name.
  const std::string longest(64, 'h');
  for (const std::string& name : {std::string("vault-host-7"), longest}) {
    ASSERT_EQ(0, sethostname(name.c_str(), name.size()));
    EXPECT_EQ(name, GetThisHostName());
  }
  // Puts back the name read before the test, so later tests and the sandbox see the original.
  ASSERT_EQ(0, sethostname(original.nodename, strlen(original.nodename)));
}

TEST_F(HostFacts, CpuCountIsTheOnlineProcessorsInDecimal) {
  // The kernel's list of online processors, such as "0-3,6".
  std::string online = ReadFile("/sys/devices/system/cpu/online");
  int count = 0;
  std::istringstream ranges(online);
  for (std::string range; std::getline(ranges, range, ',');) {
    // stoi stops at the dash or at the trailing newline, so each side of a range parses on its
    // own.
    size_t dash = range.find('-');
    count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range) + 1;
  }
  EXPECT_EQ(std::to_string(count), GetCpuCount());
}

TEST_F(HostFacts, AppPathIsTheRunningProgramFile) {
  std::string path = GetAppPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  struct stat named, running;
  ASSERT_EQ(0, stat(path.c_str(), &named)) << path;
  ASSERT_EQ(0, stat("/proc/self/exe", &running));
  // Comparing device and inode instead of text accepts any absolute path that names the same file
  // as /proc/self/exe.
  EXPECT_EQ(running.st_ino, named.st_ino);
  EXPECT_EQ(running.st_dev, named.st_dev);
}

// Switches the effective user for one call; the real user stays root, so
// the test can switch back.
class EffectiveUser : public HostFacts {
 protected:
  // Switches back to root first, so the password file can be rewritten.
  void TearDown() override {
    EXPECT_EQ(0, seteuid(0));
    if (!m_passwd.empty()) WriteFile("/etc/passwd", m_passwd);
    HostFacts::TearDown();
  }
  std::string NameAs(uid_t _uid) {
    // Only the effective user changes, and only around the call; root is restored before
    // returning, so the rest of the test runs as root.
    if (seteuid(_uid) != 0) return "seteuid failed";
    std::string name = GetUserName();
    if (seteuid(0) != 0) return "seteuid back failed";
    return name;
  }
  void AddUser(const std::string& _entry) {
    m_passwd = ReadFile("/etc/passwd");
    // The original contents are saved for TearDown, which writes them back.
    WriteFile("/etc/passwd", m_passwd + _entry + "\n");
  }

 private:
  std::string m_passwd;
};

TEST_F(EffectiveUser, UserNameIsTheEffectiveUsersLoginName) {
  EXPECT_EQ("root", GetUserName());
  AddUser("vaultmere-probe:x:4321:4321::/nonexistent:/usr/sbin/nologin");
  EXPECT_EQ("vaultmere-probe", NameAs(4321));
  // A uid with no entry in the password file gives an empty name.
  EXPECT_EQ("", NameAs(54321));
}

// The banner's sixteen lines, in their order, after every fact's own lines.
class Banner : public Interfaces {
 protected:
  void SetUp() override {
    Interfaces::SetUp();
    // This script answers the two keys the banner needs, and prints nothing for any other key.
    WriteFile(kXenstoreTool,
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  name) echo instance-abc123 ;;\n"
              "  vm-data/provider_data/region) echo east1 ;;\n"
              "esac\n",
              0755);
  }
  void TearDown() override {
    unlink(kXenstoreTool);
    Interfaces::TearDown();
  }
};

TEST_F(Banner, WritesSixteenLinesAfterCollectingEveryFact) {
  AddPair("eth0", "eth1");
  AddAddress("eth0", "192.0.2.10/24");
  AddAddress("eth1", "198.51.100.7/24");
  AddAddress("eth0", "2001:db8::10/64 nodad");
  LogWatch log;
  StartupBanner();
  std::vector<std::string> lines = log.NewLines();
  ASSERT_GE(lines.size(), 16u);
  // Only the last sixteen lines are the banner; the lines logged while facts were collected come
  // before them.
  std::vector<std::string> banner(lines.end() - 16, lines.end());
  std::vector<std::string> expected = {
      std::string(40, '='),
      "Build: " + GetCompileTimestamp(),
      std::string("Revision: ") + VAULTMERE_VERSION,
      std::string("RevHash: ") + VAULTMERE_COMMIT,
      "OS: " + GetCurrentOs(),
      "Local Time Offset: " + GetLocalTimeOffset(),
      "Architecture: 64-bit",
      "Server ID: abc123",
      "Server Name: " + GetThisHostName(),
      "Cores: " + GetCpuCount(),
      "App Path: " + GetAppPath(),
      "User Name: root",
      "IP Addresses: 192.0.2.10 198.51.100.7 2001:db8::10",
      std::string("Compile Type: ") + VAULTMERE_BUILD_TYPE,
      "Data Center: EAST1",
      std::string(40, '='),
  };
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(expected[i], Message(banner[i]));
    // Every banner line comes from StartupBanner at INFO, and each fact matches the value its own
    // getter gives.
    EXPECT_NE(std::string::npos, banner[i].find(" INFO : (StartupBanner:")) << banner[i];
  }
  // Collection comes first, in its own order: the server id's lookup, the
  // region's lookup, then the interface scan.
  std::vector<std::string> before;
  // The messages logged before the banner, in order.
  for (size_t i = 0; i + 16 < lines.size(); ++i) before.push_back(Message(lines[i]));
  std::vector<std::string> facts = {"Shell: xenstore-read name 2>&1",
                                    "Shell: xenstore-read vm-data/provider_data/region 2>&1",
                                    "AF_INET eth0 192.0.2.10", "AF_INET eth1 198.51.100.7",
                                    "AF_INET6 eth0 2001:db8::10"};
  // A subsequence check: other lines may come in between, but the five facts must appear in this
  // order.
  size_t next = 0;
  for (const std::string& message : before)
    if (next < facts.size() && message == facts[next]) ++next;
  EXPECT_EQ(facts.size(), next) << "missing or out of order: " << (next < facts.size() ? facts[next] : "");
}

TEST_F(Banner, DefaultLevelWritesOnlyTheAddressErrors) {
  // At NOTICE the INFO lines are dropped, the banner included. Since this test adds no interfaces,
  // only the three address errors logged at ERROR remain.
  g_logger.set(Ulogger::LOGLEVEL_NOTICE);
  LogWatch log;
  StartupBanner();
  std::vector<std::string> expected = {"Cannot find AF_INET (2) eth0", "Cannot find AF_INET (2) eth1",
                                       "Cannot find AF_INET6 (10) eth0"};
  EXPECT_EQ(expected, log.NewMessages());
}

}  // namespace
