#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/print_error.h"
#include "storage/folder_system.h"
#include "storage/picture_folder.h"
#include "storage/temp_name.h"

namespace {

void refuse(const char* path, const char* why) { print_error("%s is not safe to write to: %s", path, why); }

// mkdir -p, with only the folder itself private.
bool create_when_missing(const char* path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return true;
  if (errno == ENOENT) {
    std::filesystem::path folder(path);
    if (!folder.has_filename()) folder = folder.parent_path();  // "a/b/": the folder is b, not "a/b/"
    std::error_code error;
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

// No run holds the file, and `name` still holds it: between the open and the lock, another run's
// sweep may have removed it and a new file taken the name. A shared lock conflicts with a writer's
// exclusive one all the same, and NFS grants it on a file open only for reading.
bool is_leftover(int folder_fd, const char* name, int file) {
  if (flock(file, LOCK_SH | LOCK_NB) != 0) return false;
  struct stat locked {};
  struct stat named {};
  return fstat(file, &locked) == 0 && S_ISREG(locked.st_mode) && locked.st_nlink > 0 &&
         fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == locked.st_dev &&
         named.st_ino == locked.st_ino;
}

}  // namespace

bool open_folder(PictureFolder& folder, const char* path) {
  if (!create_when_missing(path)) return false;
  folder.fd = open_checked(path);
  return folder.fd >= 0;
}

void close_folder(PictureFolder& folder) {
  close(folder.fd);
  folder.fd = -1;
}

// Held by a lock: one that can be taken means a killed run, however young the file; a paused run's
// file is never touched.
void remove_leftovers(const PictureFolder& folder) {
  const int fd = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  while (const dirent* entry = readdir(listing)) {
    if (!is_temp_name(entry->d_name)) continue;
    // Non-blocking: a planted fifo must not hang the run.
    const int file = openat(folder.fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    if (is_leftover(folder.fd, entry->d_name, file)) unlinkat(folder.fd, entry->d_name, 0);
    close(file);
  }
  closedir(listing);
}

// Locked before anything is written. Another run's sweep may take the file between its creation and
// the lock: it has removed it then, and the next name is tried.
int create_temp_file(const PictureFolder& folder, const char* temp, TempFile& file) {
  file = openat(folder.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file < 0) return errno;
  // Where the file system has no locks, no sweep can take one either.
  struct stat created {};
  const bool taken = flock(file, LOCK_EX | LOCK_NB) != 0
                         ? errno == EWOULDBLOCK
                         : fstat(file, &created) == 0 && created.st_nlink == 0;
  if (!taken) return 0;
  close(file);
  return EEXIST;
}

// A full disk can show as a write of no bytes.
int write_and_flush(TempFile file, const unsigned char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    errno = 0;
    const ssize_t written = write(file, bytes + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno != EINTR) {
      return errno != 0 ? errno : EIO;
    }
  }
  // About half a millisecond a picture on a local disk, tens on slow media: little beside the
  // camera's 40 ms between frames.
  return fdatasync(file) == 0 ? 0 : errno;
}

int rename_into_place(const PictureFolder& folder, TempFile, const char* temp, const char* name) {
  return renameat(folder.fd, temp, folder.fd, name) == 0 ? 0 : errno;
}

int flush_folder(const PictureFolder& folder) {
  // EINVAL: a file system that cannot flush a folder.
  return fsync(folder.fd) == 0 || errno == EINVAL ? 0 : errno;
}

void discard_temp_file(const PictureFolder& folder, TempFile, const char* temp) {
  unlinkat(folder.fd, temp, 0);
}

int close_temp_file(TempFile file) { return close(file) == 0 ? 0 : errno; }
