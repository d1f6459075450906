// A frame's picture, built and put in the folder.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "storage/picture_folder.h"

// As thermal_NNN.bmp, NNN the frame's index. Returns 0 or, with the failure printed, its errno reason.
int save_bmp(const PictureFolder& folder, const Payload& payload, std::uint32_t lo, std::uint32_t hi,
             int index);
