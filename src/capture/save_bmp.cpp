/*
 * Saves one frame as a picture: it names the picture from the frame index, builds the whole BMP in
 * memory, then hands it to the folder's writer.
 */
#include "capture/save_bmp.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/print_error.h"
#include "image/bmp.h"
#include "protocol/protocol.h"
#include "storage/picture_folder.h"
#include "storage/picture_name.h"

int save_bmp(const PictureFolder& folder, const Payload& payload, std::uint32_t lo, std::uint32_t hi,
             int index) {
  char name[PICTURE_NAME_SIZE];
  // A name that does not fit returns ENAMETOOLONG without printing anything, unlike a failed
  // write.
  if (!format_picture_name(name, sizeof name, index)) return ENAMETOOLONG;
  BmpImage image;
  build_bmp_image(payload, lo, hi, image);
  const int error = write_picture_file(folder, name, image.data(), image.size());
  if (error != 0) print_error("cannot write %s/%s: %s", folder.name, name, std::strerror(error));
  return error;
}
