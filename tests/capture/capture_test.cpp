// The capture loop against a scripted camera: which frames are taken, what is read, what is reported
// and which pictures are written.
#include "capture/capture.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/frame_range.h"
#include "fake_usb/fake_usb.h"
#include "helpers/camera_script.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "helpers/frames_saved.h"
#include "helpers/opened_folder.h"
#include "helpers/payload.h"
#include "helpers/reference_picture.h"
#include "helpers/temp_dir.h"
#include "protocol/protocol.h"

namespace {

namespace fs = std::filesystem;

class CaptureLoop : public testing::Test {
 protected:
  void SetUp() override { handle_ = fake_usb::open_camera(); }
  void TearDown() override { libusb_close(handle_); }

  CaptureResult capture() { return capture_to(dir_.str()); }
  CaptureResult capture_to(const std::string& output_dir) {
    const OpenedFolder opened(output_dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const CaptureResult result = capture_frames(handle_, opened.folder, {stop_, stop_key_});
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return result;
  }

  libusb_device_handle* handle_ = nullptr;
  std::atomic<bool> stop_{false};
  const char* stop_key_ = "Ctrl-C";
  TempDir dir_;
  std::string out_;
  std::string err_;
};

const std::string SILENCE_NOTICE = "tarnwick: the camera has stopped answering: trying up to ";

// The line that ends a run whose camera stopped answering after `frames` frames.
std::string stopped_line(std::size_t frames, const char* error) {
  return "tarnwick: the camera stopped answering after frame " + std::to_string(frames - 1) + ": " +
         frames_saved(frames) + "; the last read failed: " + error + "\n";
}

// One scripted camera behaviour: what the camera sends on 0x81, and what the loop must make of it.
// The script is followed by silence (every read times out) until the 600 passes are spent.
struct StreamCase {
  const char* name;
  std::function<void()> camera;
  std::string reads;  // frame reads while the script lasts: 'h' header, 'p' payload (spaces ignored)
  std::vector<std::string> lines;  // report lines after the banner
  std::string err = "";            // standard error after the silence's notice, when no frame came
};

class Stream : public CaptureLoop, public testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, TakesExactlyTheFramesTheRulesAllow) {
  const StreamCase& c = GetParam();
  c.camera();
  const CaptureResult result = capture();

