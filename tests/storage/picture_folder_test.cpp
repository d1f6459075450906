// The pictures' folder: how it is made and checked, and how a picture is put in it whole.
#include "storage/picture_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "helpers/case_name.h"
#include "helpers/opened_folder.h"
#include "helpers/temp_dir.h"
#include "storage/temp_name.h"

namespace {

namespace fs = std::filesystem;

const std::vector<unsigned char> PICTURE_BYTES(57654, 0x5A);
const std::vector<unsigned char> EARLIER_BYTES(100, 0xE1);

int put(const PictureFolder& folder, const char* name,
        const std::vector<unsigned char>& bytes = PICTURE_BYTES) {
  return write_picture_file(folder, name, bytes.data(), bytes.size());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PictureFolder, MissingFolderIsCreatedWithItsParents) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b" / "pictures";
  testing::internal::CaptureStderr();
  const OpenedFolder opened(folder.generic_string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(opened.folder.usable);
  EXPECT_EQ(std::string(opened.folder.name), folder.generic_string());
  EXPECT_EQ(put(opened.folder, "thermal_000.bmp"), 0);
  EXPECT_EQ(read_file(folder / "thermal_000.bmp"), PICTURE_BYTES);
#ifndef _WIN32
  // The pictures' folder is the user's alone; the parents are ordinary folders.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_NE(fs::status(dir.path() / "a").permissions() & fs::perms::others_read, fs::perms::none);
#endif
}

TEST(PictureFolder, NonAsciiFolderNamesWork) {
  TempDir dir;
  const std::string folder = dir.str() + "/Zo\u00eb/\u0141ukasz";
  const OpenedFolder opened(folder);
  ASSERT_TRUE(opened.folder.usable);
  EXPECT_EQ(put(opened.folder, "thermal_001.bmp"), 0);
  EXPECT_EQ(read_file(utf8_path(folder + "/thermal_001.bmp")), PICTURE_BYTES);
}

#ifdef _WIN32
TEST(PictureFolder, PathPastWindowsLimitIsRefusedNeverTruncated) {
  TempDir dir;
  const std::string folder = dir.str() + "/" + std::string(WINDOWS_PATH_LIMIT, 'd');
  testing::internal::CaptureStderr();
  const OpenedFolder opened(folder);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened.folder.usable);
  EXPECT_EQ(err, "tarnwick: cannot write to " + folder + ": a picture's path would be over the limit of " +
                     std::to_string(WINDOWS_PATH_LIMIT) + " characters\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing was created
}

TEST(PictureFolder, NameThatIsNotUtf8IsSaidAsSuch) {
  const std::string folder = "C:/pictures/\xff\xfe";
  testing::internal::CaptureStderr();
  const OpenedFolder opened(folder);
  EXPECT_FALSE(opened.folder.usable);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwick: cannot use " + folder + " for the pictures: its name is not UTF-8\n");
}
#else
// "new/" with a trailing slash: the folder itself is still the private one.
TEST(PictureFolder, TrailingSlashStillMakesThePrivateFolder) {
  TempDir dir;
  const OpenedFolder opened(dir.str() + "/a/new/");
  ASSERT_TRUE(opened.folder.usable);
  EXPECT_EQ(fs::status(dir.path() / "a" / "new").permissions(), fs::perms::owner_all);
}
#endif

#ifndef _WIN32
// However the folder's name is spelt, a link at it is refused and nothing goes through it.
class LinkSpelt : public testing::TestWithParam<const char*> {};

TEST_P(LinkSpelt, IsRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  testing::internal::CaptureStderr();
  {
    const OpenedFolder opened(dir.str() + "/link" + GetParam());
    EXPECT_FALSE(opened.folder.usable);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwick: " + dir.str() + "/link is not safe to write to: it is a symbolic link\n");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, LinkSpelt, testing::Values("", "/", "//", "/.", "/./", "/./."),
                         [](const testing::TestParamInfo<const char*>& spelling) {
                           return "spelling_" + std::to_string(spelling.index);
                         });
#endif

TEST(PictureFolder, UnknownUserFolderIsSaid) {
  testing::internal::CaptureStderr();
  PictureFolder folder;
  EXPECT_FALSE(open_picture_folder(folder, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwick: cannot find the user's folder for the pictures\n");
  close_picture_folder(folder);
}

// What may already be at a picture's name, and what a write does then: the status, what is at the
// name afterwards, and nothing else left in the folder (no temporary file). Outside the folder
// nothing changes.
enum class Afterwards { picture, earlier, folder };

struct OccupiedCase {
  const char* name;
  void (*plant)(const fs::path& at, const fs::path& outside);
  bool size_limited;  // the file size limit stands in for a full disk
  int status;         // -1: any failure
  Afterwards afterwards;
};

void earlier_picture(const fs::path& at, const fs::path&) { std::ofstream(at) << "an earlier picture"; }

#ifdef _WIN32
int put_size_limited(const PictureFolder&) { return -1; }
#else
// The size limit is the process's: the write runs in a child, whose exit status is the result.
int put_size_limited(const PictureFolder& folder) {
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(put(folder, "thermal_000.bmp"));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}
#endif

class Occupied : public testing::TestWithParam<OccupiedCase> {};

TEST_P(Occupied, PictureWholeOrEarlierFileUntouched) {
  const OccupiedCase& c = GetParam();
  TempDir dir;
  const fs::path folder = dir.path() / "pictures";
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(folder);
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "keep me";
  const fs::path at = folder / "thermal_000.bmp";
  c.plant(at, outside);
  const std::vector<unsigned char> before =
      fs::is_regular_file(at) ? read_file(at) : std::vector<unsigned char>{};
  const OpenedFolder opened(folder.string());

  const int status = c.size_limited ? put_size_limited(opened.folder) : put(opened.folder, "thermal_000.bmp");

  if (c.status < 0) {
    EXPECT_GT(status, 0);
  } else {
    EXPECT_EQ(status, c.status);
  }
  switch (c.afterwards) {
    case Afterwards::picture:
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      EXPECT_EQ(read_file(at), PICTURE_BYTES);
      break;
    case Afterwards::earlier:
      EXPECT_EQ(read_file(at), before);
      break;
    case Afterwards::folder:
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
      break;
  }
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"thermal_000.bmp"});
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"precious"});
  EXPECT_EQ(read_file(outside / "precious"), std::vector<unsigned char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
#ifndef _WIN32
  if (c.afterwards == Afterwards::picture) {
    struct stat picture {};
    ASSERT_EQ(stat(at.c_str(), &picture), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(picture.st_mode & 0777, 0644 & ~mask);
  }
#endif
}

const std::vector<OccupiedCase> OCCUPIED = {
    {"nothing", [](const fs::path&, const fs::path&) {}, false, 0, Afterwards::picture},
    {"earlier_picture", earlier_picture, false, 0, Afterwards::picture},
    {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false, -1,
     Afterwards::folder},
#ifndef _WIN32
    // A planted link is replaced, never followed.
    {"link_to_a_file_outside",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "precious", at); }, false,
     0, Afterwards::picture},
    {"link_to_nowhere",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "new", at); }, false, 0,
     Afterwards::picture},
    {"disk_full_part_way", earlier_picture, true, EFBIG, Afterwards::earlier},
