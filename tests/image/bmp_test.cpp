// False colour, the BMP file image byte for byte, and writing the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "capture/save_bmp.h"
#include "helpers/case_name.h"
#include "helpers/opened_folder.h"
#include "helpers/payload.h"
#include "helpers/reference_picture.h"
#include "helpers/temp_dir.h"
#include "image/bmp.h"
#include "image/false_colour.h"
#include "protocol/protocol.h"

namespace {

namespace fs = std::filesystem;

// One false-colour check: a pixel word against lo..hi, the level it must get, and its colour
// written red, green, blue.
struct RampCase {
  const char* name;
  std::uint32_t word, lo, hi;
  std::uint32_t level;
  std::array<int, 3> rgb;
};

class Ramp : public testing::TestWithParam<RampCase> {};

// The expected levels follow (w - lo) * 255 / (hi - lo + 1), clamped to 255, with 0 below lo. Word
// 258 over 0..65535 gives 65,790 / 65,536 = 1, word 257 gives 0, and word 3 over 0..2 gives 3 *
// 255 / 3 = 255.
TEST_P(Ramp, LevelAndColour) {
  const RampCase& c = GetParam();
  const std::uint32_t level = pixel_level(c.word, c.lo, c.hi);
  EXPECT_EQ(level, c.level);
  const Bgr colour = level_to_bgr(level);
  // The colour is compared in red, green, blue order, so each case's rgb reads red first even
  // though the value is a Bgr.
  EXPECT_EQ((std::array<int, 3>{colour.red, colour.green, colour.blue}), c.rgb);
}

// With lo = 0 and hi = 254 the level is the word itself, which walks the ramp's telling points.
INSTANTIATE_TEST_SUITE_P(Points, Ramp,
                         testing::Values(RampCase{"level0", 0, 0, 254, 0, {0, 0, 255}},
                                         RampCase{"level63", 63, 0, 254, 63, {0, 252, 255}},
                                         RampCase{"level64_seam", 64, 0, 254, 64, {0, 255, 255}},
                                         RampCase{"level127", 127, 0, 254, 127, {0, 255, 3}},
                                         RampCase{"level128_seam", 128, 0, 254, 128, {0, 255, 0}},
                                         RampCase{"level191", 191, 0, 254, 191, {252, 255, 0}},
                                         RampCase{"level192_seam", 192, 0, 254, 192, {255, 255, 0}},
                                         RampCase{"level254", 254, 0, 254, 254, {255, 7, 0}},
                                         RampCase{"one_value_range", 5, 5, 5, 0, {0, 0, 255}},
                                         RampCase{"two_value_range_low", 5, 5, 6, 0, {0, 0, 255}},
                                         RampCase{"two_value_range_high", 6, 5, 6, 127, {0, 255, 3}},
                                         RampCase{"full_range_top", 65535, 0, 65535, 254, {255, 7, 0}},
                                         RampCase{"full_range_truncates", 257, 0, 65535, 0, {0, 0, 255}},
                                         RampCase{"full_range_first_step", 258, 0, 65535, 1, {0, 4, 255}},
                                         RampCase{"above_hi_clamps", 3, 0, 2, 255, {255, 3, 0}},
                                         RampCase{"far_above_hi_clamps", 65535, 0, 0, 255, {255, 3, 0}},
                                         // Below lo is the coldest colour, never a wrap-round to the hottest.
                                         RampCase{"below_lo_is_coldest", 99, 100, 200, 0, {0, 0, 255}},
                                         RampCase{"zero_below_lo", 0, 65535, 65535, 0, {0, 0, 255}}),
                         CaseName{});

// A lo..hi pair that a whole image is rendered against.
struct RangeCase {
  const char* name;
  std::uint32_t lo, hi;
};

// The widths hi - lo + 1 sit on and beside powers of two (255, 256, 257; 32,767, 32,768) and at
// the ends, one value and all 65,536. This checks the division by the width both where it comes
// out exact and where it truncates.
const RangeCase RANGES[] = {
    {"one_value", 5, 5},         {"zero_only", 0, 0},      {"top_only", 65535, 65535},
    {"two_values", 100, 101},    {"scene", 7395, 8641},    {"full", 0, 65535},
    {"nearly_full", 1, 65535},   {"pow2_256", 1000, 1255}, {"pow2_minus_1", 1000, 1254},
    {"pow2_plus_1", 1000, 1256}, {"pow2_32768", 0, 32767}, {"pow2_32768_minus_1", 0, 32766},
    {"pow2_1024", 0, 1023},      {"pow2_4096", 300, 4395}, {"odd_wide", 12345, 54321},
};

class ImageMatchesFormula : public testing::TestWithParam<RangeCase> {};

// Every word of the buffer gets a different value, including the 14 ahead of the image and those
// after it. Most pixels therefore land below lo or above hi, exercising both the zero floor and
// the 255 clamp, and each pixel is compared with the tests' own formula.
TEST_P(ImageMatchesFormula, NoisyFrame) {
  const RangeCase& c = GetParam();
  auto payload = make_payload(0);
  std::uint32_t noise = 12345;
  for (std::size_t k = 0; k < PAYLOAD_BUFFER_SIZE / 2; ++k) {
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same noise on every
    // run; the top 16 bits become the word.
    noise = noise * 1103515245u + 12345u;
    set_word(*payload, k, static_cast<std::uint16_t>(noise >> 16));
  }
  const auto image = rendered(*payload, c.lo, c.hi);
  for (std::size_t r = 0; r < 120; ++r) {
    for (std::size_t col = 0; col < 160; ++col) {
      // Image row r, column c is payload word 14 + 160 r + c: row 1, column 2 is word 176.
      const std::size_t word = 14 + 160 * r + col;
      const reference::Colour want =
          reference::colour(reference::level(reference::word_at(payload->data(), word), c.lo, c.hi));
      // Rows are stored bottom-up, so row 0, column 0 starts at 54 + 480 * 119 = 57,174.
      const std::size_t at = pixel_at(r, col);
      // ASSERT stops at the first wrong pixel, with its row and column, rather than reporting up
      // to 19,200 failures.
      ASSERT_EQ((std::array<int, 3>{image[at], image[at + 1], image[at + 2]}),
                (std::array<int, 3>{want.blue, want.green, want.red}))
          << "row " << r << " column " << col;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ImageMatchesFormula, testing::ValuesIn(RANGES), CaseName{});

// lo = hi = 0 and an all-zero payload: only the 54 header bytes are checked here.
TEST(BmpImage, HeaderFieldsAtTheirOffsets) {
  const auto image = rendered(*make_payload(0), 0, 0);
  // The file size is 54 + 160 * 120 * 3 = 57,654, which is 0xE136, stored low byte first. The last
  // 24 bytes, compression through the colour counts, are all zero.
  const std::vector<unsigned char> header = {'B', 'M', 0x36, 0xE1, 0x00, 0x00,  // signature, file size 57,654
                                             0,   0,   0,    0,                 // reserved
                                             54,  0,   0,    0,                 // pixel rows start
                                             40,  0,   0,    0,                 // info header size
                                             160, 0,   0,    0,                 // width
                                             120, 0,   0,    0,  // height, positive: bottom row first
                                             1,   0,   24,   0,  // planes, bits per pixel
                                             0,   0,   0,    0,    0,    0,    0, 0, 0, 0, 0, 0,
                                             0,   0,   0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
  // Checked first so that the 54-byte slice below cannot run past the end.
  ASSERT_EQ(image.size(), 57654u);
  EXPECT_EQ(std::vector<unsigned char>(image.begin(), image.begin() + 54), header);
}

TEST(BmpImage, ChosenPixelsLandBottomUpInBgrOrder) {
  // lo = 0, hi = 254: a word's level is the word itself. Background 0 is blue, FF 00 00 in BGR.
  auto payload = make_payload(0);
  // If any of these words ahead of the image were drawn, they would show near red; the expected
  // bytes hold only blue there.
  for (std::size_t word = 0; word < 14; ++word) set_word(*payload, word, 254);  // ahead of the image
  set_pixel(*payload, 0, 0, 128);                                               // top left: green
  set_pixel(*payload, 119, 0, 64);                                              // bottom left: cyan
  set_pixel(*payload, 5, 7, 254);                                               // near red
  // Word 14 + 160 * 119 + 145 = 19,199, the last word of the statistics window; level 191 is red
  // 252, green 255.
  set_pixel(*payload, 119, 145, 191);  // last pixel inside the statistics window
  // Pixels past column 145 on this row are words 19,200 to 19,213, beyond the window but still in
  // the image.
  set_pixel(*payload, 119, 159, 192);  // the image's last pixel, word 19,213: yellow

  std::vector<unsigned char> expected(BMP_FILE_SIZE);
  // The header was checked on its own above, so it is taken from the tool's output; only the pixel
  // bytes are built here.
  const auto header = rendered(*make_payload(0), 0, 254);
  std::copy(header.begin(), header.begin() + 54, expected.begin());
  for (std::size_t at = 54; at < BMP_FILE_SIZE; at += 3) {
    // The vector starts zeroed, so setting the blue byte makes each pixel FF 00 00.
    expected[at] = 0xFF;  // blue everywhere else, the words ahead of the image included nowhere
  }
  auto put = [&](std::size_t row, std::size_t column, std::array<unsigned char, 3> bgr) {
    const std::size_t at = pixel_at(row, column);
    std::copy(bgr.begin(), bgr.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(0, 0, {0x00, 0xFF, 0x00});
  put(119, 0, {0xFF, 0xFF, 0x00});
  // Level 254 is red 255 and green 255 - 4 * 62 = 7, so BGR 00 07 FF.
  put(5, 7, {0x00, 0x07, 0xFF});
  put(119, 145, {0x00, 0xFF, 0xFC});
  put(119, 159, {0x00, 0xFF, 0xFF});

  EXPECT_EQ(rendered(*payload, 0, 254), expected);
}

// With lo = hi the width is 1, and every word equal to lo has level 0, the coldest colour, across
// the whole image.
TEST(BmpImage, AllWordsAtLoGiveBlueEverywhere) {
  const auto image = rendered(*make_payload(1000), 1000, 1000);
  for (std::size_t at = 54; at < BMP_FILE_SIZE; at += 3) {
    ASSERT_EQ(image[at], 0xFF) << at;
    ASSERT_EQ(image[at + 1], 0x00) << at;
    ASSERT_EQ(image[at + 2], 0x00) << at;
  }
}

TEST(BmpImage, ColdTailBelowLoIsBlueNotRed) {
  // The last 14 image pixels lie outside the statistics window and may fall below its lo.
  auto payload = make_payload(500);
  // Words 19,200 to 19,213 are set to 10, below lo = 500. They must come out level 0, blue, rather
  // than a wrapped difference clamped to 255.
  for (std::size_t c = 146; c < 160; ++c) set_pixel(*payload, 119, c, 10);
  const auto image = rendered(*payload, 500, 600);
  for (std::size_t c = 146; c < 160; ++c) {
    const std::size_t at = pixel_at(119, c);  // the bottom image row is the first stored row
    EXPECT_EQ((std::array<int, 3>{image[at], image[at + 1], image[at + 2]}),
              (std::array<int, 3>{0xFF, 0, 0}));
  }
}

// save_bmp on its own: the picture in place under its index's name and nothing else in the folder,
// or, when it cannot be written, the line that names it.
TEST(SaveBmp, WritesTheWholePictureUnderItsIndex) {
  // TempDir gives an empty folder, so the entry count below sees only what save_bmp left.
  TempDir dir;
  const OpenedFolder opened(dir.str());
  auto payload = make_payload(300);
  // Word 400 is above hi = 350 and clamps to red; the reference is computed against the lo..hi
  // passed in, not the frame's own range.
  set_pixel(*payload, 60, 80, 400);
  // A successful save must print nothing.
  testing::internal::CaptureStderr();
  ASSERT_EQ(save_bmp(opened.folder, *payload, 300, 350, 7), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Index 7 is named with three digits, thermal_007.bmp.
  EXPECT_EQ(read_file(dir.path() / "thermal_007.bmp"), reference::picture(payload->data(), 300, 350));
  // One entry only: no other file is left beside the picture.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A plain frame is written at index 3, then a different one at the same index; the file must hold
// the second and nothing else.
TEST(SaveBmp, SecondWriteOfAnIndexReplacesTheFirst) {
  TempDir dir;
  const OpenedFolder opened(dir.str());
  ASSERT_EQ(save_bmp(opened.folder, *make_payload(0), 0, 0, 3), 0);
  auto hotter = make_payload(0);
  set_pixel(*hotter, 0, 0, 9);
  // Word 9 is above hi = 4 and clamps to level 255.
  ASSERT_EQ(save_bmp(opened.folder, *hotter, 0, 4, 3), 0);
  EXPECT_EQ(read_file(dir.path() / "thermal_003.bmp"), reference::picture(hotter->data(), 0, 4));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SaveBmp, NamesThePictureItCouldNotWrite) {
  TempDir dir;
  const OpenedFolder opened(dir.str());
  fs::create_directory(dir.path() / "thermal_012.bmp");  // a folder where the picture should go
  testing::internal::CaptureStderr();
  // The failure shows as a nonzero return.
  EXPECT_NE(save_bmp(opened.folder, *make_payload(0), 0, 0, 12), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The path appears with forward slashes, as TempDir::str gives it. Only the prefix is fixed,
  // because the reason after the colon comes from the platform.
  EXPECT_TRUE(err.starts_with("tarnwick: cannot write " + dir.str() + "/thermal_012.bmp: ")) << err;
  // Exactly one line is written for the failure.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
