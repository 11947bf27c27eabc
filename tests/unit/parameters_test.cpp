// parameters_test.cpp: the command line: accepted forms, the conflict and
// dependency rules with their messages, the queries, the option dumps with
// their masking of credentials, and the help text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "parameters.h"
#include "ulogger.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// SetUp and TearDown both unlink this path, so no test inherits a level file. Only the tests that
// call CreateLevelFile have one.
const char kLevelFile[] = "/tmp/loglevel";
// Parameters receives this as its caption. The help test expects the help text to start with it
// plus a colon.
const char kCaption[] = "vaultmere-updater syntax";

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because
// inserting from an unopened buffer copies nothing.
std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& _text, const std::string& _part) {
  return _text.find(_part) != std::string::npos;
}

// The lines the log file received after this object was made.
class LogTail {
 public:
  // Records the log's size at construction. For example, if the log holds 1200 bytes now and 1350
  // later, Text returns only the last 150.
  LogTail() : m_start(ReadFile(Ulogger::logname()).size()) {}
  std::string Text() const {
    const std::string all = ReadFile(Ulogger::logname());
    // If the log is unchanged or shorter than at construction, the result is empty, and substr is
    // never called with a start past the end.
    return all.size() > m_start ? all.substr(m_start) : "";
  }
  // The messages written at `_word` (a level word such as "DEBUG: ") by
  // `_function`, in order.
  std::vector<std::string> Messages(const std::string& _word, const std::string& _function) const {
    std::vector<std::string> messages;
    std::istringstream in(Text());
    // For example, "ERROR: " and "ParseCommands" give " ERROR: (ParseCommands:". Only lines
    // holding this exact origin count.
    const std::string origin = " " + _word + "(" + _function + ":";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(origin);
      // The message is whatever follows the first ") " after the origin, so the text between the
      // colon and that parenthesis is skipped.
      if (at != std::string::npos) messages.push_back(line.substr(line.find(") ", at) + 2));
    }
    return messages;
  }

 private:
  // Byte offset into the log file, not a line count.
  size_t m_start;
};

// Climbs from 0 while at() holds for the next level, stopping at LOGLEVEL_DEBUG. The result is the
// last level in that unbroken run, and SetUp saves it for TearDown to restore.
int CurrentLevel() {
  int level = 0;
  while (level < Ulogger::LOGLEVEL_DEBUG && Ulogger::at(level + 1)) ++level;
  return level;
}

// An argument vector that outlives the Parameters made from it, as the
// process's own does; argument 0 is the program.
class CommandLine {
 public:
  // Argument 0 is always the program name, so an empty `_args` still gives argc 1.
  explicit CommandLine(const std::vector<std::string>& _args) : m_words{"vaultmere-updater"} {
    m_words.insert(m_words.end(), _args.begin(), _args.end());
    // The pointers are taken only after every insert, so no reallocation can move the strings
    // under them. &word[0] gives the writable char* argv needs, ended by the string's own
    // terminator.
    for (std::string& word : m_words) m_argv.push_back(&word[0]);
    // Ends the vector with a null pointer, so argv[argc] is null as in a process's own vector.
    m_argv.push_back(nullptr);
  }
  // A copy would carry pointers into the source's strings, so copying is forbidden.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  int argc() const { return static_cast<int>(m_words.size()); }
  char** argv() { return m_argv.data(); }

 private:
  std::vector<std::string> m_words;
  std::vector<char*> m_argv;
};

// Parses `_args` as the program does.
class Parsed {
 public:
  // m_line is declared before m_params, so the argument vector exists before Parameters parses it
  // and is destroyed after it.
  explicit Parsed(const std::vector<std::string>& _args) : m_line(_args), m_params(m_line.argc(), m_line.argv(), kCaption) {}
  Parameters& operator*() { return m_params; }
  Parameters* operator->() { return &m_params; }

 private:
  CommandLine m_line;
  Parameters m_params;
};