#endif
};

INSTANTIATE_TEST_SUITE_P(Names, Occupied, testing::ValuesIn(OCCUPIED), CaseName{});

// Drawn from the system's random source: two names for the same picture differ, and both are names
// the sweep knows as a killed run's.
TEST(PictureFile, TemporaryNamesAreDrawnAnew) {
  char first[TEMP_NAME_SIZE], second[TEMP_NAME_SIZE];
  ASSERT_TRUE(format_temp_name(first, sizeof first, "thermal_001.bmp"));
  ASSERT_TRUE(format_temp_name(second, sizeof second, "thermal_001.bmp"));
  EXPECT_STRNE(first, second);
  EXPECT_TRUE(is_temp_name(first)) << first;
  EXPECT_TRUE(is_temp_name(second)) << second;
}

#ifdef _WIN32
// The C++ library opens a folder without the flag Windows needs for that.
void age_folder(const fs::path& folder, fs::file_time_type) {
  const HANDLE handle = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
  time.QuadPart -= 3600ull * 10'000'000;  // an hour ago
  const FILETIME hour_ago{time.LowPart, time.HighPart};
  EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &hour_ago));
  CloseHandle(handle);
}
#else
void age_folder(const fs::path& folder, fs::file_time_type when) { fs::last_write_time(folder, when); }
#endif