  std::string expected_out = BANNER;
  for (const auto& line : c.lines) expected_out += line + "\n";
  EXPECT_EQ(out_, expected_out);
  // The silence is told of once (the notice has tests of its own), then why the run ended short.
  ASSERT_TRUE(err_.starts_with(SILENCE_NOTICE)) << err_;
  EXPECT_EQ(err_.substr(err_.find('\n') + 1),
            c.lines.empty() ? c.err : stopped_line(c.lines.size(), "LIBUSB_ERROR_TIMEOUT"));
  EXPECT_EQ(result.camera_stopped, !c.lines.empty());
  // The scripted reads, then header reads into the silence until the 600th pass.
  std::string script = c.reads;
  std::erase(script, ' ');
  const std::string reads = frame_reads();
  EXPECT_EQ(reads.substr(0, script.size()), script);
  const auto headers = static_cast<std::size_t>(std::count(script.begin(), script.end(), 'h'));
  EXPECT_EQ(reads.substr(std::min(script.size(), reads.size())), std::string(600 - headers, 'h'));
  EXPECT_EQ(result.passes, 600);
  EXPECT_EQ(result.frames_taken, static_cast<int>(c.lines.size()));
  EXPECT_EQ(result.pictures_lost, 0);
  // One whole picture per report line, and no other.
  std::size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    ++pictures;
    EXPECT_EQ(entry.file_size(), 57654u) << entry.path();
  }
  EXPECT_EQ(pictures, c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i)
    EXPECT_TRUE(fs::exists(dir_.path() / ("thermal_00" + std::to_string(i) + ".bmp"))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Camera, Stream,
    testing::Values(
        StreamCase{"silent_camera",
                   [] {},
                   "",
                   {},
                   "tarnwick: no frame came from the camera in 600 passes; the last read failed: "
                   "LIBUSB_ERROR_TIMEOUT\n"},
        StreamCase{"first_counter_all_ones_is_a_repeat",
                   [] {
                     send_header(0xFFFFFFFF);
                     send_frame(0, 500);
                   },
                   "h hp",
                   {"frame 0 cnt=0 type=1 range=[500..500]"}},
        StreamCase{"repeats_skipped",
                   [] {
                     send_frame(5, 500);
                     send_header(5);
                     send_header(5);
                     send_frame(6, 510, 2);
                   },
                   "hp h h hp",
                   {"frame 0 cnt=5 type=1 range=[500..500]", "frame 1 cnt=6 type=2 range=[510..510]"}},
        StreamCase{
            "counter_down_or_jumping_is_new",
            [] {
              send_frame(10, 500);
              send_frame(3, 501);
              send_frame(0x80000000, 502, 255);
              send_frame(10, 503);
            },
            "hp hp hp hp",
            {"frame 0 cnt=10 type=1 range=[500..500]", "frame 1 cnt=3 type=1 range=[501..501]",
             "frame 2 cnt=2147483648 type=255 range=[502..502]", "frame 3 cnt=10 type=1 range=[503..503]"}},
        StreamCase{"header_of_27_bytes_rejected_28_and_64_taken",
                   [] {
                     send_header(7, 1, 27);
                     send_header(7, 1, 28);
                     send_payload(payload_bytes(500));
                     send_header(8, 1, 64);
                     send_payload(payload_bytes(501));
                   },
                   "h hp hp",
                   {"frame 0 cnt=7 type=1 range=[500..500]", "frame 1 cnt=8 type=1 range=[501..501]"}},
        StreamCase{"header_longer_than_64_overflows",
                   [] {
                     send_header(7, 1, 65);
                     send_frame(7, 500);
                   },
                   "h hp",
                   {"frame 0 cnt=7 type=1 range=[500..500]"}},
        // The magic is checked on all four bytes: each of these is wrong in one of them only.
        StreamCase{"wrong_magic_rejected",
                   [] {
                     for (std::uint32_t magic : {0x1BB1B11Cu, 0x1BB1B01Bu, 0x1BB0B11Bu, 0x1AB1B11Bu})
                       fake_usb::queue_in(EP_FRAME_IN, {0, header_packet(7, 1, 28, magic)});
                     send_frame(7, 500);
                   },
                   "h h h h hp",
                   {"frame 0 cnt=7 type=1 range=[500..500]"}},
        // The window's first word is its hottest and its last word its coolest; the words past the
        // window (the image's last 14 pixels) count for neither.
        StreamCase{"range_over_the_whole_window_only",
                   [] {
                     auto payload = make_payload(500);
                     set_word(*payload, 0, 900);
                     set_word(*payload, 19199, 100);
                     set_word(*payload, 19200, 50);
                     set_word(*payload, 19213, 950);
                     send_header(7);
                     send_payload({payload->begin(), payload->end()});
                   },
                   "hp",
                   {"frame 0 cnt=7 type=1 range=[100..900]"}},
        StreamCase{"header_read_errors_end_the_pass",
                   [] {
                     send_error(LIBUSB_ERROR_TIMEOUT);
                     send_error(LIBUSB_ERROR_PIPE);
                     fake_usb::queue_in(EP_FRAME_IN, {LIBUSB_ERROR_OVERFLOW, header_packet(7, 1, 64)});
                     send_frame(7, 500);
                   },
                   "h h h hp",
                   {"frame 0 cnt=7 type=1 range=[500..500]"}},
        StreamCase{"short_payload_then_same_counter_skipped",
                   [] {
                     send_header(7);
                     send_payload(payload_bytes(500, 38399));
                     send_header(7);
                     send_frame(8, 502);
                   },
                   "hp h hp",
                   {"frame 0 cnt=8 type=1 range=[502..502]"}},
        StreamCase{"failed_payload_then_same_counter_skipped",
                   [] {
                     send_header(7);
                     send_error(LIBUSB_ERROR_TIMEOUT);
                     send_header(7);
                     send_header(8);
                     fake_usb::queue_in(EP_FRAME_IN, {0, payload_bytes(502, 40002)});  // overflows
                     send_frame(9, 503);
                   },
                   "hp h hp hp",
                   {"frame 0 cnt=9 type=1 range=[503..503]"}},
        StreamCase{"payload_of_exactly_38400_and_of_40000_taken",
                   [] {
                     send_header(1);
                     send_payload(payload_bytes(500, 38400));
                     send_header(2);
                     send_payload(payload_bytes(600, 40000));
                   },
                   "hp hp",
                   {"frame 0 cnt=1 type=1 range=[500..500]", "frame 1 cnt=2 type=1 range=[600..600]"}}),
    CaseName{});

// A run that took some frames but not 60: one line says whether the camera stopped answering (its
// reads failed to the end) or kept answering with too few new frames. While reads keep failing,
// one notice after 10 s of them (a timeout is 2 s on the fake USB's clock), however long they go on.
struct ShortRunCase {
  const char* name;
  std::function<void()> camera;  // after three frames
  std::string err;
  bool stopped;
};

class ShortRun : public CaptureLoop, public testing::WithParamInterface<ShortRunCase> {};

TEST_P(ShortRun, SaysWhyOnce) {
  for (std::uint32_t counter = 1; counter <= 3; ++counter) send_frame(counter, 500);
  GetParam().camera();
  const CaptureResult result = capture();
  EXPECT_EQ(result.frames_taken, 3);
  EXPECT_EQ(result.passes, 600);
  EXPECT_EQ(result.camera_stopped, GetParam().stopped);
  EXPECT_EQ(err_, GetParam().err);
}

const std::string TIMEOUT_NOTICE =
    SILENCE_NOTICE + "592 more passes, up to 20 minutes; Ctrl-C ends the run and stops the camera\n";

void repeat_to_the_end() {
  for (int pass = 0; pass < 600; ++pass) send_header(3);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ShortRun,
    testing::Values(
        ShortRunCase{"timed_out_to_the_end", [] {}, TIMEOUT_NOTICE + stopped_line(3, "LIBUSB_ERROR_TIMEOUT"),
                     true},
        // A stall fails at once: 597 of them take no time to tell of.
        ShortRunCase{"stalled_to_the_end",
                     [] {
                       for (int pass = 0; pass < 600; ++pass) send_error(LIBUSB_ERROR_PIPE);
                     },
                     stopped_line(3, "LIBUSB_ERROR_PIPE"), true},
        ShortRunCase{"answered_to_the_end_with_the_same_frame", repeat_to_the_end,
                     "tarnwick: the camera kept answering but sent only 3 distinct frames in "
                     "600 passes\n",
                     false},
        // Every read brings more than it has room for: answered, not silent.
        ShortRunCase{"overflowing_to_the_end",
                     [] {
                       for (int pass = 0; pass < 600; ++pass)
                         fake_usb::queue_in(EP_FRAME_IN, {LIBUSB_ERROR_OVERFLOW, header_packet(4, 1, 64)});
                     },
                     "tarnwick: the camera kept answering but sent only 3 distinct frames in "
                     "600 passes\n",
                     false},
        // Silent for 8 s, then for 10: the notice comes 10 s into a silence.
        ShortRunCase{"answering_again_after_a_silence",
                     [] {
                       for (int pass = 0; pass < 4; ++pass) send_error(LIBUSB_ERROR_TIMEOUT);
                       send_header(3);
                       for (int pass = 0; pass < 5; ++pass) send_error(LIBUSB_ERROR_TIMEOUT);
                       repeat_to_the_end();
                     },
                     SILENCE_NOTICE + "587 more passes, up to 20 minutes; Ctrl-C ends the run and stops the "
                                      "camera\ntarnwick: the camera kept answering but sent only 3 distinct "
                                      "frames in 600 passes\n",
                     false}),
    CaseName{});

// The notice names only a way to stop the run that works: none when Ctrl-C and SIGTERM were both
// ignored when the tool started, and no notice at all once a stop has been asked for.
struct NoticeCase {
  const char* name;
  const char* stop_key;
  bool stop_during_the_silence;
  std::string err;
};

class Notice : public CaptureLoop, public testing::WithParamInterface<NoticeCase> {};

TEST_P(Notice, TellsOnlyWhatHelps) {
  const NoticeCase& c = GetParam();
  send_frame(1, 500);
  stop_key_ = c.stop_key;
  // After the frame's two reads, the fifth read of the silence ends 10 s into it: the notice's moment.
  if (c.stop_during_the_silence) fake_usb::during_read(EP_FRAME_IN, 7, [this] { stop_.store(true); });
  const CaptureResult result = capture();
  EXPECT_EQ(result.interrupted, c.stop_during_the_silence);
  EXPECT_EQ(err_, c.err);
}

const std::string NOTICE_START = SILENCE_NOTICE + "594 more passes, up to 20 minutes";

INSTANTIATE_TEST_SUITE_P(
    Stops, Notice,
    testing::Values(NoticeCase{"ctrl_c", "Ctrl-C", false,
                               NOTICE_START + "; Ctrl-C ends the run and stops the camera\n" +
                                   stopped_line(1, "LIBUSB_ERROR_TIMEOUT")},
                    NoticeCase{"ctrl_c_ignored", "SIGTERM", false,
                               NOTICE_START + "; SIGTERM ends the run and stops the camera\n" +
                                   stopped_line(1, "LIBUSB_ERROR_TIMEOUT")},
                    NoticeCase{"every_stop_ignored", nullptr, false,
                               NOTICE_START + "\n" + stopped_line(1, "LIBUSB_ERROR_TIMEOUT")},
                    NoticeCase{"stop_asked_during_the_silence", "Ctrl-C", true, ""}),
    CaseName{});

// A stalled frame endpoint stays halted until the host clears it: cleared before the next pass, and
// only after a stall.
TEST_F(CaptureLoop, StalledFrameEndpointIsClearedBeforeTheNextPass) {
  send_frame(1, 500);
  send_error(LIBUSB_ERROR_PIPE);
  send_header(2);
  send_error(LIBUSB_ERROR_PIPE);  // the payload read stalls
  send_error(LIBUSB_ERROR_TIMEOUT);
  send_frame(3, 502);
  const CaptureResult result = capture();
  EXPECT_EQ(result.frames_taken, 2);
  const Lines trace = fake_usb::trace();
  const Lines expected = {"in 81 64", "in 81 40000", "in 81 64",      "clear-halt 81",
                          "in 81 64", "in 81 40000", "clear-halt 81", "in 81 64",
                          "in 81 64", "in 81 40000", "in 81 64"};
  ASSERT_GE(trace.size(), expected.size());
  EXPECT_EQ(Lines(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "clear-halt 81"), 2);
}

// A stop that comes while a new header is read: its payload is not read.
TEST_F(CaptureLoop, StopDuringAHeaderReadReadsNoPayload) {
  send_frame(1, 500);
  send_frame(2, 501);
  fake_usb::during_read(EP_FRAME_IN, 3, [this] { stop_ = true; });
  const CaptureResult result = capture();
  EXPECT_TRUE(result.interrupted);
  EXPECT_EQ(result.frames_taken, 1);
  EXPECT_EQ(frame_reads(), "hph");
}

TEST_F(CaptureLoop, StopsAtSixtyFrames) {
  for (std::uint32_t counter = 0; counter < 70; ++counter)
    send_frame(counter, static_cast<std::uint16_t>(counter));
  const CaptureResult result = capture();
  EXPECT_EQ(result.frames_taken, 60);
  EXPECT_EQ(result.passes, 60);
  std::string every_frame;
  for (int i = 0; i < 60; ++i) every_frame += "hp";
  EXPECT_EQ(frame_reads(), every_frame);  // no 61st header read
  EXPECT_TRUE(fs::exists(dir_.path() / "thermal_059.bmp"));
  EXPECT_FALSE(fs::exists(dir_.path() / "thermal_060.bmp"));
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 61);
}