// Joins with single spaces and no leading space, used only for trace and failure messages.
std::string Join(const std::vector<std::string>& _args) {
  std::string text;
  for (const std::string& arg : _args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The throwaway logger of each test drops the values registered before it
// without freeing them, as a constructor does. So that the leak checker of
// a sanitizer build does not report them, what a test allocates is exempt.
void ExemptAllocationsFromLeakCheck(bool _exempt) {
#if defined(__SANITIZE_ADDRESS__)
  // SetUp passes true and TearDown false, so each disable is paired with one enable.
  if (_exempt)
    __lsan_disable();
  else
    __lsan_enable();
#else
  (void)_exempt;
#endif
}

// Every test starts at LOGLEVEL_NOTICE without a level file and with an
// empty redaction table; the level found is put back at the end. The
// logger's constructor empties the table, so a throwaway logger gives each
// test all eight slots (parsing registers credentials for good).
class ParametersTest : public ::testing::Test {
 protected:
  // The current level is saved before anything can change it. NOTICE is set last, so every test
  // starts there whatever the earlier steps did.
  void SetUp() override {
    ExemptAllocationsFromLeakCheck(true);
    m_level = CurrentLevel();
    unlink(kLevelFile);
    { Ulogger fresh("vaultmere-updater"); }
    Ulogger::set(Ulogger::LOGLEVEL_NOTICE);
  }
  // Undoes SetUp in reverse order, restoring the level saved before the test touched it.
  void TearDown() override {
    unlink(kLevelFile);
    Ulogger::set(m_level);
    ExemptAllocationsFromLeakCheck(false);
  }
  // The level file need only exist for the raw dump; empty, it never
  // changes the level when the logger looks at it.
  static void CreateLevelFile() { std::ofstream(kLevelFile, std::ios::trunc).flush(); }

 private:
  // Holds the level found in SetUp; the default applies only if SetUp never ran.
  int m_level = Ulogger::LOGLEVEL_NOTICE;
};

// --- Accepted forms and rejections ---

struct OptionCase {
  // The arguments after the program name.
  std::vector<std::string> args;
  // What Valid() must answer.
  bool valid;
  std::string switches;  // short names of the switches present after a good parse
  std::string error;     // the logged error, or a part of the library's own
  bool exact;            // `error` is the whole message
};

// A good parse must log no error, so `error` stays empty and `exact` is irrelevant.
OptionCase Valid(std::vector<std::string> _args, std::string _switches) {
  return {_args, true, _switches, "", true};
}
// The error must equal the whole logged line.
OptionCase Rule(std::vector<std::string> _args, std::string _message) { return {_args, false, "", _message, true}; }
// The error only has to contain `_part`, since the rest of the wording belongs to the option
// library.
OptionCase Library(std::vector<std::string> _args, std::string _part) { return {_args, false, "", _part, false}; }

// The letters always come in the fixed order h, v, s, d, c, whatever the command-line order. Both
// "-dh" and "-d -h" therefore give "hd".
std::string PresentSwitches(Parameters& _params) {
  std::string present;
  if (_params.Help()) present += 'h';
  if (_params.ShowVersion()) present += 'v';
  if (_params.Shutdown()) present += 's';
  if (_params.RunAsService()) present += 'd';
  if (_params.Configure()) present += 'c';
  return present;
}

// The cases cover several accepted forms: a stray word, an unambiguous prefix such as "--vers", an
// ambiguous one such as "--d", and clustered short options such as "-dh".
TEST_F(ParametersTest, CommandLinesAreAcceptedOrRejectedWithTheirMessage) {
  // Shared by several cases below, so each rule's wording is checked in one place.
  const std::string needsuser = "Option 'configure' requires option 'user'.";
  const std::string needsdatacenter = "Option 'configure' requires option 'datacenter'.";
  const OptionCase cases[] = {
      Valid({}, ""),
      Valid({"--help"}, "h"),
      Valid({"-h"}, "h"),
      Valid({"--version"}, "v"),
      Valid({"-v"}, "v"),
      Valid({"--shutdown"}, "s"),
      Valid({"-s"}, "s"),
      Valid({"--daemon"}, "d"),
      Valid({"-d"}, "d"),
      Valid({"-dh"}, "hd"),
      Valid({"-d", "-h"}, "hd"),
      Valid({"--help", "--version", "--logfile", "/tmp/l.log"}, "hv"),
      Valid({"--vers"}, "v"),
      Valid({"--configure", "--user", "bob", "--datacenter", "dc1"}, "c"),
      Valid({"-c", "-ubob", "-tdc1"}, "c"),
      Valid({"--conf", "--user=bob", "--data=dc1"}, "c"),
      Valid({"-c", "-u", "bob", "-t", "dc1", "-k", "Key-7Qw", "-x", "Tok-7Qw", "-f", "dedicated", "-a", "api.test"}, "c"),
      Valid({"--pidfile", "/run/p.pid", "-l", "/tmp/l.log"}, ""),
      Valid({"strayword"}, ""),
      Valid({"-d", "strayword"}, "d"),
      Rule({"--configure"}, needsuser),
      Rule({"--configure", "--user", "bob"}, needsdatacenter),
      Rule({"--configure", "--datacenter", "dc1"}, needsuser),
      Rule({"--configure", "--apikey", "Key-7Qw"}, needsuser),
      Rule({"--daemon", "--configure"}, "Conflicting options 'configure' and 'daemon'."),
      Rule({"--daemon", "--user", "bob"}, "Conflicting options 'daemon' and 'user'."),
      Rule({"-dh", "-ubob"}, "Conflicting options 'daemon' and 'user'."),
      // Only the first rule that fails is reported.
      Rule({"--shutdown", "--daemon", "--version"}, "Conflicting options 'version' and 'daemon'."),
      Rule({"--daemon", "--configure", "--user", "bob"}, "Conflicting options 'configure' and 'daemon'."),
      Library({"--bogus"}, "unrecognised option '--bogus'"),
      Library({"-q"}, "unrecognised option '-q'"),
      Library({"--d"}, "'--d' is ambiguous"),
      Library({"--daemon", "--daemon"}, "'--daemon' cannot be specified more than once"),
      Library({"-d", "--daemon"}, "cannot be specified more than once"),
      Library({"-u", "a", "--user", "b"}, "cannot be specified more than once"),
      Library({"--user"}, "the required argument for option '--user' is missing"),
      Library({"-u"}, "the required argument for option '--user' is missing"),
      Library({"--daemon=yes"}, "option '--daemon' does not take any arguments"),
  };
  // Each case gets its own LogTail before parsing, so only that parse's lines are inspected.
  for (const OptionCase& entry : cases) {
    SCOPED_TRACE("command line: " + Join(entry.args));
    LogTail tail;
    Parsed params(entry.args);
    // Collected right after construction, so only messages from parsing itself are seen.
    const std::vector<std::string> errors = tail.Messages("ERROR: ", "ParseCommands");
    EXPECT_EQ(entry.valid, params->Valid());
    if (entry.valid) {
      EXPECT_TRUE(errors.empty()) << Join(errors);
      EXPECT_EQ("", params->Error());
      EXPECT_EQ(entry.switches, PresentSwitches(*params));
      continue;
    }
    // ASSERT, not EXPECT, guards errors[0]. If the count is wrong, the test stops instead of
    // reading past the vector.
    ASSERT_EQ(1u, errors.size()) << tail.Text();
    if (entry.exact)
      EXPECT_EQ(entry.error, errors[0]);
    else
      EXPECT_TRUE(Contains(errors[0], entry.error)) << errors[0];
    // Error() must return exactly the logged text.
    EXPECT_EQ(errors[0], params->Error());
  }
}

TEST_F(ParametersTest, EachConflictRuleRejectsItsPairInEitherOrder) {
  // Twenty-four pairs, each checked in both orders below, so 48 parses in all.
  const char* const rules[][2] = {
      {"configure", "version"},  {"configure", "daemon"},  {"configure", "shutdown"}, {"version", "daemon"},
      {"version", "shutdown"},   {"version", "user"},      {"version", "datacenter"}, {"version", "flavor"},
      {"version", "apihost"},    {"version", "apikey"},    {"version", "authtoken"},  {"daemon", "shutdown"},
      {"daemon", "user"},        {"daemon", "datacenter"}, {"daemon", "flavor"},      {"daemon", "apihost"},
      {"daemon", "apikey"},      {"daemon", "authtoken"},  {"shutdown", "user"},      {"shutdown", "datacenter"},
      {"shutdown", "flavor"},    {"shutdown", "apihost"},  {"shutdown", "apikey"},    {"shutdown", "authtoken"}};
  // Options that take no value; any other name gets a value after it.
  const std::vector<std::string> switches = {"configure", "version", "daemon", "shutdown"};
  // For example, "user" gives {"--user", "value-of-user"} and "daemon" gives just {"--daemon"}.
  auto given = [&](const std::string& _name) {
    std::vector<std::string> args = {"--" + _name};
    if (std::find(switches.begin(), switches.end(), _name) == switches.end()) args.push_back("value-of-" + _name);
    return args;
  };
  for (const auto& rule : rules) {
    // The message keeps the rule's own order in both directions. {"version", "daemon"} reversed
    // parses "--daemon --version" and still expects "Conflicting options 'version' and 'daemon'."
    const std::string message = std::string("Conflicting options '") + rule[0] + "' and '" + rule[1] + "'.";
    for (bool reversed : {false, true}) {
      std::vector<std::string> args = given(reversed ? rule[1] : rule[0]);
      const std::vector<std::string> second = given(reversed ? rule[0] : rule[1]);
      args.insert(args.end(), second.begin(), second.end());
      SCOPED_TRACE("command line: " + Join(args));
      LogTail tail;
      Parsed params(args);
      EXPECT_FALSE(params->Valid());
      // Exactly one error line is allowed, so no second rule may also fire.
      EXPECT_EQ(std::vector<std::string>{message}, tail.Messages("ERROR: ", "ParseCommands"));
    }
  }
}

// A good parse logs "Parsing" at INFO and "Done" at DEBUG. A rejected one gets only "Parsing".
TEST_F(ParametersTest, ParsingLogsParsingAndDoneAtTheirLevels) {
  // DEBUG lets both the INFO and the DEBUG line reach the log.
  Ulogger::set(Ulogger::LOGLEVEL_DEBUG);
  LogTail tail;
  Parsed good({"-d"});
  EXPECT_EQ(std::vector<std::string>{"Parsing"}, tail.Messages("INFO : ", "ParseCommands"));
  EXPECT_EQ(std::vector<std::string>{"Done"}, tail.Messages("DEBUG: ", "ParseCommands"));
  LogTail failed;
  Parsed bad({"--bogus"});
  EXPECT_EQ(std::vector<std::string>{"Parsing"}, failed.Messages("INFO : ", "ParseCommands"));
  EXPECT_TRUE(failed.Messages("DEBUG: ", "ParseCommands").empty());
}

// --- Queries ---

TEST_F(ParametersTest, ValueQueriesAnswerTheGivenValueOrTheirDefault) {
  // With nothing given, Flavor defaults to "quellhost" and ApiHost to the build-time
  // VAULTMERE_API_HOST; the others are empty.
  Parsed none({});
  EXPECT_EQ("", none->UserName());
  EXPECT_EQ("", none->DataCenter());
  EXPECT_EQ("quellhost", none->Flavor());
  EXPECT_EQ(VAULTMERE_API_HOST, none->ApiHost());
  EXPECT_EQ("", none->ApiKey());
  EXPECT_EQ("", none->AuthToken());

  // Mixes the long, short, joined and "=" forms, so each query is checked against each way of
  // giving a value.
  Parsed all({"-c", "--user", "bob", "-tdc1", "--flavor=dedicated", "-a", "api.example.test", "-k", "Key-3Zp",
              "--authtoken", "Tok-3Zp", "-p", "/run/x.pid", "--logfile", "/tmp/x.log"});
  ASSERT_TRUE(all->Valid());
  EXPECT_EQ("bob", all->UserName());
  EXPECT_EQ("dc1", all->DataCenter());
  EXPECT_EQ("dedicated", all->Flavor());
  EXPECT_EQ("api.example.test", all->ApiHost());
  EXPECT_EQ("Key-3Zp", all->ApiKey());
  EXPECT_EQ("Tok-3Zp", all->AuthToken());
}

// SetApiKey("") keeps the key already there, while a non-empty key replaces it.
TEST_F(ParametersTest, StoredApiKeyReplacesTheGivenOneOnlyWhenNotEmpty) {
  Parsed given({"-c", "-u", "bob", "-t", "dc1", "--apikey", "Key-5Rt"});
  EXPECT_EQ("Key-5Rt", given->ApiKey());
  given->SetApiKey("");
  EXPECT_EQ("Key-5Rt", given->ApiKey());
  given->SetApiKey("Typed-5Rt");
  EXPECT_EQ("Typed-5Rt", given->ApiKey());

  // Without --apikey the key starts empty, and a stored key fills it.
  Parsed missing({"-c", "-u", "bob", "-t", "dc1"});
  EXPECT_EQ("", missing->ApiKey());
  missing->SetApiKey("Typed-6Rt");
  EXPECT_EQ("Typed-6Rt", missing->ApiKey());
}

// --- Option dump ---

const std::string kRule(80, '=');

TEST_F(ParametersTest, DumpCommandsListsTheFieldsWithCredentialsMasked) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* typedkey;  // stored with SetApiKey before the dump, when set
    // The expected DumpCommands lines in order, framed by two 80-character rules.
    std::vector<std::string> messages;
  } cases[] = {
      {"nothing given",
       {},
       nullptr,
       {kRule, "User name: ", "Data center: ", "Flavor: quellhost", std::string("API host: ") + VAULTMERE_API_HOST,
        "API key: ", "Auth token: ", "PID file: ", "Log file: ", kRule}},
      {"everything given",
       {"-c", "-u", "bob", "-t", "dc1", "-f", "dedicated", "-a", "api.example.test", "-k", "Key-8Jd", "-x",
        "Tok-8Jd", "-p", "/run/x.pid", "-l", "/tmp/x.log"},
       nullptr,
       {kRule, "User name: bob", "Data center: dc1", "Flavor: dedicated", "API host: api.example.test",
        "API key: [HIDDEN]", "Auth token: [HIDDEN]", "PID file: /run/x.pid", "Log file: /tmp/x.log", kRule}},
      {"key typed at the prompt",
       {"-c", "-u", "bob", "-t", "dc1"},
       "Typed-8Jd",
       {kRule, "User name: bob", "Data center: dc1", "Flavor: quellhost",
        std::string("API host: ") + VAULTMERE_API_HOST, "API key: [HIDDEN]", "Auth token: ", "PID file: ",
        "Log file: ", kRule}},
  };
  // The dump writes at DEBUG, so lower levels would hide it.
  Ulogger::set(Ulogger::LOGLEVEL_DEBUG);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    Parsed params(entry.args);
    ASSERT_TRUE(params->Valid());
    // The typed key is stored before the LogTail starts, so only the dump's own lines are checked.
    if (entry.typedkey != nullptr) params->SetApiKey(entry.typedkey);
    // Created after parsing, so the parse's own lines are excluded.
    LogTail tail;
    params->DumpCommands();
    EXPECT_EQ(entry.messages, tail.Messages("DEBUG: ", "DumpCommands"));
    // Every secret in these cases ends in "8Jd". Its absence from the whole tail shows no line of
    // the dump exposed one, whatever function wrote it.
    EXPECT_FALSE(Contains(tail.Text(), "8Jd"));
  }
}