// A temporary file held by its writer, as a run under way holds it: locked on POSIX, open without
// delete sharing on Windows. Another open of the file, as another run's would be.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = open(path.c_str(), O_WRONLY);
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
  }
  ~HeldFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) close(fd_);
#endif
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
#ifdef _WIN32
  HANDLE handle_;
#else
  int fd_;
#endif
  bool held_;
};

// What a run killed while writing left behind goes at the next run, however young; a file that a run
// under way holds stays, however old (a run paused with Ctrl-Z); nothing else in the folder goes.
TEST(PictureFolder, LeftoversOfKilledRunsAreRemoved) {
  TempDir dir;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  const auto plant = [&](const std::string& name, bool aged) {
    std::ofstream(dir.path() / name) << "half a picture";
    if (aged) fs::last_write_time(dir.path() / name, old);
  };
  plant(".thermal_003.bmp.k3Zq9A", true);
  plant(".thermal_059.bmp.AAAAAA", true);
  plant(".thermal_004.bmp.Bq9kZ3", false);  // killed a moment ago
  plant(".thermal_007.bmp.Held01", true);
  const HeldFile paused_run(dir.path() / ".thermal_007.bmp.Held01");
  ASSERT_TRUE(paused_run.held());
  for (const char* near_miss :
       {".thermal_005.bmp.k3Zq9A.keep", ".thermal_005.bmp.k3Zq9", ".thermal_00x.bmp.k3Zq9A",
        ".thermal_005.bmp.k3-q9A", ".thermal_005.png.k3Zq9A", ".Thermal_005.bmp.k3Zq9A"})
    plant(near_miss, true);
  plant("thermal_003.bmp", true);  // a picture
  plant("notes.txt", true);
  fs::create_directory(dir.path() / ".thermal_006.bmp.Folder");
  age_folder(dir.path() / ".thermal_006.bmp.Folder", old);

  const OpenedFolder opened(dir.str());

  ASSERT_TRUE(opened.folder.usable);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{
                ".Thermal_005.bmp.k3Zq9A", ".thermal_005.bmp.k3-q9A", ".thermal_005.bmp.k3Zq9",
                ".thermal_005.bmp.k3Zq9A.keep", ".thermal_005.png.k3Zq9A", ".thermal_006.bmp.Folder",
                ".thermal_007.bmp.Held01", ".thermal_00x.bmp.k3Zq9A", "notes.txt", "thermal_003.bmp"}));
}

// The line refusing a folder names it in UTF-8 whatever the platform.
TEST(PictureFolder, RefusalNamesANonAsciiFolderInUtf8) {
  TempDir dir;
  std::ofstream(utf8_path(dir.str() + "/Zo\u00eb")) << "a file where a folder should be";
  const std::string folder = dir.str() + "/Zo\u00eb/\u0141ukasz";
  testing::internal::CaptureStderr();
  const OpenedFolder opened(folder);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened.folder.usable);
  EXPECT_TRUE(err.starts_with("tarnwick: cannot create " + folder + ": ")) << err;
}

#ifdef _WIN32
// A viewer holds the old picture open without delete sharing for a while, then lets go.
struct HeldCase {
  const char* name;
  DWORD held_ms;
  int result;
  bool replaced;
};

class HeldPicture : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldPicture, ReplaceIsRetriedForAboutASecond) {
  const HeldCase& c = GetParam();
  TempDir dir;
  const OpenedFolder opened(dir.str());
  ASSERT_EQ(put(opened.folder, "thermal_000.bmp", EARLIER_BYTES), 0);
  const HANDLE viewer = CreateFileW((dir.path() / "thermal_000.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  std::thread lets_go([&] {
    Sleep(c.held_ms);
    CloseHandle(viewer);
  });

  const int result = put(opened.folder, "thermal_000.bmp");
  lets_go.join();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(read_file(dir.path() / "thermal_000.bmp"), c.replaced ? PICTURE_BYTES : EARLIER_BYTES);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"thermal_000.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Viewers, HeldPicture,
                         testing::Values(HeldCase{"lets_go_after_300_ms", 300, 0, true},
                                         HeldCase{"holds_it_for_3_s", 3000, EACCES, false}),
                         CaseName{});
#endif

}  // namespace
