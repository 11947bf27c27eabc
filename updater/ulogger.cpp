// ulogger.cpp: levelled log lines under a cross-process file lock, the level
// file, banners, credential redaction and entry/exit tracing.
#include "ulogger.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Read by readlevelfile; updatelevel turns its first line into a level.
const char kLevelFile[] = "/tmp/loglevel";
// Size of m_buf and the smallest size of the line vector that log builds.
const size_t kLineBuffer = 4096;
// Bytes of a built line that log copies into m_buf; a longer line is cut there.
const size_t kLineLimit = 4094;

struct LevelName {
  int level;
  const char* word;     // the seven characters written in a line
  const char* keyword;  // in the level file
};

// Scanned by levelword for the word in each line and by updatelevel for the keyword, matched
// exactly after trailing white space is trimmed.
const LevelName kLevels[] = {
    {Ulogger::LOGLEVEL_EMERG, "EMERG: ", "L_EMERG"},
    {Ulogger::LOGLEVEL_ALERT, "ALERT: ", "L_ALERT"},
    {Ulogger::LOGLEVEL_CRIT, "CRIT : ", "L_CRIT"},
    {Ulogger::LOGLEVEL_ERR, "ERROR: ", "L_ERR"},
    {Ulogger::LOGLEVEL_WARNING, "WARN : ", "L_WARNING"},
    {Ulogger::LOGLEVEL_NOTICE, "NOTIC: ", "L_NOTICE"},
    {Ulogger::LOGLEVEL_INFO, "INFO : ", "L_INFO"},
    {Ulogger::LOGLEVEL_DEBUG, "DEBUG: ", "L_DEBUG"},
};

struct EnvLevel {
  const char* value;
  int level;
};

// Values of LOGLEVEL, compared exactly and case-sensitively: FATAL gives CRIT, TRACE and ALL give
// DEBUG, and no value selects EMERG or ALERT.
const EnvLevel kEnvLevels[] = {
    {"FATAL", Ulogger::LOGLEVEL_CRIT},    {"ERROR", Ulogger::LOGLEVEL_ERR},
    {"WARNING", Ulogger::LOGLEVEL_WARNING}, {"NOTICE", Ulogger::LOGLEVEL_NOTICE},
    {"INFO", Ulogger::LOGLEVEL_INFO},     {"DEBUG", Ulogger::LOGLEVEL_DEBUG},
    {"TRACE", Ulogger::LOGLEVEL_DEBUG},   {"ALL", Ulogger::LOGLEVEL_DEBUG},
};

const char* levelword(int _level) {
  for (const LevelName& name : kLevels)
    if (name.level == _level) return name.word;
  // An unknown level leaves the level word out of the prefix.
  return "";
}

// Reads the first line of the level file, at most 30 characters. Only a
// regular file is read, opened without blocking and without following a
// link: a FIFO or device planted in /tmp must never hang the daemon.
std::string readlevelfile() {
  int fd = open(kLevelFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st;
  // Only after fstat confirms a regular file is anything read; otherwise the result is "".
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[32] = {0};
    ssize_t got = read(fd, buf, 30);
    if (got > 0) text.assign(buf, static_cast<size_t>(got));
  }
  close(fd);
  // No newline keeps all of the at most 30 bytes read.
  return text.substr(0, text.find('\n'));
}

}  // namespace

// Allocated by the first constructor only; while it is null, log writes nothing.
char* Ulogger::m_buf = nullptr;
int Ulogger::m_level = Ulogger::LOGLEVEL_NOTICE;
// Zero makes the first updatelevel read the file at once, since now minus 0 is far over 10.
time_t Ulogger::m_lastlook = 0;
char Ulogger::m_appname[2048] = {0};
char Ulogger::m_hidden[9] = "[HIDDEN]";
// Filled in order by block; redact stops at the first empty slot.
char* Ulogger::m_forbidden[8] = {nullptr};

Ulogger::Ulogger(const char* _appname) {
  if (m_buf == nullptr) m_buf = static_cast<char*>(calloc(kLineBuffer, 1));
  // Each construction starts with no registered values.
  for (char*& slot : m_forbidden) slot = nullptr;
  strncpy(m_appname, _appname, sizeof(m_appname) - 1);
  m_appname[sizeof(m_appname) - 1] = '\0';
  const char* env = getenv("LOGLEVEL");
  if (env != nullptr) {
    bool known = false;
    for (const EnvLevel& entry : kEnvLevels) {
      if (strcmp(env, entry.value) == 0) {
        m_level = entry.level;
        known = true;
      }
    }
    // An unknown value keeps the default NOTICE.
    if (!known) fprintf(stderr, "L=%s unexpected\n", env);
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  srandom(static_cast<unsigned>(now.tv_sec));
  // Unguarded, so that a level file present at start decides this line.
  log(LOGLEVEL_INFO, __LINE__, __func__, "Starting logger");
}

Ulogger::~Ulogger() { ULOG(LOGLEVEL_INFO, "Stopping logger"); }

// Larger numbers are more verbose: at NOTICE (6), WARNING (5) is written and INFO (7) is not.
bool Ulogger::at(int _level) { return m_level >= _level; }

void Ulogger::set(int _level) { m_level = _level; }

std::string Ulogger::logname() { return std::string("/var/log/") + m_appname + ".log"; }

std::string Ulogger::timestamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32] = {0};
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

unsigned long long Ulogger::getmicroseconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) throw std::runtime_error("problem with realtime clock");
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

