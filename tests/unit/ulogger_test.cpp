// ulogger_test.cpp: the logger, the redaction of credentials and the entry
// and exit tracing, against the real log file /var/log/vaultmere-updater.log,
// the real level file /tmp/loglevel and real file locks.
//
// The logger's state is class-wide and partly one-way (a registered value
// stays registered, the level file is looked at once per 10 seconds). So a
// test that needs the logger as a new process would have it runs in a
// forked child that constructs a logger of its own (which empties the
// redaction table) or, where the construction at program start is the point
// (LOGLEVEL, the first look at the level file), in a freshly executed copy
// of this binary (a death test in the "threadsafe" style).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ulogger.h"

namespace {

const char kLevelFile[] = "/tmp/loglevel";
const char kAppName[] = "vaultmere-updater";

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int _fd = -1) : m_fd(_fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int _fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = _fd;
  }

 private:
  int m_fd;
};

std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& _path, const std::string& _text) {
  std::ofstream out(_path, std::ios::binary | std::ios::trunc);
  out << _text;
}

std::vector<std::string> SplitLines(const std::string& _text) {
  std::vector<std::string> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& _text, const std::string& _part) {
  return _text.find(_part) != std::string::npos;
}

bool EndsWith(const std::string& _text, const std::string& _end) {
  return _text.size() >= _end.size() && _text.compare(_text.size() - _end.size(), _end.size(), _end) == 0;
}

// True when `_text` has the shape `_shape`, in which '9' stands for any
// digit and every other character for itself.
bool HasShape(const std::string& _text, const std::string& _shape) {
  if (_text.size() != _shape.size()) return false;
  for (size_t i = 0; i < _text.size(); ++i) {
    const bool digit = _text[i] >= '0' && _text[i] <= '9';
    if (_shape[i] == '9' ? !digit : _text[i] != _shape[i]) return false;
  }
  return true;
}

std::string LocalTime(time_t _when) {
  struct tm local;
  localtime_r(&_when, &local);
  char text[32] = {0};
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Everything a line holds before its message.
std::string Prefix(const std::string& _time, pid_t _pid, const std::string& _word,
                   const std::string& _function, int _line) {
  return _time + " PID:" + std::to_string(_pid) + " " + _word + "(" + _function + ":" +
         std::to_string(_line) + ") ";
}

// The bytes the log file received after this object was made.
class LogTail {
 public:
  LogTail() : m_start(Size()) {}
  std::string Text() const {
    const std::string all = ReadFile(Ulogger::logname());
    return all.size() > m_start ? all.substr(m_start) : "";
  }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }
  std::vector<std::string> LinesWith(const std::string& _part) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
      if (Contains(line, _part)) found.push_back(line);
    return found;
  }

 private:
  static size_t Size() {
    struct stat st;
    return stat(Ulogger::logname().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  size_t m_start;
};

int CurrentLevel() {
  int level = 0;
  while (level < Ulogger::LOGLEVEL_DEBUG && Ulogger::at(level + 1)) ++level;
  return level;
}

// Sets the level for a scope and puts back the level found.
class LevelGuard {
 public:
  explicit LevelGuard(int _level) : m_saved(CurrentLevel()) { Ulogger::set(_level); }
  ~LevelGuard() { Ulogger::set(m_saved); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  int m_saved;
};

struct ChildResult {
  pid_t pid = -1;
  int status = -1;
  std::string out;
  std::string err;
};

// A forked child running `_body` with its standard output and error going
// to pipes. It ends with status 0 when `_body` returns; an alarm ends one
// that hangs.
class Child {
 public:
  explicit Child(const std::function<void()>& _body) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_out.reset(out[0]);
    m_err.reset(err[0]);
    Fd outwrite(out[1]);
    Fd errwrite(err[1]);
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(outwrite.get(), 1);
      dup2(errwrite.get(), 2);
      alarm(30);
      _body();
      fflush(nullptr);
      _exit(0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }

  // Collects both streams to their end and reaps the child.
  ChildResult Wait() {
    ChildResult result;
    result.pid = m_pid;
    struct pollfd fds[2] = {{m_out.get(), POLLIN, 0}, {m_err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    waitpid(m_pid, &result.status, 0);
    return result;
  }

 private:
  pid_t m_pid = -1;
  Fd m_out;
  Fd m_err;
};

ChildResult RunChild(const std::function<void()>& _body) {
  Child child(_body);
  return child.Wait();
}

bool ExitedCleanly(const ChildResult& _result) {
  return WIFEXITED(_result.status) && WEXITSTATUS(_result.status) == 0;
}

// Logs one probe line at each level from EMERG to DEBUG, each only when
// that level is enabled, as every call site does.
void ProbeEveryLevel(const std::string& _tag) {
  for (int level = Ulogger::LOGLEVEL_EMERG; level <= Ulogger::LOGLEVEL_DEBUG; ++level)
    if (g_logger.at(level)) g_logger.log(level, __LINE__, __func__, "probe %s level %d", _tag.c_str(), level);
}

// The levels whose probe line for `_tag` reached the log.
std::vector<int> ProbedLevels(const LogTail& _tail, const std::string& _tag) {
  std::vector<int> levels;
  const std::string marker = "probe " + _tag + " level ";
  for (const std::string& line : _tail.LinesWith(marker))
    levels.push_back(std::stoi(line.substr(line.find(marker) + marker.size())));
  return levels;
}

std::vector<int> LevelsUpTo(int _level) {
  std::vector<int> levels;
  for (int level = Ulogger::LOGLEVEL_EMERG; level <= _level; ++level) levels.push_back(level);
  return levels;
}

// Gives the calling child a mount table of its own, so the changes it makes
// under /var vanish with it.
void PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    printf("cannot make a private mount table: %s\n", strerror(errno));
    _exit(3);
  }
}

void MountOrExit(const char* _source, const char* _target, const char* _type, unsigned long _flags) {
  if (mount(_source, _target, _type, _flags, nullptr) != 0) {
    printf("mount %s: %s\n", _target, strerror(errno));
    _exit(3);
  }
}

// --- Level selection in a new process ---

// Death tests run in this style execute a fresh copy of the binary, so the
// global logger is constructed again with the environment and the level
// file of the moment: its "Starting logger" line is its first look at the
// level file, and the next look is 10 seconds away.
class FreshLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    m_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unlink(kLevelFile);
    unsetenv("LOGLEVEL");
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, m_style);
    unlink(kLevelFile);
    unsetenv("LOGLEVEL");
  }

 private:
  std::string m_style;
};

