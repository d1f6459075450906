#include "image/bmp.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/false_colour.h"

namespace {

// The ramp's 256 colours, looked up by level: a noisy frame's levels jump about, and picking the band
// anew for each pixel would cost a mispredicted branch a pixel.
constexpr std::array<Bgr, 256> RAMP = [] {
  std::array<Bgr, 256> ramp{};
  for (std::uint32_t level = 0; level < 256; ++level) ramp[level] = level_to_bgr(level);
  return ramp;
}();

void put_bmp_header(BmpImage& image) {
  for (std::size_t i = 0; i < BMP_HEADER_SIZE; ++i) image[i] = 0;
  image[0] = 'B';
  image[1] = 'M';
  write_le32(image + 2, BMP_FILE_SIZE);
  write_le32(image + 10, BMP_HEADER_SIZE);  // where the pixel rows start
  write_le32(image + 14, BMP_INFO_HEADER_SIZE);
  write_le32(image + 18, FRAME_WIDTH);
  write_le32(image + 22, FRAME_HEIGHT);  // positive: rows stored bottom row first
  write_le16(image + 26, 1);             // colour planes
  write_le16(image + 28, 24);            // bits per pixel
  // compression, image size, resolutions and colour counts stay 0
}

}  // namespace

void build_bmp_image(const Payload& payload, std::uint32_t lo, std::uint32_t hi, BmpImage& image) {
  // A range from the capture loop always has lo <= hi <= 65,535; keep the divisor sound regardless.
  if (hi > MAX_PIXEL_WORD) hi = MAX_PIXEL_WORD;
  if (lo > hi) lo = hi;

  put_bmp_header(image);
  for (std::size_t stored = 0; stored < FRAME_HEIGHT; ++stored) {
    const std::size_t row = FRAME_HEIGHT - 1 - stored;  // the picture's bottom row is stored first
    const unsigned char* words = payload + 2 * (IMAGE_FIRST_WORD + row * FRAME_WIDTH);
    unsigned char* out = image + BMP_HEADER_SIZE + stored * BMP_ROW_SIZE;
    for (std::size_t column = 0; column < FRAME_WIDTH; ++column) {
      const Bgr colour = RAMP[pixel_level(read_le16(words + 2 * column), lo, hi)];
      out[3 * column] = colour.blue;
      out[3 * column + 1] = colour.green;
      out[3 * column + 2] = colour.red;
    }
  }
}

bool format_bmp_path(BmpPath& path, const char* dir, std::int32_t index) {
  const int length = std::snprintf(path, sizeof path, "%s/thermal_%03d.bmp", dir, static_cast<int>(index));
  return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

int save_bmp(const PictureFolder& folder, const Payload& payload, std::uint32_t lo, std::uint32_t hi,
             std::int32_t index, BmpPath& path) {
  char name[32];
  std::snprintf(name, sizeof name, "thermal_%03d.bmp", static_cast<int>(index));
  if (!format_bmp_path(path, folder.name, index)) return ENAMETOOLONG;
  BmpImage image;
  build_bmp_image(payload, lo, hi, image);
  return write_picture_file(folder, name, image, sizeof image);
}
