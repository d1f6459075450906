// A count's noun as the tool's lines say it: "1 frame", "2 frames", "0 frames".
#pragma once

inline const char* frames_noun(int count) { return count == 1 ? "frame" : "frames"; }