struct EnvCase {
  const char* name;
  const char* value;  // nullptr: LOGLEVEL not set
  int level;
  const char* stderrtext;
};

void PrintTo(const EnvCase& _case, std::ostream* _out) { *_out << _case.name; }

class LogLevelFromEnvironment : public FreshLogger, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(LogLevelFromEnvironment, SelectsTheLevelAtStart) {
  const EnvCase& param = GetParam();
  if (param.value != nullptr) setenv("LOGLEVEL", param.value, 1);
  const std::string tag = std::string("env-") + param.name;
  LogTail tail;
  EXPECT_EXIT(
      {
        ProbeEveryLevel(tag);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(std::string(param.stderrtext)));
  unsetenv("LOGLEVEL");
  EXPECT_EQ(LevelsUpTo(param.level), ProbedLevels(tail, tag));
  // The constructor's own line is an INFO line.
  const size_t starting = param.level >= Ulogger::LOGLEVEL_INFO ? 1 : 0;
  EXPECT_EQ(starting, tail.LinesWith(") Starting logger").size());
  for (const std::string& line : tail.LinesWith(") Starting logger")) EXPECT_TRUE(Contains(line, " INFO : (Ulogger:")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogLevelFromEnvironment,
    ::testing::Values(EnvCase{"Unset", nullptr, Ulogger::LOGLEVEL_NOTICE, ""},
                      EnvCase{"Fatal", "FATAL", Ulogger::LOGLEVEL_CRIT, ""},
                      EnvCase{"Error", "ERROR", Ulogger::LOGLEVEL_ERR, ""},
                      EnvCase{"Warning", "WARNING", Ulogger::LOGLEVEL_WARNING, ""},
                      EnvCase{"Notice", "NOTICE", Ulogger::LOGLEVEL_NOTICE, ""},
                      EnvCase{"Info", "INFO", Ulogger::LOGLEVEL_INFO, ""},
                      EnvCase{"Debug", "DEBUG", Ulogger::LOGLEVEL_DEBUG, ""},
                      EnvCase{"Trace", "TRACE", Ulogger::LOGLEVEL_DEBUG, ""},
                      EnvCase{"All", "ALL", Ulogger::LOGLEVEL_DEBUG, ""},
                      EnvCase{"LowerCase", "debug", Ulogger::LOGLEVEL_NOTICE, "L=debug unexpected\n"},
                      EnvCase{"Empty", "", Ulogger::LOGLEVEL_NOTICE, "L= unexpected\n"},
                      EnvCase{"EmergIsNoValue", "EMERG", Ulogger::LOGLEVEL_NOTICE, "L=EMERG unexpected\n"}),
    [](const ::testing::TestParamInfo<EnvCase>& _info) { return std::string(_info.param.name); });

struct LevelFileCase {
  const char* name;
  const char* content;
  int level;
};

void PrintTo(const LevelFileCase& _case, std::ostream* _out) { *_out << _case.name; }

class LevelFileContent : public FreshLogger, public ::testing::WithParamInterface<LevelFileCase> {};

// A level file present at start already decides the logger's own INFO
// line "Starting logger", and every line after it.
TEST_P(LevelFileContent, SetsTheLevelFromTheStart) {
  const LevelFileCase& param = GetParam();
  WriteFile(kLevelFile, param.content);
  const std::string tag = std::string("file-") + param.name;
  LogTail tail;
  EXPECT_EXIT(
      {
        ProbeEveryLevel(tag);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LevelsUpTo(param.level), ProbedLevels(tail, tag));
  EXPECT_EQ(param.level >= Ulogger::LOGLEVEL_INFO ? 1u : 0u, tail.LinesWith(") Starting logger").size());
}

INSTANTIATE_TEST_SUITE_P(
    Contents, LevelFileContent,
    ::testing::Values(LevelFileCase{"Emerg", "L_EMERG\n", Ulogger::LOGLEVEL_EMERG},
                      LevelFileCase{"Alert", "L_ALERT\n", Ulogger::LOGLEVEL_ALERT},
                      LevelFileCase{"Crit", "L_CRIT\n", Ulogger::LOGLEVEL_CRIT},
                      LevelFileCase{"Err", "L_ERR\n", Ulogger::LOGLEVEL_ERR},
                      LevelFileCase{"Warning", "L_WARNING\n", Ulogger::LOGLEVEL_WARNING},
                      LevelFileCase{"Notice", "L_NOTICE\n", Ulogger::LOGLEVEL_NOTICE},
                      LevelFileCase{"Info", "L_INFO\n", Ulogger::LOGLEVEL_INFO},
                      LevelFileCase{"Debug", "L_DEBUG\n", Ulogger::LOGLEVEL_DEBUG},
                      LevelFileCase{"DebugWithoutNewline", "L_DEBUG", Ulogger::LOGLEVEL_DEBUG},
                      LevelFileCase{"DebugSpacesCarriageReturn", "L_DEBUG  \r\n", Ulogger::LOGLEVEL_DEBUG},
                      LevelFileCase{"DebugTab", "L_DEBUG\t\n", Ulogger::LOGLEVEL_DEBUG},
                      LevelFileCase{"OnlyTheFirstLineCounts", "L_ERR\nL_DEBUG\n", Ulogger::LOGLEVEL_ERR},
                      // "L_DEBUG" and 23 blanks fill the 30 characters read.
                      LevelFileCase{"OnlyThirtyCharactersAreRead", "L_DEBUG                       trailing words\n",
                                    Ulogger::LOGLEVEL_DEBUG},
                      LevelFileCase{"LeadingSpace", " L_DEBUG\n", Ulogger::LOGLEVEL_NOTICE},
                      LevelFileCase{"LowerCase", "l_debug\n", Ulogger::LOGLEVEL_NOTICE},
                      LevelFileCase{"LongerWord", "L_DEBUGGING\n", Ulogger::LOGLEVEL_NOTICE},
                      LevelFileCase{"EnvironmentName", "DEBUG\n", Ulogger::LOGLEVEL_NOTICE},
                      LevelFileCase{"Empty", "", Ulogger::LOGLEVEL_NOTICE}),
    [](const ::testing::TestParamInfo<LevelFileCase>& _info) { return std::string(_info.param.name); });

struct PlantedCase {
  const char* name;
  std::function<void()> plant;
};

void PrintTo(const PlantedCase& _case, std::ostream* _out) { *_out << _case.name; }

class PlantedLevelFile : public FreshLogger, public ::testing::WithParamInterface<PlantedCase> {
 protected:
  void TearDown() override {
    unlink("/tmp/loglevel-target");
    FreshLogger::TearDown();
  }
};

void EndHungRun(int) {
  const char message[] = "the fresh copy hung on the planted level file\n";
  if (write(2, message, sizeof(message) - 1) < 0) _exit(2);
  _exit(2);
}

// A FIFO must not hang the logger, and a link must not lead it to a file
// chosen by whoever may write /tmp. The file is planted before the fresh
// copy starts, so its logger meets it at construction. This process logs
// nothing while the file is there. The wait for a death test has no bound
// of its own, so an alarm ends the whole run should the copy hang (with a
// handler: as pid 1 of a sandbox the default action would be ignored).
TEST_P(PlantedLevelFile, IsIgnoredLikeAMissingFile) {
  const std::string tag = std::string("planted-") + GetParam().name;
  GetParam().plant();
  LogTail tail;
  signal(SIGALRM, EndHungRun);
  alarm(30);
  EXPECT_EXIT(
      {
        ProbeEveryLevel(tag);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  unlink(kLevelFile);
  EXPECT_EQ(LevelsUpTo(Ulogger::LOGLEVEL_NOTICE), ProbedLevels(tail, tag));
}

// The copy runs the test body again before its statement: planting twice
// must work.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedLevelFile,
    ::testing::Values(PlantedCase{"Fifo",
                                  [] {
                                    unlink(kLevelFile);
                                    ASSERT_EQ(0, mkfifo(kLevelFile, 0666));
                                  }},
                      PlantedCase{"SymbolicLink",
                                  [] {
                                    unlink(kLevelFile);
                                    WriteFile("/tmp/loglevel-target", "L_DEBUG\n");
                                    ASSERT_EQ(0, symlink("/tmp/loglevel-target", kLevelFile));
                                  }}),
    [](const ::testing::TestParamInfo<PlantedCase>& _info) { return std::string(_info.param.name); });

// The one test that waits: after the look at construction, the level file
// is looked at again only when 10 seconds have passed and a message has
// passed the level test; a message below the level never triggers the look.
TEST_F(FreshLogger, LevelFileTakesEffectAfterTenSecondsAndAPassingMessage) {
  LogTail tail;
  EXPECT_EXIT(
      {
        ULOG(LOGLEVEL_NOTICE, "timing start");
        const time_t looked = time(nullptr);
        WriteFile(kLevelFile, "L_DEBUG\n");
        ULOG(LOGLEVEL_NOTICE, "timing notice too early");
        ULOG(LOGLEVEL_DEBUG, "timing debug too early");
        while (time(nullptr) < looked + 10) usleep(100000);
        ULOG(LOGLEVEL_DEBUG, "timing debug before a passing message");
        ULOG(LOGLEVEL_NOTICE, "timing notice that looks");
        ULOG(LOGLEVEL_DEBUG, "timing debug after the look");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = tail.Text();
  EXPECT_TRUE(Contains(text, ") timing start\n"));
  EXPECT_TRUE(Contains(text, ") timing notice too early\n"));
  EXPECT_FALSE(Contains(text, "timing debug too early"));
  EXPECT_FALSE(Contains(text, "timing debug before a passing message"));
  EXPECT_TRUE(Contains(text, ") timing notice that looks\n"));
  EXPECT_TRUE(Contains(text, " DEBUG: (") && Contains(text, ") timing debug after the look\n")) << text;
}

// --- Lines in the running process ---

// Runs at LOGLEVEL_NOTICE without a level file; puts the level found back.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = CurrentLevel();
    Ulogger::set(Ulogger::LOGLEVEL_NOTICE);
    unlink(kLevelFile);
  }
  void TearDown() override {
    unlink(kLevelFile);
    Ulogger::set(m_saved);
  }

 private:
  int m_saved = Ulogger::LOGLEVEL_NOTICE;
};

TEST_F(LoggerTest, LineCarriesTimePidLevelWordOriginAndMessage) {
  LevelGuard level(Ulogger::LOGLEVEL_DEBUG);
  const struct {
    int level;
    const char* word;
  } written[] = {{1, "EMERG: "}, {2, "ALERT: "}, {3, "CRIT : "}, {4, "ERROR: "}, {5, "WARN : "},
                 {6, "NOTIC: "}, {7, "INFO : "}, {8, "DEBUG: "}, {0, ""},        {-3, ""}};
  const std::string before = LocalTime(time(nullptr));
  LogTail tail;
  for (const auto& entry : written) g_logger.log(entry.level, 4321, "LayoutProbe", "layout level %d", entry.level);
  g_logger.log(9, 4321, "LayoutProbe", "layout level %d", 9);
  g_logger.log(100, 4321, "LayoutProbe", "layout level %d", 100);
  const std::string after = LocalTime(time(nullptr));

  const std::string text = tail.Text();
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(sizeof(written) / sizeof(written[0]), lines.size()) << text;
  EXPECT_EQ('\n', text.back());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string time = lines[i].substr(0, 19);
    EXPECT_TRUE(HasShape(time, "9999-99-99 99:99:99")) << lines[i];
    EXPECT_LE(before, time);
    EXPECT_GE(after, time);
    EXPECT_EQ(Prefix(time, getpid(), written[i].word, "LayoutProbe", 4321) + "layout level " +
                  std::to_string(written[i].level),
              lines[i]);
  }
}

TEST_F(LoggerTest, OriginAndMessageAreWrittenAsGiven) {
  LogTail tail;
  // The origin is no format, and a newline in the message is not escaped.
  g_logger.log(Ulogger::LOGLEVEL_NOTICE, 7, "fn%s%d%n", "two\nlines %d%%", 5);
  const std::string text = tail.Text();
  ASSERT_GE(text.size(), 19u);
  EXPECT_EQ(Prefix(text.substr(0, 19), getpid(), "NOTIC: ", "fn%s%d%n", 7) + "two\nlines 5%\n", text);
}

TEST_F(LoggerTest, MessagesBelowTheLevelAreNotWritten) {
  LogTail tail;
  g_logger.log(Ulogger::LOGLEVEL_INFO, 1, "QuietProbe", "not written");
  g_logger.log(Ulogger::LOGLEVEL_DEBUG, 1, "QuietProbe", "not written");
  g_logger.log(Ulogger::LOGLEVEL_NOTICE, 1, "QuietProbe", "written");
  const std::vector<std::string> lines = tail.LinesWith("QuietProbe");
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(Contains(lines[0], "NOTIC: (QuietProbe:1) written"));
}

TEST_F(LoggerTest, ConstructionAndDestructionWriteTheirInfoLines) {
  LevelGuard level(Ulogger::LOGLEVEL_INFO);
  LogTail tail;
  const ChildResult result = RunChild([] { Ulogger fresh(kAppName); });
  ASSERT_TRUE(ExitedCleanly(result));
  const std::vector<std::string> lines = tail.Lines();
  ASSERT_EQ(2u, lines.size()) << tail.Text();
  EXPECT_TRUE(Contains(lines[0], " PID:" + std::to_string(result.pid) + " INFO : (Ulogger:")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[0], ") Starting logger")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], " PID:" + std::to_string(result.pid) + " INFO : (~Ulogger:")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[1], ") Stopping logger")) << lines[1];
}

