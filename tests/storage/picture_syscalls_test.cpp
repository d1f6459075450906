// The system calls that put a picture on disk, as the file system sees them: their order, and other
// runs and failing disks between them. The calls are wrapped at link time (-Wl,--wrap).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "helpers/case_name.h"
#include "helpers/opened_folder.h"
#include "helpers/temp_dir.h"
#include "storage/picture_folder.h"
#include "storage/temp_name.h"

namespace {

namespace fs = std::filesystem;

struct Syscalls {
  std::vector<std::string> calls;
  int temp_fd = -1;                   // the file the first lock was asked for
  std::function<void()> before_lock;  // once, before the first lock is asked for
  std::function<void()> after_lock;   // once, after the first lock that was granted
  bool nfs_locks = false;             // an exclusive lock needs a file open for writing, as on NFS
  int fdatasync_error = 0;
  int folder_fsync_error = 0;
  std::deque<std::uint64_t> random;  // what the system's random source gives next, while any is left
};
Syscalls* watched = nullptr;

std::string who(int fd) {
  return watched != nullptr && fd == watched->temp_fd ? "temp" : "fd " + std::to_string(fd);
}

// Recorded; fails with `error` when one is set.
int watched_flush(const char* call, int fd, int error, int (*real)(int)) {
  if (watched == nullptr) return real(fd);
  watched->calls.push_back(std::string(call) + " " + who(fd));
  if (error == 0) return real(fd);
  errno = error;
  return -1;
}

}  // namespace