// At INFO the dump must write nothing at all.
TEST_F(ParametersTest, DumpCommandsWritesNothingBelowDebug) {
  Ulogger::set(Ulogger::LOGLEVEL_INFO);
  Parsed params({"-d"});
  LogTail tail;
  params->DumpCommands();
  EXPECT_EQ("", tail.Text());
}

// --- Raw argument dump ---

TEST_F(ParametersTest, RawDumpListsEveryArgumentWithCredentialsMasked) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // what argv[1] onwards show
  } cases[] = {
      {{"-c", "-u", "bob", "-t", "dc1", "--apikey", "Key-2Hv"},
       {"-c", "-u", "bob", "-t", "dc1", "--apikey", "[HIDDEN]"}},
      {{"-c", "-u", "bob", "-t", "dc1", "--apikey=Key-2Hv"}, {"-c", "-u", "bob", "-t", "dc1", "--apikey=[HIDDEN]"}},
      {{"-c", "-u", "bob", "-t", "dc1", "-kKey-2Hv"}, {"-c", "-u", "bob", "-t", "dc1", "-k[HIDDEN]"}},
      {{"-c", "-ubob", "-tdc1", "--authtoken", "Tok-2Hv", "--apikey=Key-2Hv"},
       {"-c", "-ubob", "-tdc1", "--authtoken", "[HIDDEN]", "--apikey=[HIDDEN]"}},
      {{"-c", "-ubob", "-tdc1", "-xTok-2Hv"}, {"-c", "-ubob", "-tdc1", "-x[HIDDEN]"}},
      {{"-d", "strayword"}, {"-d", "strayword"}},
      // A rule is checked after the dump, so a rule failure is still dumped.
      {{"--daemon", "--authtoken=Tok-2Hv"}, {"--daemon", "--authtoken=[HIDDEN]"}},
  };
  // Made once for every case; TearDown removes it.
  CreateLevelFile();
  Ulogger::set(Ulogger::LOGLEVEL_DEBUG);
  for (const auto& entry : cases) {
    SCOPED_TRACE("command line: " + Join(entry.args));
    LogTail tail;
    Parsed params(entry.args);
    // The count includes argv[0], so the seven arguments of the first case give "Number of
    // arguments: 8".
    std::vector<std::string> expected = {"Number of arguments: " + std::to_string(entry.args.size() + 1),
                                         "argv[0]: vaultmere-updater"};
    for (size_t i = 0; i < entry.shown.size(); ++i)
      expected.push_back("argv[" + std::to_string(i + 1) + "]: " + entry.shown[i]);
    EXPECT_EQ(expected, tail.Messages("DEBUG: ", "DumpRawArgs"));
    // "2Hv" ends every secret here, so this covers the separate, "=" and joined short forms alike.
    EXPECT_FALSE(Contains(tail.Text(), "2Hv")) << tail.Text();
  }
}