struct PacedCase {
  const char* name;
  int every;  // a new frame every `every` passes, repeats in between
  int frames;
  std::size_t header_reads;
};

class Paced : public CaptureLoop, public testing::WithParamInterface<PacedCase> {};

TEST_P(Paced, BoundsAreTestedBeforeEveryPass) {
  const PacedCase& c = GetParam();
  for (int pass = 0; pass < 700; ++pass) {
    const auto counter = static_cast<std::uint32_t>(pass / c.every);
    if (pass % c.every == 0) {
      send_frame(counter, 500);
    } else {
      send_header(counter);
    }
  }
  const CaptureResult result = capture();
  EXPECT_EQ(result.frames_taken, c.frames);
  const std::string reads = frame_reads();
  EXPECT_EQ(static_cast<std::size_t>(std::count(reads.begin(), reads.end(), 'h')), c.header_reads);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 'p'), c.frames);
  EXPECT_EQ(result.passes, static_cast<int>(c.header_reads));
}

INSTANTIATE_TEST_SUITE_P(Rates, Paced,
                         testing::Values(PacedCase{"every_15th_pass_runs_out_of_passes", 15, 40, 600},
                                         PacedCase{"every_10th_pass_just_fits", 10, 60, 591},
                                         PacedCase{"every_9th_pass_reaches_60", 9, 60, 532},
                                         PacedCase{"every_11th_pass_falls_short", 11, 55, 600}),
                         CaseName{});

