// Error lines: the prefix, the newline, and names in other scripts kept intact.
#include "common/print_error.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers/case_name.h"

namespace {

// Redirected (a file, a pipe), the line stays UTF-8 bytes on every platform.
TEST(ErrorLine, RedirectedItIsTheUtf8Bytes) {
  testing::internal::CaptureStderr();
  print_error("cannot create %s: %s", "C:/Users/Zo\u00eb/\u0141ukasz", "Access is denied.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwick: cannot create C:/Users/Zo\u00eb/\u0141ukasz: Access is denied.\n");
}

TEST(ErrorLine, TooLongALineIsCutButStillEndsTheLine) {
  testing::internal::CaptureStderr();
  print_error("%s", std::string(5000, 'x').c_str());
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("tarnwick: xxx")) << line.substr(0, 20);
  EXPECT_TRUE(line.ends_with("x\n"));
  EXPECT_LT(line.size(), 2048u);
}

#ifdef _WIN32
// What a console is given instead of the bytes.
struct ConversionCase {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

class ForTheConsole : public testing::TestWithParam<ConversionCase> {};

TEST_P(ForTheConsole, Utf8BecomesUtf16) {
  wchar_t out[64];
  const std::size_t units = utf8_to_utf16(GetParam().utf8.c_str(), out, 64);
  EXPECT_EQ(std::wstring(out, units), GetParam().utf16);
  EXPECT_EQ(out[units], L'\0');
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ForTheConsole,
    testing::Values(ConversionCase{"ascii", "C:/Users/Kim", L"C:/Users/Kim"},
                    ConversionCase{"latin", "C:/Users/Zo\xC3\xAB", L"C:/Users/Zo\u00EB"},
                    ConversionCase{"polish", "\xC5\x81ukasz", L"\u0141ukasz"},
                    ConversionCase{"outside_the_basic_plane", "\xF0\x9F\x93\xB7", L"\xD83D\xDCF7"},
                    // A stray byte shows as the replacement mark, and the rest of the line stays.
                    ConversionCase{"not_utf8",
                                   "a\xFF"
                                   "b",
                                   L"a\uFFFDb"}),
    CaseName{});

TEST(ForTheConsole, WhatDoesNotFitGivesAnEmptyText) {
  wchar_t out[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(utf8_to_utf16("C:/Users", out, 4), 0u);
  EXPECT_EQ(out[0], L'\0');
}
#endif

}  // namespace
