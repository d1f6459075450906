#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "image/file_write.h"
#include "image/picture_folder.h"
#include "image/temp_name.h"

namespace {

void refuse(const char* path, const char* why) {
  std::fprintf(stderr, "tarnwick: %s is not safe to write to: %s\n", path, why);
}

// mkdir -p, with the folder itself 0700: the parents are ordinary folders, the pictures private.
bool create_when_missing(const char* path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return true;
  if (errno == ENOENT) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (!error && (mkdir(path, 0700) == 0 || errno == EEXIST)) return true;
    if (error) errno = error.value();
  }
  std::fprintf(stderr, "tarnwick: cannot create %s: %s\n", path, std::strerror(errno));
  return false;
}

// Opens the folder itself, never a link in its place, and checks what was opened: from here on the
// pictures go through this descriptor, so nothing can swap the folder after the check.
int open_checked(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in the folder's place fails as "not a directory" or as a loop, depending on the system.
    const int error = errno;
    struct stat link {};
    if ((error == ENOTDIR || error == ELOOP) && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      refuse(path, "it is a symbolic link");
    } else {
      std::fprintf(stderr, "tarnwick: cannot open %s: %s\n", path, std::strerror(error));
    }
    return -1;
  }
  struct stat folder {};
  if (fstat(fd, &folder) != 0) {
    std::fprintf(stderr, "tarnwick: cannot open %s: %s\n", path, std::strerror(errno));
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

}  // namespace

bool open_picture_folder(PictureFolder& folder, const char* path) {
  folder.usable = false;
  folder.name[0] = '\0';
  folder.fd = -1;
  if (path == nullptr) {
    std::fprintf(stderr, "tarnwick: cannot find the user's folder for the pictures\n");
    return false;
  }
  // "<folder>/thermal_NNN.bmp" names each picture in messages; it must fit the system's limit.
  const std::size_t longest = std::strlen(path) + std::strlen("/thermal_000.bmp") + 1;
  if (longest > SYSTEM_PATH_LIMIT) {
    std::fprintf(
        stderr,
        "tarnwick: cannot write to %s: a picture's path would have %zu bytes, over the limit of %zu\n", path,
        longest, SYSTEM_PATH_LIMIT);
    return false;
  }
  std::snprintf(folder.name, sizeof folder.name, "%s", path);
  if (!create_when_missing(path)) return false;
  folder.fd = open_checked(path);
  folder.usable = folder.fd >= 0;
  return folder.usable;
}

void close_picture_folder(PictureFolder& folder) {
  if (folder.fd >= 0) close(folder.fd);
  folder.fd = -1;
  folder.usable = false;
}

int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size) {
  char temp[64];
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    if (!format_temp_name(temp, sizeof temp, name, temp_name_value(attempt))) return ENAMETOOLONG;
    fd = openat(folder.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;

  int error = write_all(fd, bytes, size);
  if (close(fd) != 0 && error == 0) error = errno;
  // rename replaces whatever has the picture's name, a planted link included, and never follows it.
  if (error == 0 && renameat(folder.fd, temp, folder.fd, name) != 0) error = errno;
  if (error != 0) unlinkat(folder.fd, temp, 0);
  return error;
}
