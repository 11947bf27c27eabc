// runlock_test.cpp: taking the run lock shared with the agent, waiting for
// another process that holds it, and giving up on one that never lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general.h"
#include "general_testkit.h"
#include "ulogger.h"

using testkit::kErr;
using testkit::kInfo;
using testkit::kNotice;
using testkit::kWarn;
using testkit::LogTail;
using testkit::ScratchDir;

namespace {

const char kLockName[] = "auto-upgradable.state";

// Only the permission bits are kept, because the 07777 mask drops the file-type bits. A failed
// stat gives 0, so a missing path never matches an expected mode such as 0755.
mode_t modeof(const std::string& _path) {
  struct stat st;
  return stat(_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True when another open description can take the lock on `_path` now.
bool lockisfree(const std::string& _path) {
  // The probe opens its own description of the file. flock conflicts between separate open
  // descriptions, so the probe fails while another description holds the lock, even in this same
  // process. If open fails, the lock also counts as not free.
  UniqueFd probe(open(_path.c_str(), O_RDWR));
  return probe.fd >= 0 && flock(probe.fd, LOCK_EX | LOCK_NB) == 0;
}

class RunLock : public testkit::InfoLog {
 protected:
  void SetUp() override {
    testkit::InfoLog::SetUp();
    // With a zero umask the modes asserted below (0755 and 0660) come out exactly as requested.
    // TearDown puts the saved mask back.
    m_umask = umask(0);
  }
  void TearDown() override {
    umask(m_umask);
    testkit::InfoLog::TearDown();
  }

  // Starts a process that holds the lock for `_seconds` and returns its pid
  // once it holds it.
  pid_t holdlock(int _seconds) {
    // The child opens the file inside m_folder, so the folder has to exist before the fork.
    mkdirs(m_folder, 0755);
    int ready[2];
    if (pipe(ready) != 0) return -1;
    // Flushing first keeps buffered output from being written twice, once by the parent and once
    // by the child.
    fflush(nullptr);
    const pid_t holder = fork();
    // The child takes the lock, reports it on the pipe and then sleeps while holding it. _exit
    // skips the test framework's exit handlers. The lock ends when the child's descriptors close
    // at exit.
    if (holder == 0) {
      close(ready[0]);
      const int fd = open(m_path.c_str(), O_CREAT | O_RDWR, 0660);
      // On failure the child exits without writing anything. Once both write ends are closed, the
      // parent's read sees end of file (0 bytes), and holdlock returns -1.
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      sleep(static_cast<unsigned>(_seconds));
      _exit(0);
    }
    // The parent has to close its own write end. Otherwise a child that dies without writing would
    // leave read blocked forever instead of returning 0.
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    return got == 1 ? holder : -1;
  }

  ScratchDir m_dir{"runlock"};
  std::string m_folder = m_dir / "var/cache/stowkeeper";
  std::string m_path = m_folder + "/" + kLockName;
  mode_t m_umask = 0;
};

TEST_F(RunLock, FirstAttemptCreatesFolder0755AndFile0660AndHoldsTheLock) {
  LogTail log;
  int lock = -1;
  ASSERT_TRUE(obtainlock(m_folder, kLockName, lock));
  EXPECT_GE(lock, 0);
  EXPECT_EQ(modeof(m_dir / "var"), 0755u);
  EXPECT_EQ(modeof(m_folder), 0755u);
  EXPECT_EQ(modeof(m_path), 0660u);
  EXPECT_TRUE(log.has(kInfo, "obtainlock", "lock obtained")) << log.text();
  // The lock lasts as long as the returned descriptor stays open, and closing it frees the lock.
  EXPECT_FALSE(lockisfree(m_path));
  close(lock);
  EXPECT_TRUE(lockisfree(m_path));
}

TEST_F(RunLock, BusyAttemptClosesItsDescriptorAndKeepsItsNumber) {
  const pid_t holder = holdlock(60);
  ASSERT_GT(holder, 0);
  LogTail log;
  int lock = -1;
  EXPECT_FALSE(obtainlock(m_folder, kLockName, lock));
  // A busy attempt is expected to leave the closed descriptor's number in `lock` rather than reset
  // it to -1. The F_GETFD check then proves that the descriptor really is closed.
  EXPECT_NE(lock, -1);
  EXPECT_EQ(fcntl(lock, F_GETFD), -1) << "the busy descriptor must be closed";
  EXPECT_TRUE(log.has(kInfo, "obtainlock", "lock failed " + m_path)) << log.text();
  testkit::stopandreap(holder);
}

TEST_F(RunLock, WaitsForAnotherHolderAndTakesTheLockAfterRelease) {
  // The holder lets go after 3 s and retries are 1 s apart. So at least two attempts should fail,
  // and the test allows 30 s as a generous upper bound.
  const pid_t holder = holdlock(3);
  ASSERT_GT(holder, 0);
  LogTail log;
  const auto start = std::chrono::steady_clock::now();
  const int lock = getrunninglock(m_folder, kLockName);
  ASSERT_GE(lock, 0);
  EXPECT_FALSE(testkit::running(holder)) << "the lock came only after the holder ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log.has(kNotice, "getrunninglock", std::string("Locking ") + kLockName + "."));
  const int failed = log.count(kInfo, "obtainlock", "lock failed " + m_path);
  EXPECT_GE(failed, 2) << log.text();
  // Each failed attempt before the success is followed by exactly one retry message, so the two
  // counts must match.
  EXPECT_EQ(log.count(kInfo, "getrunninglock", std::string("retrying ") + kLockName + " lock after 1 second"),
            failed);
  EXPECT_TRUE(log.has(kInfo, "getrunninglock", std::string(kLockName) + " lock obtained")) << log.text();
  EXPECT_FALSE(lockisfree(m_path));
  close(lock);
}

TEST_F(RunLock, GivesUpAfterTwentyBusyAttempts) {
  // A 120 s holder outlasts all twenty attempts. There are 20 failures but only 19 retries,
  // because no retry follows the last failure, and the holder must still be running afterwards.
  const pid_t holder = holdlock(120);
  ASSERT_GT(holder, 0);
  LogTail log;
  EXPECT_EQ(getrunninglock(m_folder, kLockName), -1);
  EXPECT_EQ(log.count(kInfo, "obtainlock", "lock failed " + m_path), 20) << log.text();
  EXPECT_EQ(log.count(kInfo, "getrunninglock", std::string("retrying ") + kLockName + " lock after 1 second"), 19);
  EXPECT_TRUE(log.has(kWarn, "getrunninglock", std::string("giving up on ") + kLockName + " lock after 20 attempts"))
      << log.text();
  EXPECT_FALSE(log.has(kInfo, "getrunninglock", std::string(kLockName) + " lock obtained"));
  EXPECT_TRUE(testkit::running(holder));
  testkit::stopandreap(holder);
}

TEST_F(RunLock, LockPathNamingAFolderFailsAtOnce) {
  // A folder sitting at the lock file's path makes the open fail. The test expects an immediate
  // give-up with no retry messages.
  mkdirs(m_path, 0755);
  LogTail log;
  EXPECT_EQ(getrunninglock(m_folder, kLockName), -1);
  EXPECT_TRUE(log.has(kWarn, "obtainlock", "file open failed: " + m_path)) << log.text();
  EXPECT_EQ(log.text().find("retrying"), std::string::npos);
}

TEST_F(RunLock, FolderThatCannotBeMadeFailsAtOnce) {
  // The parent is a regular file, so a folder under it can never be created.
  const std::string file = m_dir / "file";
  testkit::writefile(file, "x");
  LogTail log;
  EXPECT_EQ(getrunninglock(file + "/cache", kLockName), -1);
  EXPECT_TRUE(log.has(kErr, "obtainlock",
                      "failed to create cache folder for backup operation lock: " + file + "/cache"))
      << log.text();
  EXPECT_EQ(log.text().find("retrying"), std::string::npos);
}

TEST_F(RunLock, DescriptorZeroIsLockedLikeAnyOther) {
  // Closing descriptor 0 makes it the lowest free number, so the lock is likely to land on 0. A
  // result of 0 must count as success.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  const int lock = getrunninglock(m_folder, kLockName);
  // Whether the lock is held is checked before it is closed. Stdin is restored before the
  // assertions, so a failing expectation never leaves descriptor 0 closed.
  const bool held = !lockisfree(m_path);
  if (lock >= 0) close(lock);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(lock, 0);
  EXPECT_TRUE(held);
}

}  // namespace
