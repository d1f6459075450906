// The count of saved pictures as the tool's lines give it: "1 frame saved", "5 frames saved".
#pragma once

#include <string>

template <typename Count>
std::string frames_saved(Count count) {
  return std::to_string(count) + (count == 1 ? " frame saved" : " frames saved");
}
