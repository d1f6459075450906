// Writes one known picture, <dir>/thermal_000.bmp, for an outside image reader to decode: blue
// background, green top-left, yellow top-right, cyan bottom-left, near-red bottom-right corner.
#include <cstdio>

#include "capture/save_bmp.h"
#include "helpers/payload.h"
#include "storage/picture_folder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bmp_sample DIR\n");
    return 2;
  }
  auto payload = make_payload(0);
  set_pixel(*payload, 0, 0, 128);
  set_pixel(*payload, 0, 159, 192);
  set_pixel(*payload, 119, 0, 64);
  set_pixel(*payload, 119, 159, 254);
  PictureFolder folder;
  if (!open_picture_folder(folder, argv[1])) return 1;
  const int error = save_bmp(folder, *payload, 0, 254, 0);
  close_picture_folder(folder);
  return error != 0 ? 1 : 0;
}