// A line longer than 4094 bytes, newline included, is cut to 4094 bytes and
// loses its newline; the next line then continues the same text line.
TEST_F(LoggerTest, LongLinesAreCutAt4094Bytes) {
  const struct {
    size_t linelength;  // the whole line, prefix and newline included
    size_t written;
  } cases[] = {{4093, 4093}, {4094, 4094}, {4095, 4094}, {4096, 4094}, {9000, 4094}};
  const std::string word = "NOTIC: ";
  const std::string prefixshape = Prefix(std::string(19, ' '), getpid(), word, "CutProbe", 55);
  for (const auto& entry : cases) {
    SCOPED_TRACE("line of " + std::to_string(entry.linelength) + " bytes");
    std::string message;
    while (message.size() < entry.linelength - prefixshape.size() - 1) message += "0123456789";
    message.resize(entry.linelength - prefixshape.size() - 1);
    LogTail tail;
    g_logger.log(Ulogger::LOGLEVEL_NOTICE, 55, "CutProbe", "%s", message.c_str());
    g_logger.log(Ulogger::LOGLEVEL_NOTICE, 56, "CutProbe", "next line");
    const std::string text = tail.Text();
    ASSERT_GT(text.size(), entry.written);
    const std::string cut = text.substr(0, entry.written);
    const std::string line = Prefix(cut.substr(0, 19), getpid(), word, "CutProbe", 55) + message + "\n";
    EXPECT_EQ(line.substr(0, entry.written), cut);
    // What follows the first line is the whole second line.
    const std::string rest = text.substr(entry.written);
    EXPECT_EQ(Prefix(rest.substr(0, 19), getpid(), word, "CutProbe", 56) + "next line\n", rest);
  }
}

