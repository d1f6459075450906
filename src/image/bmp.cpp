#include "image/bmp.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"
#include "image/false_colour.h"
#include "protocol/protocol.h"

namespace {

// Looked up: in a noisy frame, picking the band for each pixel costs a mispredicted branch a pixel.
constexpr std::array<Bgr, 256> RAMP = [] {
  std::array<Bgr, 256> ramp{};
  for (std::uint32_t level = 0; level < 256; ++level) ramp[level] = level_to_bgr(level);
  return ramp;
}();

void put_bmp_header(BmpImage& image) {
  std::fill_n(image.begin(), BMP_HEADER_SIZE, 0);
  image[0] = 'B';
  image[1] = 'M';
  write_le32(&image[2], BMP_FILE_SIZE);
  write_le32(&image[10], BMP_HEADER_SIZE);  // where the pixel rows start
  write_le32(&image[14], BMP_INFO_HEADER_SIZE);
  write_le32(&image[18], FRAME_WIDTH);
  write_le32(&image[22], FRAME_HEIGHT);  // positive: rows stored bottom row first
  write_le16(&image[26], 1);             // colour planes
  write_le16(&image[28], 24);            // bits per pixel
}

}  // namespace

void build_bmp_image(const Payload& payload, std::uint32_t lo, std::uint32_t hi, BmpImage& image) {
  put_bmp_header(image);
  for (std::size_t stored = 0; stored < FRAME_HEIGHT; ++stored) {
    const std::size_t row = FRAME_HEIGHT - 1 - stored;  // the picture's bottom row is stored first
    const unsigned char* words = &payload[2 * (IMAGE_FIRST_WORD + row * FRAME_WIDTH)];
    unsigned char* out = &image[BMP_HEADER_SIZE + stored * BMP_ROW_SIZE];
    for (std::size_t column = 0; column < FRAME_WIDTH; ++column) {
      const Bgr colour = RAMP[pixel_level(read_le16(words + 2 * column), lo, hi)];
      out[3 * column] = colour.blue;
      out[3 * column + 1] = colour.green;
      out[3 * column + 2] = colour.red;
    }
  }
}