// Each case lacks just one condition: no level file at DEBUG, or the file at INFO.
TEST_F(ParametersTest, RawDumpNeedsTheLevelFileAndDebug) {
  const struct {
    const char* name;
    bool levelfile;
    int level;
  } cases[] = {{"no level file", false, Ulogger::LOGLEVEL_DEBUG}, {"level below debug", true, Ulogger::LOGLEVEL_INFO}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Once created in the second case, the file stays until TearDown. The first case runs before
    // that, so it truly lacks the file.
    if (entry.levelfile) CreateLevelFile();
    Ulogger::set(entry.level);
    LogTail tail;
    Parsed params({"-d"});
    EXPECT_TRUE(params->Valid());
    EXPECT_TRUE(tail.Messages("DEBUG: ", "DumpRawArgs").empty()) << tail.Text();
  }
}

// A command line the library rejects is neither dumped nor registered: its
// key would be written in clear by a later line that carries it.
TEST_F(ParametersTest, RejectedCommandLineIsNotDumpedAndRegistersNothing) {
  // Both conditions for a raw dump hold, so only the rejection can explain a missing dump.
  CreateLevelFile();
  Ulogger::set(Ulogger::LOGLEVEL_DEBUG);
  LogTail tail;
  // "--bogus" makes the option library reject the line, even though the key itself is well formed.
  Parsed params({"--apikey", "Key-4Nb", "--bogus"});
  EXPECT_FALSE(params->Valid());
  EXPECT_TRUE(tail.Messages("DEBUG: ", "DumpRawArgs").empty()) << tail.Text();
  // Logs the key directly. Seeing it in clear proves the rejected parse registered nothing to
  // hide.
  g_logger.log(Ulogger::LOGLEVEL_NOTICE, 1, "ClearProbe", "key Key-4Nb");
  // The NOTICE lines carry the word "NOTIC: ".
  EXPECT_EQ(std::vector<std::string>{"key Key-4Nb"}, tail.Messages("NOTIC: ", "ClearProbe"));
}