TEST_F(LoggerTest, BannerFramesTheTextWithBarsFourLonger) {
  const struct {
    std::string text;
    std::vector<std::string> messages;
  } cases[] = {
      {"", {}},
      {"x", {"=====", "= x =", "====="}},
      {"STAGE: Installing agent.",
       {std::string(28, '='), "= STAGE: Installing agent. =", std::string(28, '=')}},
      {"100% %s %d %n done", {std::string(22, '='), "= 100% %s %d %n done =", std::string(22, '=')}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE("banner text \"" + entry.text + "\"");
    LogTail tail;
    g_logger.banner(Ulogger::LOGLEVEL_NOTICE, entry.text);
    std::vector<std::string> messages;
    for (const std::string& line : tail.Lines()) {
      EXPECT_TRUE(Contains(line, " NOTIC: (banner:")) << line;
      messages.push_back(line.substr(line.find(") ") + 2));
    }
    EXPECT_EQ(entry.messages, messages);
  }
}

TEST_F(LoggerTest, BannerBelowTheLevelWritesNothing) {
  LogTail tail;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Not shown.");
  EXPECT_EQ("", tail.Text());
}

// The log is held by another open file (here the test's own) while a child
// logs: released within the 3 seconds of retries the line lands in the
// file, held longer it goes to standard error.
TEST_F(LoggerTest, BusyLogLockDelaysTheLineOrSendsItToStandardError) {
  const struct {
    const char* name;
    bool releasedearly;
  } cases[] = {{"released after one second", true}, {"held past the retries", false}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string marker = std::string("busy-lock ") + entry.name;
    Fd holder(open(Ulogger::logname().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(0, flock(holder.get(), LOCK_EX | LOCK_NB));
    LogTail tail;
    Child writer([&] { g_logger.log(Ulogger::LOGLEVEL_NOTICE, 9, "BusyProbe", "%s", marker.c_str()); });
    if (entry.releasedearly) {
      sleep(1);
      flock(holder.get(), LOCK_UN);
    }
    const ChildResult result = writer.Wait();
    holder.reset();
    EXPECT_TRUE(ExitedCleanly(result));
    const std::string suffix = " NOTIC: (BusyProbe:9) " + marker + "\n";
    if (entry.releasedearly) {
      EXPECT_EQ("", result.err);
      EXPECT_EQ(1u, tail.LinesWith(marker).size());
    } else {
      ASSERT_GE(result.err.size(), 19u);
      EXPECT_EQ(Prefix(result.err.substr(0, 19), result.pid, "NOTIC: ", "BusyProbe", 9) + marker + "\n", result.err);
      EXPECT_TRUE(tail.LinesWith(marker).empty());
    }
  }
}

// A log that cannot be opened at all sends the line to standard error at
// once: no 3 seconds of retries (the bound only tells the two apart).
TEST_F(LoggerTest, UnopenableLogGoesToStandardErrorWithoutWaiting) {
  const struct {
    const char* name;
    std::function<void()> breaklog;
  } cases[] = {
      {"read-only folder",
       [] {
         MountOrExit("/var/log", "/var/log", nullptr, MS_BIND);
         MountOrExit(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
       }},
      {"missing folder", [] { MountOrExit("sandbox-empty-var", "/var", "tmpfs", 0); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const ChildResult result = RunChild([&] {
      PrivateMounts();
      entry.breaklog();
      const auto start = std::chrono::steady_clock::now();
      g_logger.log(Ulogger::LOGLEVEL_NOTICE, 11, "UnopenableProbe", "no log file");
      const auto spent = std::chrono::steady_clock::now() - start;
      printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
    });
    ASSERT_TRUE(ExitedCleanly(result)) << result.out;
    ASSERT_GE(result.err.size(), 19u);
    EXPECT_EQ(Prefix(result.err.substr(0, 19), result.pid, "NOTIC: ", "UnopenableProbe", 11) + "no log file\n",
              result.err);
    EXPECT_LT(std::stoll(result.out), 2000) << "milliseconds spent on one line";
  }
}

TEST_F(LoggerTest, NewLogFileIsWritableByItsOwnerOnlyWhateverTheUmask) {
  const ChildResult result = RunChild([] {
    PrivateMounts();
    MountOrExit("sandbox-empty-log", "/var/log", "tmpfs", 0);
    umask(0);
    g_logger.log(Ulogger::LOGLEVEL_NOTICE, 12, "ModeProbe", "first line");
    struct stat st;
    if (stat(Ulogger::logname().c_str(), &st) != 0) _exit(4);
    printf("%o\n%s", static_cast<unsigned>(st.st_mode & 07777), ReadFile(Ulogger::logname()).c_str());
  });
  ASSERT_TRUE(ExitedCleanly(result)) << result.out;
  EXPECT_EQ("", result.err);
  const size_t end = result.out.find('\n');
  ASSERT_NE(std::string::npos, end);
  const unsigned mode = static_cast<unsigned>(std::stoul(result.out.substr(0, end), nullptr, 8));
  EXPECT_EQ(0200u, mode & 0222u) << std::oct << mode;
  EXPECT_TRUE(Contains(result.out.substr(end + 1), "NOTIC: (ModeProbe:12) first line\n")) << result.out;
}

// --- Redaction ---

struct RedactCase {
  const char* name;
  std::vector<std::string> values;  // registered in this order
  std::string function;
  std::string message;
  std::string expectedfunction;
  std::string expectedmessage;
};

void PrintTo(const RedactCase& _case, std::ostream* _out) { *_out << _case.name; }

class Redaction : public LoggerTest, public ::testing::WithParamInterface<RedactCase> {};

// Each case registers its values in a child with a logger of its own: the
// constructor empties the table, and registrations never leak into other
// tests.
TEST_P(Redaction, HidesRegisteredValuesInTheWholeLine) {
  const RedactCase& param = GetParam();
  LogTail tail;
  const ChildResult result = RunChild([&] {
    Ulogger fresh(kAppName);
    for (const std::string& value : param.values) g_logger.block(value.c_str());
    g_logger.log(Ulogger::LOGLEVEL_NOTICE, 3, param.function.c_str(), "%s", param.message.c_str());
  });
  ASSERT_TRUE(ExitedCleanly(result));
  const std::string text = tail.Text();
  ASSERT_GE(text.size(), 19u);
  EXPECT_EQ(Prefix(text.substr(0, 19), result.pid, "NOTIC: ", param.expectedfunction, 3) + param.expectedmessage + "\n",
            text);
}

const std::vector<std::string> kEightValues = {"Sx1q", "Sx2q", "Sx3q", "Sx4q", "Sx5q", "Sx6q", "Sx7q", "Sx8q"};

std::vector<std::string> EightValuesAnd(const std::vector<std::string>& _before, const std::vector<std::string>& _after) {
  std::vector<std::string> values = _before;
  values.insert(values.end(), kEightValues.begin(), kEightValues.end());
  values.insert(values.end(), _after.begin(), _after.end());
  return values;
}

const std::string kEightInText = "Sx1q Sx2q Sx3q Sx4q Sx5q Sx6q Sx7q Sx8q";
const std::string kEightHidden =
    "[HIDDEN] [HIDDEN] [HIDDEN] [HIDDEN] [HIDDEN] [HIDDEN] [HIDDEN] [HIDDEN]";

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactCase{"NothingRegistered", {}, "RedactProbe", "plain KEYQ", "RedactProbe", "plain KEYQ"},
        RedactCase{"AdjacentRepeats", {"KEYQ"}, "RedactProbe", "key=KEYQKEYQ;", "RedactProbe",
                   "key=[HIDDEN][HIDDEN];"},
        RedactCase{"NoMatchInsideAnInsertedMarker", {"]]"}, "RedactProbe", "a]]]]b", "RedactProbe",
                   "a[HIDDEN][HIDDEN]b"},
        RedactCase{"LaterValuesSeeTheEarlierReplacements", {"KEY7", "Y7X"}, "RedactProbe", "KEY7X Y7X",
                   "RedactProbe", "[HIDDEN]X [HIDDEN]"},
        // Values inside the marker would rewrite the marker, "[" and "D" the
        // prefix as well; they take no slot, so eight real values still fit.
        RedactCase{"ValuesInsideTheMarkerTakeNoSlot", EightValuesAnd({"", "HIDDEN", "[", "D", "[HIDDEN]", "N]"}, {}),
                   "RedactProbe", "HIDDEN [ D ] " + kEightInText, "RedactProbe", "HIDDEN [ D ] " + kEightHidden},
        RedactCase{"NinthValueIsIgnored", EightValuesAnd({}, {"Sx9q"}), "RedactProbe", kEightInText + " Sx9q",
                   "RedactProbe", kEightHidden + " Sx9q"},
        RedactCase{"DuplicatesTakeSlots", {"dupV", "dupV", "dupV", "dupV", "dupV", "dupV", "dupV", "dupV", "Sx9q"},
                   "RedactProbe", "dupV Sx9q", "RedactProbe", "[HIDDEN] Sx9q"},
        RedactCase{"FunctionNameInThePrefix", {"SecretFn"}, "SecretFn", "called SecretFn", "[HIDDEN]",
                   "called [HIDDEN]"}),
    [](const ::testing::TestParamInfo<RedactCase>& _info) { return std::string(_info.param.name); });

// The whole line is redacted before it is cut to 4094 bytes. A short value
// grows the line (3 bytes replaced by 8 make a line of 4093 bytes 4098), a
// long one shrinks it, and a value that crosses the limit is hidden before
// the cut, so no byte of it is written.
TEST_F(LoggerTest, RedactionComesBeforeTheCut) {
  const struct {
    const char* name;
    std::string value;
    size_t valueat;     // where the value starts in the line
    size_t linelength;  // the line before redaction, newline included
  } cases[] = {
      {"short value grows the line", "Q7z", 100, 4093},
      {"value crosses the limit", "ABCDEFGH12", 4090, 4200},
      {"value starts at the limit", "ABCDEFGH12", 4094, 4200},
      {"long value shrinks a long line", std::string(40, 'T'), 100, 5000},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The line of process `_pid`, whose prefix shows `_time`.
    auto line = [&](const std::string& _time, pid_t _pid, const std::string& _value) {
      const std::string prefix = Prefix(_time, _pid, "NOTIC: ", "CutRedactProbe", 5);
      const size_t after = entry.linelength - 1 - entry.valueat - entry.value.size();
      return prefix + std::string(entry.valueat - prefix.size(), 'a') + _value + std::string(after, 'b') + "\n";
    };
    LogTail tail;
    const ChildResult result = RunChild([&] {
      Ulogger fresh(kAppName);
      g_logger.block(entry.value.c_str());
      const std::string whole = line(std::string(19, ' '), getpid(), entry.value);
      const std::string message = whole.substr(whole.find(") ") + 2);
      g_logger.log(Ulogger::LOGLEVEL_NOTICE, 5, "CutRedactProbe", "%s", message.substr(0, message.size() - 1).c_str());
    });
    ASSERT_TRUE(ExitedCleanly(result));
    const std::string text = tail.Text();
    ASSERT_EQ(4094u, text.size());
    EXPECT_EQ(line(text.substr(0, 19), result.pid, "[HIDDEN]").substr(0, 4094), text);
  }
}

// --- Scope tracing ---

int g_tracedline = 0;

void TracedReturn() {
  g_tracedline = __LINE__ + 1;
  TRACE_SCOPE();
}

void TracedThrow() {
  g_tracedline = __LINE__ + 1;
  TRACE_SCOPE();
  throw std::runtime_error("left by an exception");
}

struct TraceCase {
  const char* name;
  void (*function)();
};

void PrintTo(const TraceCase& _case, std::ostream* _out) { *_out << _case.name; }

class ScopeTracing : public LoggerTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ScopeTracing, WritesOneEnteringAndOneExitingLineWithTheSameTag) {
  LevelGuard level(Ulogger::LOGLEVEL_DEBUG);
  const std::string name = GetParam().name;
  LogTail tail;
  try {
    GetParam().function();
  } catch (const std::runtime_error&) {
  }
  const std::vector<std::string> lines = tail.LinesWith(" " + name + ".");
  ASSERT_EQ(2u, lines.size()) << tail.Text();
  // Both lines carry the line of the trace's creation, not of the way out.
  const std::string origin = " DEBUG: (" + name + ":" + std::to_string(g_tracedline) + ") tag=";
  ASSERT_TRUE(Contains(lines[0], origin)) << lines[0];
  const size_t tagat = lines[0].find(origin) + origin.size();
  const std::string tag = lines[0].substr(tagat, lines[0].find(' ', tagat) - tagat);
  // "%#x": "0" alone, or "0x" and lower-case digits without leading zeros.
  const bool hex = tag.size() > 2 && tag.compare(0, 2, "0x") == 0 && tag[2] != '0' &&
                   tag.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
  EXPECT_TRUE(tag == "0" || hex) << tag;
  EXPECT_TRUE(EndsWith(lines[0], origin + tag + " Entering " + name + ".")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], origin + tag + " Exiting " + name + ".")) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(WaysOut, ScopeTracing,
                         ::testing::Values(TraceCase{"TracedReturn", TracedReturn},
                                           TraceCase{"TracedThrow", TracedThrow}),
                         [](const ::testing::TestParamInfo<TraceCase>& _info) { return std::string(_info.param.name); });

TEST_F(LoggerTest, ScopeTracingWritesNothingAtInfo) {
  LevelGuard level(Ulogger::LOGLEVEL_INFO);
  LogTail tail;
  TracedReturn();
  try {
    TracedThrow();
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ("", tail.Text());
}

// The tag is the next value of rand(), printed with "%#x". With the C
// library's generator, seed 1 draws 1804289383 first, and seed 546552 draws
// 0 after 835 other values: zero prints without "0x".
TEST_F(LoggerTest, ScopeTagIsTheNextRandomValueInHexadecimal) {
  LevelGuard level(Ulogger::LOGLEVEL_DEBUG);
  const struct {
    unsigned seed;
    int skipped;
    const char* tag;
  } cases[] = {{1, 0, "0x6b8b4567"}, {546552, 835, "0"}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.tag);
    LogTail tail;
    srandom(entry.seed);
    for (int i = 0; i < entry.skipped; ++i) rand();
    { ScopeLogger scope(__FILE__, "TagProbe", 42); }
    const std::vector<std::string> lines = tail.LinesWith("(TagProbe:42)");
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(EndsWith(lines[0], std::string(" DEBUG: (TagProbe:42) tag=") + entry.tag + " Entering TagProbe."))
        << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], std::string(" DEBUG: (TagProbe:42) tag=") + entry.tag + " Exiting TagProbe."))
        << lines[1];
  }
}

}  // namespace
