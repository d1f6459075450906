// A picture folder opened for a test and closed when the test is done with it.
#pragma once

#include <string>

#include "storage/picture_folder.h"

struct OpenedFolder {
  explicit OpenedFolder(const std::string& path) { open_picture_folder(folder, path.c_str()); }
  ~OpenedFolder() { close_picture_folder(folder); }
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;

  PictureFolder folder{};
};