TEST_F(ParametersTest, ParsedCredentialsAreHiddenInLaterLines) {
  // A good parse registers both credentials, so later log lines mask them.
  Parsed params({"-c", "-u", "bob", "-t", "dc1", "--apikey", "Key-9Mc", "--authtoken", "Tok-9Mc"});
  ASSERT_TRUE(params->Valid());
  LogTail tail;
  // Covers the separate and the "=" form in one line; both must become [HIDDEN].
  g_logger.log(Ulogger::LOGLEVEL_NOTICE, 1, "MaskProbe", "run --apikey Key-9Mc --authtoken=Tok-9Mc");
  EXPECT_EQ(std::vector<std::string>{"run --apikey [HIDDEN] --authtoken=[HIDDEN]"},
            tail.Messages("NOTIC: ", "MaskProbe"));
}

// --- Help text ---

std::string CollapseBlanks(const std::string& _text) {
  // Splits on any whitespace and joins with single spaces, so the library's wrapping and
  // indentation drop out of the comparison.
  std::istringstream in(_text);
  std::string collapsed;
  for (std::string word; in >> word;) collapsed += (collapsed.empty() ? "" : " ") + word;
  return collapsed;
}

TEST_F(ParametersTest, HelpTextListsEveryOptionInDeclarationOrder) {
  Parsed params({"--help"});
  const std::string text = params->GetHelpText();
  // The first line must be the caption and colon, nothing more.
  EXPECT_EQ("vaultmere-updater syntax:\n", text.substr(0, text.find('\n') + 1));
  std::istringstream lines(text);
  // Each help line must fit in 80 columns.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // The wrapping is the library's; what must hold is the order, the names,
  // the placeholder after each value option and each whole help text.
  const std::string expected =
      "vaultmere-updater syntax: "
      "-h [ --help ] show syntax "
      "-v [ --version ] display updater version "
      "-s [ --shutdown ] shutdown updater daemon "
      "-d [ --daemon ] run updater as daemon "
      "-p [ --pidfile ] arg create pid file with this name (disabled) "
      "-l [ --logfile ] arg create logfile file with this name (disabled) "
      "-c [ --configure ] configure agent after installation - prompts for API key at console if missing "
      "authentication "
      "-u [ --user ] arg user name for configuration "
      "-t [ --datacenter ] arg data center for configuration "
      "-f [ --flavor ] arg flavor for configuration (quellhost, dedicated, etc.) "
      "-a [ --apihost ] arg API host for configuration "
      "-k [ --apikey ] arg API host for configuration - authentication "
      "-x [ --authtoken ] arg API host for configuration - authentication";
  // Compared after collapsing, so only words and order matter.
  EXPECT_EQ(expected, CollapseBlanks(text)) << text;
}

}  // namespace