TEST(FrameRange, TakesTheFirst19200WordsNotTheImage) {
  auto payload = make_payload(1000);
  set_word(*payload, 0, 1200);     // ahead of the image, inside the window
  set_word(*payload, 19199, 800);  // last word of the window
  set_word(*payload, 19200, 5);    // the image's last 14 pixels lie outside it
  set_word(*payload, 19213, 60000);
  const FrameRange range = frame_range(*payload);
  EXPECT_EQ(range.lo, 800u);
  EXPECT_EQ(range.hi, 1200u);
}

TEST(FrameRange, ExtremesAndEqualWords) {
  auto payload = make_payload(0xFFFF);
  EXPECT_EQ(frame_range(*payload).lo, 0xFFFFu);
  EXPECT_EQ(frame_range(*payload).hi, 0xFFFFu);
  set_word(*payload, 9000, 0);
  EXPECT_EQ(frame_range(*payload).lo, 0u);
  EXPECT_EQ(frame_range(*payload).hi, 0xFFFFu);
}

TEST_F(CaptureLoop, ReportLinesAndPicturesOfARun) {
  // Three frames with distinct scenes; each picture must be the rendering of its own payload.
  std::vector<std::unique_ptr<Payload>> sent;
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto payload = make_payload(static_cast<std::uint16_t>(3000 + 100 * i));
    for (std::size_t r = 0; r < 80; ++r)
      set_pixel(*payload, r, 2 * r, static_cast<std::uint16_t>(3050 + 10 * r + i));
    set_word(*payload, 3, static_cast<std::uint16_t>(2900 - i));  // ahead of the image
    sent.push_back(std::move(payload));
  }
  const unsigned types[] = {1, 4, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    send_header(static_cast<std::uint32_t>(517 + i), types[i], 64);
    send_payload({sent[i]->begin(), sent[i]->end()});
    if (i == 1) send_header(518, 4, 64);  // a repeat between frames
  }

  capture();

  EXPECT_EQ(out_, BANNER +
                      "frame 0 cnt=517 type=1 range=[2900..3840]\n"
                      "frame 1 cnt=518 type=4 range=[2899..3841]\n"
                      "frame 2 cnt=519 type=1 range=[2898..3842]\n");
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = "thermal_00" + std::to_string(i) + ".bmp";
    EXPECT_EQ(read_file(dir_.path() / name), reference::picture(sent[i]->data())) << name;
  }
}