void Ulogger::updatelevel() {
  time_t now = time(nullptr);
  // A clock set back waits until it has passed the last look by 10 seconds.
  if (now - m_lastlook < 10) return;
  m_lastlook = now;
  std::string text = readlevelfile();
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // No match, or no file, leaves the level as it was.
  for (const LevelName& name : kLevels)
    if (text == name.keyword) m_level = name.level;
}

bool Ulogger::lockopen(std::string _logname, FILE*& _fp) {
  const unsigned long long deadline = getmicroseconds() + 3000000ULL;
  _fp = nullptr;
  // Each attempt reopens the file and sleeps 100 ms when the lock is busy, so about 30 attempts
  // fit in the 3 seconds.
  while (getmicroseconds() < deadline) {
    // Owner-only write, whatever the umask (the daemon runs with umask 0).
    int fd = open(_logname.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      _fp = fdopen(fd, "a");
      if (_fp != nullptr) return true;
      close(fd);
      return false;
    }
    close(fd);
    usleep(100000);
  }
  return false;
}

void Ulogger::log(int _level, int _line, const char* _function, const char* _formatter, ...) {
  if (m_buf == nullptr) return;
  // Runs before the level test, but ULOG tests at() first, so a more verbose level file takes
  // effect only once some call passes the current level.
  updatelevel();
  if (!at(_level)) return;
  const std::string prefix = timestamp() + " PID:" + std::to_string(getpid()) + " " + levelword(_level) + "(" +
                             _function + ":" + std::to_string(_line) + ") ";
  va_list args;
  va_start(args, _formatter);
  va_list again;
  va_copy(again, args);
  // Measures the message; args is used up, hence the copy for the second pass.
  const int needed = vsnprintf(nullptr, 0, _formatter, args);
  va_end(args);
  // The whole line is redacted before the cut: a value that crosses the
  // limit must not leave its first bytes in the log.
  const size_t end = prefix.size() + static_cast<size_t>(std::max(needed, 0));
  // At least end + 2 zeroed bytes, so the newline at end and a terminator fit: prefix 60 and
  // message 100 give end 160 in a 4096-byte vector.
  std::vector<char> line(std::max(end + 2, kLineBuffer), '\0');
  memcpy(line.data(), prefix.data(), prefix.size());
  // A negative size from a bad format leaves the message empty.
  if (needed > 0) vsnprintf(line.data() + prefix.size(), static_cast<size_t>(needed) + 1, _formatter, again);
  va_end(again);
  // Replaces the terminator the second vsnprintf wrote.
  line[end] = '\n';
  redact(line.data(), line.size());
  strncpy(m_buf, line.data(), kLineLimit);
  m_buf[kLineLimit] = '\0';
  const size_t length = strlen(m_buf);
  FILE* fp = nullptr;
  if (lockopen(logname(), fp)) {
    fwrite(m_buf, 1, length, fp);
    fclose(fp);
  } else {
    fwrite(m_buf, 1, length, stderr);
    fflush(stderr);
  }
}

void Ulogger::banner(int _level, std::string _text) {
  if (_text.empty()) return;
  // "abc" gives "= abc =" and a bar of seven "=".
  const std::string decorated = "= " + _text + " =";
  const std::string bar(decorated.size(), '=');
  const char* function = "banner";
  // Lines carry "banner" as their function, not the caller's name.
  if (at(_level)) log(_level, __LINE__, function, "%s", bar.c_str());
  if (at(_level)) log(_level, __LINE__, function, "%s", decorated.c_str());
  if (at(_level)) log(_level, __LINE__, function, "%s", bar.c_str());
}

void Ulogger::block(const char* _pattern) {
  // Skips any pattern found inside "[HIDDEN]", the empty pattern included, so a marker already
  // written is never matched.
  if (strstr(m_hidden, _pattern) != nullptr) return;
  for (char*& slot : m_forbidden) {
    // With all 8 slots taken the pattern is dropped without notice.
    if (slot == nullptr) {
      slot = strdup(_pattern);
      return;
    }
  }
}

void Ulogger::redact(char* _buf, size_t _max) {
  // Works only up to the first zero byte of `_buf`.
  std::string text(_buf);
  for (const char* value : m_forbidden) {
    if (value == nullptr) break;
    const size_t length = strlen(value);
    size_t at = text.find(value);
    while (at != std::string::npos) {
      text.replace(at, length, m_hidden);
      // The search resumes after the inserted marker, so the same value is not found inside its
      // own replacement.
      at = text.find(value, at + strlen(m_hidden));
    }
  }
  strncpy(_buf, text.c_str(), _max);
}

ScopeLogger::ScopeLogger(std::string _file, std::string _function, int _line)
    : m_file(_file), m_function(_function), m_line(_line), m_id(rand()) {
  if (g_logger.at(Ulogger::LOGLEVEL_DEBUG))
    g_logger.log(Ulogger::LOGLEVEL_DEBUG, m_line, m_function.c_str(), "tag=%#x Entering %s.", m_id,
                 m_function.c_str());
}

// Repeats the constructor's tag so its entry and exit lines can be matched.
ScopeLogger::~ScopeLogger() {
  if (g_logger.at(Ulogger::LOGLEVEL_DEBUG))
    g_logger.log(Ulogger::LOGLEVEL_DEBUG, m_line, m_function.c_str(), "tag=%#x Exiting %s.", m_id,
                 m_function.c_str());
}
