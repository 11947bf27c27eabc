// signals.cpp: the daemon's signal handling and the orderly end.
//
// The handlers only record what arrived; the main path logs, runs TearDown
// and exits at its next check (within the 2-second step of a wait, at the
// next step boundary of a cycle), because logging, allocating or running
// exit handlers from inside a handler can deadlock or corrupt state. The
// fault signals cannot return to the faulting code: their handler writes its
// line with async-signal-safe calls only and ends the process with _exit(0).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater.h"

struct sigaction act1;
struct sigaction act2;

namespace {

// What the fault handler needs, rendered while it is still safe to do so.
char g_faultlogname[4096];
long g_faultutcoffset = 0;

bool IsFaultSignal(int _signal) {
  return _signal == SIGSEGV || _signal == SIGFPE || _signal == SIGILL || _signal == SIGABRT;
}

// Appends `_value` in decimal, zero-padded to `_width` digits.
char* PutNumber(char* _out, long _value, int _width) {
  char digits[24];
  int count = 0;
  bool negative = _value < 0;
  unsigned long rest = negative ? 0UL - static_cast<unsigned long>(_value) : static_cast<unsigned long>(_value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (count < _width) digits[count++] = '0';
  if (negative) *_out++ = '-';
  while (count > 0) *_out++ = digits[--count];
  return _out;
}

char* PutText(char* _out, const char* _text) {
  while (*_text != '\0') *_out++ = *_text++;
  return _out;
}

// "YYYY-MM-DD HH:MM:SS" of local time without localtime(), which may lock.
char* PutLocalTime(char* _out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + g_faultutcoffset;
  long long days = seconds / 86400;
  long secondofday = static_cast<long>(seconds % 86400);
  if (secondofday < 0) {
    secondofday += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long dayofera = days - era * 146097;
  long long yearofera = (dayofera - dayofera / 1460 + dayofera / 36524 - dayofera / 146096) / 365;
  long long dayofyear = dayofera - (365 * yearofera + yearofera / 4 - yearofera / 100);
  long long monthindex = (5 * dayofyear + 2) / 153;
  long day = static_cast<long>(dayofyear - (153 * monthindex + 2) / 5 + 1);
  long month = static_cast<long>(monthindex < 10 ? monthindex + 3 : monthindex - 9);
  long year = static_cast<long>(yearofera + era * 400 + (month <= 2 ? 1 : 0));
  _out = PutNumber(_out, year, 4);
  *_out++ = '-';
  _out = PutNumber(_out, month, 2);
  *_out++ = '-';
  _out = PutNumber(_out, day, 2);
  *_out++ = ' ';
  _out = PutNumber(_out, secondofday / 3600, 2);
  *_out++ = ':';
  _out = PutNumber(_out, secondofday / 60 % 60, 2);
  *_out++ = ':';
  return PutNumber(_out, secondofday % 60, 2);
}

// Appends the shutdown line to the log under its lock, or to standard error
// when the lock cannot be had within about 3 seconds (the interrupted main
// path may hold it in this very process).
void WriteFaultLine(int _signal, int _line) {
  char line[256];
  char* out = PutLocalTime(line);
  out = PutText(out, " PID:");
  out = PutNumber(out, getpid(), 1);
  out = PutText(out, " WARN : (CatchShutdown:");
  out = PutNumber(out, _line, 1);
  out = PutText(out, ") Signal ");
  out = PutNumber(out, _signal, 1);
  out = PutText(out, " received. Shutting down.\n");
  const size_t length = static_cast<size_t>(out - line);
  int fd = open(g_faultlogname, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  for (int attempt = 0; fd >= 0 && attempt < 30; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ssize_t written = write(fd, line, length);
      close(fd);
      if (written == static_cast<ssize_t>(length)) return;
      break;
    }
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, nullptr);
  }
  if (fd >= 0) close(fd);
  ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

void CatchShutdown(int _signal) {
  if (IsFaultSignal(_signal)) {
    if (g_logger.at(Ulogger::LOGLEVEL_WARNING)) WriteFaultLine(_signal, __LINE__);
    _exit(0);
  }
  g_shutdownsignal = _signal;
}

void CatchForceCheck(int _signal) {
  g_forcecheck = 1;
  g_forcesignal = _signal;
}

}  // namespace

void CreateSignalHandlers() {
  TRACE_SCOPE();
  const std::string logname = g_logger.logname();
  strncpy(g_faultlogname, logname.c_str(), sizeof(g_faultlogname) - 1);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  g_faultutcoffset = local.tm_gmtoff;
  memset(&act1, 0, sizeof(act1));
  act1.sa_handler = CatchShutdown;
  sigemptyset(&act1.sa_mask);
  act1.sa_flags = 0;
  memset(&act2, 0, sizeof(act2));
  act2.sa_handler = CatchForceCheck;
  sigemptyset(&act2.sa_mask);
  act2.sa_flags = 0;
}

void ArmSignals() {
  TRACE_SCOPE();
  for (int signal : {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM}) sigaction(signal, &act1, nullptr);
  for (int signal : {SIGUSR1, SIGUSR2, SIGCONT}) sigaction(signal, &act2, nullptr);
}

void ExitCleanly(int _i) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_WARNING, "Signal %d received. Shutting down.", _i);
  TearDown();
  exit(0);
}

void ForceCheck(int _i) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_WARNING, "Signal %d received. Force check.", _i);
}

void ActOnSignals() {
  TRACE_SCOPE();
  const int forced = g_forcesignal;
  if (forced != 0) {
    g_forcesignal = 0;
    ForceCheck(forced);
  }
  const int shutdown = g_shutdownsignal;
  if (shutdown != 0) ExitCleanly(shutdown);
}

void TearDown() { TRACE_SCOPE(); }