TEST_F(CaptureLoop, ExactMinimumPayloadKeepsTheBufferTail) {
  // The image's last 14 pixels lie past byte 38,399, because the picture starts 14 words into the
  // payload: a 38,400-byte payload leaves them as the buffer held them, zero before any frame (the
  // coldest blue), and later what the previous frame left.
  send_header(1);
  send_payload(payload_bytes(500, 38400));
  auto hot_tail = make_payload(500);
  for (std::size_t c = 146; c < 160; ++c) set_pixel(*hot_tail, 119, c, 900);
  send_header(2);
  send_payload({hot_tail->begin(), hot_tail->end()});
  send_header(3);
  send_payload(payload_bytes(500, 38400));

  capture();

  auto tail_of = [&](const char* name) {
    const auto picture = read_file(dir_.path() / name);
    std::vector<unsigned char> tail;
    for (std::size_t c = 146; c < 160; ++c)  // bottom image row: the first stored row
      tail.insert(tail.end(), picture.begin() + static_cast<std::ptrdiff_t>(pixel_at(119, c)),
                  picture.begin() + static_cast<std::ptrdiff_t>(pixel_at(119, c) + 3));
    return tail;
  };
  std::vector<unsigned char> blue, hottest;
  for (int i = 0; i < 14; ++i) {
    blue.insert(blue.end(), {0xFF, 0x00, 0x00});
    hottest.insert(hottest.end(), {0x00, 0x03, 0xFF});
  }
  EXPECT_EQ(tail_of("thermal_000.bmp"), blue);
  EXPECT_EQ(tail_of("thermal_001.bmp"), hottest);  // its own tail, above its window's hi
  EXPECT_EQ(tail_of("thermal_002.bmp"), hottest);  // left over from the frame before
}

}  // namespace