extern "C" {
int __real_flock(int fd, int operation);
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
ssize_t __real_write(int fd, const void* bytes, size_t size);
ssize_t __real_getrandom(void* bytes, size_t size, unsigned int flags);

ssize_t __wrap_getrandom(void* bytes, size_t size, unsigned int flags) {
  if (watched == nullptr || watched->random.empty() || size != sizeof(std::uint64_t))
    return __real_getrandom(bytes, size, flags);
  std::memcpy(bytes, &watched->random.front(), size);
  watched->random.pop_front();
  return static_cast<ssize_t>(size);
}

int __wrap_flock(int fd, int operation) {
  if (watched != nullptr) {
    if (watched->before_lock) {
      auto once = std::move(watched->before_lock);
      watched->before_lock = nullptr;
      once();
    }
    if (watched->temp_fd < 0) watched->temp_fd = fd;
    watched->calls.push_back("flock " + who(fd));
    // Linux's NFS client takes flock() as a POSIX lock, whose write lock needs write access.
    if (watched->nfs_locks && (operation & LOCK_EX) != 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  const int result = __real_flock(fd, operation);
  if (watched != nullptr && result == 0 && watched->after_lock) {
    auto once = std::move(watched->after_lock);
    watched->after_lock = nullptr;
    once();
  }
  return result;
}

int __wrap_fdatasync(int fd) {
  return watched_flush("fdatasync", fd, watched != nullptr ? watched->fdatasync_error : 0, __real_fdatasync);
}

int __wrap_fsync(int fd) {
  return watched_flush("fsync", fd, watched != nullptr ? watched->folder_fsync_error : 0, __real_fsync);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (watched != nullptr) watched->calls.push_back(std::string("renameat to ") + to);
  return __real_renameat(from_dir, from, to_dir, to);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t size) {
  if (watched != nullptr) watched->calls.push_back("write " + who(fd) + " " + std::to_string(size));
  return __real_write(fd, bytes, size);
}
}

namespace {

const std::vector<unsigned char> PICTURE(57654, 0x5A);
const std::string EARLIER = "an earlier picture";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PictureOnDisk : public testing::Test {
 protected:
  PictureOnDisk() : opened_(dir_.str()) { std::ofstream(dir_.path() / "thermal_000.bmp") << EARLIER; }
  ~PictureOnDisk() override { watched = nullptr; }

  int put() {
    watched = &syscalls_;
    const int status = write_picture_file(opened_.folder, "thermal_000.bmp", PICTURE.data(), PICTURE.size());
    watched = nullptr;
    return status;
  }
  std::string folder_fd() const { return "fd " + std::to_string(opened_.folder.fd); }
  // What the name holds: the picture, the earlier file, or anything else.
  std::string at_the_name() const {
    std::ifstream in(dir_.path() / "thermal_000.bmp", std::ios::binary);
    const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (held == std::string(PICTURE.begin(), PICTURE.end())) return "the picture";
    return held == EARLIER ? "the earlier file" : "something else";
  }

  TempDir dir_;
  OpenedFolder opened_;
  Syscalls syscalls_;
};

// After a power cut the name holds the whole picture or the earlier one: the data is flushed before
// the rename, and the folder after it.
TEST_F(PictureOnDisk, DataFlushedBeforeTheRenameAndTheFolderAfterIt) {
  ASSERT_EQ(put(), 0);
  EXPECT_EQ(syscalls_.calls,
            (std::vector<std::string>{"flock temp", "write temp 57654", "fdatasync temp",
                                      "renameat to thermal_000.bmp", "fsync " + folder_fd()}));
  EXPECT_EQ(at_the_name(), "the picture");
}

// A leftover under the name this run draws first (a killed run's): the next draw is taken, and the
// leftover stays for the sweep.
TEST_F(PictureOnDisk, TemporaryNameInUseCostsOneAttempt) {
  syscalls_.random = {42, 42, 43};
  watched = &syscalls_;
  char taken[TEMP_NAME_SIZE];
  ASSERT_TRUE(format_temp_name(taken, sizeof taken, "thermal_000.bmp"));
  watched = nullptr;
  std::ofstream(dir_.path() / taken) << "half a picture";

  ASSERT_EQ(put(), 0);

  EXPECT_EQ(at_the_name(), "the picture");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{taken, "thermal_000.bmp"}));
  EXPECT_TRUE(syscalls_.random.empty());  // the name was drawn twice
}

// Another run's sweep finds the file between its creation and its lock, takes the lock and removes
// it: this run sees that once it has the lock (or finds it held) and writes under the next name.
struct SweepCase {
  const char* name;
  bool sweep_still_holds_it;
};

class SweptBeforeTheLock : public PictureOnDisk, public testing::WithParamInterface<SweepCase> {};

TEST_P(SweptBeforeTheLock, PictureWrittenUnderTheNextName) {
  int sweep = -1;
  syscalls_.before_lock = [&] {
    std::string first;
    for (const auto& name : names_in(dir_.path()))
      if (is_temp_name(name.c_str())) first = name;
    sweep = open((dir_.path() / first).c_str(), O_RDONLY);
    ASSERT_GE(sweep, 0);
    ASSERT_EQ(__real_flock(sweep, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(unlink((dir_.path() / first).c_str()), 0);
    if (!GetParam().sweep_still_holds_it) close(sweep);
  };
  EXPECT_EQ(put(), 0);
  if (GetParam().sweep_still_holds_it) close(sweep);
  EXPECT_EQ(std::count_if(syscalls_.calls.begin(), syscalls_.calls.end(),
                          [](const std::string& call) { return call.starts_with("flock"); }),
            2);
  EXPECT_EQ(at_the_name(), "the picture");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"thermal_000.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Moments, SweptBeforeTheLock,
                         testing::Values(SweepCase{"sweep_still_holds_it", true},
                                         SweepCase{"sweep_done", false}),
                         CaseName{});

// A disk that cannot flush: the picture counts as not saved, with the reason, and nothing is left
// behind. A file system that cannot flush a folder at all (EINVAL) costs nothing.
struct FlushCase {
  const char* name;
  int fdatasync_error;
  int folder_fsync_error;
  int status;
  bool replaced;
};

class FailedFlush : public PictureOnDisk, public testing::WithParamInterface<FlushCase> {};

TEST_P(FailedFlush, PictureCountsOnlyWhenFlushed) {
  const FlushCase& c = GetParam();
  syscalls_.fdatasync_error = c.fdatasync_error;
  syscalls_.folder_fsync_error = c.folder_fsync_error;
  EXPECT_EQ(put(), c.status);
  EXPECT_EQ(at_the_name(), c.replaced ? "the picture" : "the earlier file");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"thermal_000.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedFlush,
                         testing::Values(FlushCase{"data_not_flushed", EIO, 0, EIO, false},
                                         FlushCase{"folder_not_flushed", 0, EIO, EIO, true},
                                         FlushCase{"folder_flush_not_supported", 0, EINVAL, 0, true}),
                         CaseName{});

// A killed run's temporary file, as the next run's sweep meets it when it opens the folder.
struct LeftoverCase {
  const char* name;
  bool nfs_locks;
  bool name_taken_after_the_lock;  // by another sweep's removal and a live run's new file
};

class Sweep : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Sweep, RemovesTheFileItLockedAndNothingElse) {
  const LeftoverCase& c = GetParam();
  TempDir dir;
  const fs::path leftover = dir.path() / ".thermal_003.bmp.k3Zq9A";
  std::ofstream(leftover) << "half a picture";
  Syscalls syscalls;
  syscalls.nfs_locks = c.nfs_locks;
  if (c.name_taken_after_the_lock)
    syscalls.after_lock = [&] {
      fs::remove(leftover);
      std::ofstream(leftover) << "a live run's picture";
    };
  watched = &syscalls;
  {
    const OpenedFolder opened(dir.str());
    EXPECT_TRUE(opened.folder.usable);
    // The writer's exclusive lock is on a file open for writing: pictures go in on NFS too.
    EXPECT_EQ(write_picture_file(opened.folder, "thermal_000.bmp", PICTURE.data(), PICTURE.size()), 0);
  }
  watched = nullptr;

  if (c.name_taken_after_the_lock) {
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".thermal_003.bmp.k3Zq9A", "thermal_000.bmp"}));
    std::ifstream kept(leftover);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              "a live run's picture");
  } else {
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"thermal_000.bmp"});
  }
}

INSTANTIATE_TEST_SUITE_P(Leftovers, Sweep,
                         testing::Values(LeftoverCase{"on_nfs", true, false},
                                         LeftoverCase{"name_taken_between_lock_and_removal", false, true}),
                         CaseName{});

}  // namespace
