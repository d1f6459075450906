/*
 * Keeps the picture folder on POSIX systems. open_picture_folder creates the path if needed, opens
 * it as a directory without following a link, and checks the opened folder's owner and world-write
 * bit. It then removes stale temporary files. After that, folder.fd anchors every
 * write_picture_file, which creates a new temporary file with O_EXCL, writes it whole and renames
 * it over the target.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/print_error.h"
#include "image/picture_folder.h"
#include "image/temp_name.h"

namespace {

// Younger, it may belong to a run writing into the same folder right now.
constexpr std::time_t LEFTOVER_AGE_S = 60;

void refuse(const char* path, const char* why) { print_error("%s is not safe to write to: %s", path, why); }

// mkdir -p, with only the folder itself private.
bool create_when_missing(const char* path) {
  // EEXIST counts as success; whether the existing path is a usable folder is left to
  // open_checked.
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return true;
  if (errno == ENOENT) {
    std::filesystem::path folder(path);
    if (!folder.has_filename()) folder = folder.parent_path();  // "a/b/": the folder is b, not "a/b/"
    std::error_code error;
    // Only the parents come from create_directories, with default permissions; only the last
    // folder is made with 0700.
    std::filesystem::create_directories(folder.parent_path(), error);
    if (!error && (mkdir(path, 0700) == 0 || errno == EEXIST)) return true;
    if (error) errno = error.value();
  }
  print_error("cannot create %s: %s", path, std::strerror(errno));
  return false;
}

// Checks what was opened, not the path: nothing can swap the folder between the check and the writes.
int open_checked(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link fails as ENOTDIR or ELOOP, depending on the system.
    const int error = errno;
    struct stat link {};
    // lstat only picks the message; the refusal itself comes from the failed open.
    if ((error == ENOTDIR || error == ELOOP) && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      refuse(path, "it is a symbolic link");
    } else {
      print_error("cannot open %s: %s", path, std::strerror(error));
    }
    return -1;
  }
  struct stat folder {};
  if (fstat(fd, &folder) != 0) {
    print_error("cannot open %s: %s", path, std::strerror(errno));
  } else if (folder.st_uid != geteuid()) {
    char why[48];
    std::snprintf(why, sizeof why, "it belongs to user %u", static_cast<unsigned>(folder.st_uid));
    refuse(path, why);
  } else if ((folder.st_mode & S_IWOTH) != 0) {
    refuse(path, "every user can write to it");
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

void remove_leftovers(int folder_fd) {
  // A second descriptor is opened because closedir closes the one fdopendir takes, and folder_fd
  // must stay open for the writes.
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    struct stat file {};
    // Only regular files with a temporary name, at least 60 seconds old, are removed; links and
    // folders are left alone.
    if (is_temp_name(entry->d_name) && fstatat(folder_fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(file.st_mode) && now - file.st_mtime >= LEFTOVER_AGE_S)
      unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(listing);
}

// A full disk can show as a write of no bytes.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    errno = 0;
    const ssize_t written = write(fd, bytes + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno != EINTR) {
      return errno != 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

bool open_picture_folder(PictureFolder& folder, const char* path) {
  folder.usable = false;
  folder.name[0] = '\0';
  // Set before any early return, so close_picture_folder never closes an unrelated descriptor.
  folder.fd = -1;
  if (path == nullptr) {
    print_error("cannot find the user's folder for the pictures");
    return false;
  }
  std::snprintf(folder.name, sizeof folder.name, "%s", path);
  if (!create_when_missing(path)) return false;
  folder.fd = open_checked(path);
  folder.usable = folder.fd >= 0;
  if (folder.usable) remove_leftovers(folder.fd);
  return folder.usable;
}

void close_picture_folder(PictureFolder& folder) {
  if (folder.fd >= 0) close(folder.fd);
  folder.fd = -1;
  folder.usable = false;
}

int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size) {
  char temp[TEMP_NAME_SIZE];
  int fd = -1;
  // Moves to the next temporary name only while each one already exists; any other open failure
  // stops at once.
  for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
    if (!format_temp_name(temp, sizeof temp, name, attempt)) return ENAMETOOLONG;
    fd = openat(folder.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  // errno is that of the last failing openat, EEXIST when every name was taken.
  if (fd < 0) return errno;

  int error = write_all(fd, bytes, size);
  // close can report a write error that only shows then, so it counts unless an earlier error is
  // already kept.
  if (close(fd) != 0 && error == 0) error = errno;
  // Replaces a planted link without following it.
  if (error == 0 && renameat(folder.fd, temp, folder.fd, name) != 0) error = errno;
  // On any failure the temporary file is removed, and an earlier picture of that name stays as it
  // was.
  if (error != 0) unlinkat(folder.fd, temp, 0);
  return error;
}
