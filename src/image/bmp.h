// A frame as an uncompressed 24-bit BMP file: the file image is built whole in a fixed buffer, then
// written with one write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/protocol.h"
#include "image/picture_folder.h"

inline constexpr std::size_t BMP_HEADER_SIZE = 54;
inline constexpr std::size_t BMP_INFO_HEADER_SIZE = 40;       // the version-3 info header
inline constexpr std::size_t BMP_ROW_SIZE = FRAME_WIDTH * 3;  // 480: a multiple of 4, so no row fill
inline constexpr std::size_t BMP_FILE_SIZE = BMP_HEADER_SIZE + BMP_ROW_SIZE * FRAME_HEIGHT;  // 57,654

using BmpImage = unsigned char[BMP_FILE_SIZE];

// Fills `image` with the whole file: header, then the rows bottom row first, each pixel the false
// colour of its word against lo..hi (lo <= hi <= 65,535).
void build_bmp_image(const Payload& payload, std::uint32_t lo, std::uint32_t hi, BmpImage& image);

// Saves frame `index` as thermal_NNN.bmp in `folder`. Returns 0 when the whole picture is in place;
// otherwise prints the failure and returns its errno reason.
int save_bmp(const PictureFolder& folder, const Payload& payload, std::uint32_t lo, std::uint32_t hi,
             int index);
