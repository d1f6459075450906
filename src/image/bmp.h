// A frame as an uncompressed 24-bit BMP, built whole in a fixed buffer, to be written with one write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

inline constexpr std::size_t BMP_HEADER_SIZE = 54;
inline constexpr std::size_t BMP_INFO_HEADER_SIZE = 40;
inline constexpr std::size_t BMP_ROW_SIZE = FRAME_WIDTH * 3;  // 480: a multiple of 4, so no row fill
inline constexpr std::size_t BMP_FILE_SIZE = BMP_HEADER_SIZE + BMP_ROW_SIZE * FRAME_HEIGHT;  // 57,654

using BmpImage = std::array<unsigned char, BMP_FILE_SIZE>;

// Needs lo <= hi <= 65,535.
void build_bmp_image(const Payload& payload, std::uint32_t lo, std::uint32_t hi, BmpImage& image);
