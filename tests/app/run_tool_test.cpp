// Whole runs of the tool through its driver, against the fake USB.
#include "app/run_tool.h"

#include <fcntl.h>
#include <libusb.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/console_window.h"
#include "app/default_folder.h"
#include "app/interrupt.h"
#include "app/standard_streams.h"
#include "fake_usb/fake_usb.h"
#include "helpers/camera_script.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "helpers/frames_saved.h"
#include "helpers/platform_errors.h"
#include "helpers/temp_dir.h"
#include "protocol/protocol.h"
#include "storage/picture_folder.h"

namespace {

namespace fs = std::filesystem;
using fake_usb::Call;

struct ToolRun {
  int status;
  int pictures_saved;
  std::string out;
  std::string err;
};

ToolRun run_captured(const std::string& output_dir,
                     const std::atomic<bool>& interrupted = std::atomic<bool>{false}) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int saved = -1;
  const int status = run_tool(output_dir.c_str(), interrupted, "Ctrl-C", saved);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, saved, out, testing::internal::GetCapturedStderr()};
}

struct NoCameraCase {
  const char* name;
  std::vector<fake_usb::Device> devices;
  int init_status;
  int list_status;
  Lines trace;
  std::vector<std::string> err = {};  // parts of the one line on standard error; none: it stays empty
  int claim_status = 0;
};

// The camera that would not open is named, with libusb's error and, on Linux, the udev rule to install.
#ifdef _WIN32
const std::vector<std::string> ACCESS_DENIED = {"bus 001 device 002", "LIBUSB_ERROR_ACCESS"};
#else
const std::vector<std::string> ACCESS_DENIED = {"bus 001 device 002", "LIBUSB_ERROR_ACCESS",
                                                "70-tarnwick.rules"};
#endif

class NoCamera : public testing::TestWithParam<NoCameraCase> {};

TEST_P(NoCamera, SaysNoDeviceAndExitsWithOneSendingNothing) {
  const NoCameraCase& c = GetParam();
  fake_usb::reset();
  fake_usb::set_init_status(c.init_status);
  fake_usb::set_device_list_status(c.list_status);
  for (const auto& device : c.devices) fake_usb::add_device(device);
  fake_usb::fail(Call::claim_interface, c.claim_status);
  TempDir dir;

  const ToolRun run = run_captured(dir.str() + "/pictures");

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.pictures_saved, 0);
  EXPECT_EQ(run.out, "no device\n");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.err.empty() ? 0 : 1) << run.err;
  for (const auto& part : c.err)
    EXPECT_NE(run.err.find(part), std::string::npos) << part << " in " << run.err;
  EXPECT_EQ(fake_usb::trace(), c.trace);
  EXPECT_EQ(fake_usb::live_device_references(), 0);
  EXPECT_EQ(fake_usb::open_handles(), 0);
  // Nothing is created without a camera; a camera held by another program was found, its folder made.
  EXPECT_EQ(fs::exists(dir.path() / "pictures"), c.claim_status != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoCamera,
    testing::Values(NoCameraCase{"nothing_attached", {}, 0, 0, {"init", "list", "free list unref", "exit"}},
                    NoCameraCase{"other_vendor",
                                 {{0x1D6B, 2}},
                                 0,
                                 0,
                                 {"init", "list", "descriptor #0", "free list unref", "exit"}},
                    NoCameraCase{"camera_will_not_open",
                                 {{0x833C, 1, 0, LIBUSB_ERROR_ACCESS}},
                                 0,
                                 0,
                                 {"init", "list", "descriptor #0", "open #0", "free list unref", "exit"},
                                 ACCESS_DENIED},
                    // Without the library there is no camera to find, and no context to release.
                    NoCameraCase{"library_init_fails",
                                 {{}},
                                 LIBUSB_ERROR_OTHER,
                                 0,
                                 {"init"},
                                 {"tarnwick: cannot start libusb: LIBUSB_ERROR_OTHER\n"}},
                    NoCameraCase{"device_list_fails",
                                 {{}},
                                 0,
                                 LIBUSB_ERROR_NO_MEM,
                                 {"init", "list", "exit"},
                                 {"tarnwick: cannot list the USB devices: LIBUSB_ERROR_NO_MEM\n"}},
                    // Another program holds the camera: nothing is sent to it, and nothing released.
                    NoCameraCase{
                        "interface_held_by_another_program",
                        {{}},
                        0,
                        0,
                        {"init", "list", "descriptor #0", "open #0", "free list unref", "configuration 2",
                         "configuration 1", "claim 0", "close #0", "exit"},
                        {"tarnwick: cannot claim interface 0 of the camera: LIBUSB_ERROR_BUSY: another "
                         "program is using the camera; close it, then run again\n"},
                        LIBUSB_ERROR_BUSY}),
    CaseName{});

class WithCamera : public testing::Test {
 protected:
  void SetUp() override {
    fake_usb::reset();
    fake_usb::add_device({});
  }

  // The whole run's traffic: find, start (its first `startup` lines), the given frame reads, stop,
  // release.
  static Lines run_traffic(const std::string& frame_reads, std::size_t startup = STARTUP.size(),
                           bool shutdown_reply = true) {
    Lines expected = {"init", "list", "descriptor #0", "open #0", "free list unref"};
    expected.insert(expected.end(), STARTUP.begin(), STARTUP.begin() + static_cast<std::ptrdiff_t>(startup));
    for (char read : frame_reads) expected.push_back(read == 'h' ? "in 81 64" : "in 81 40000");
    const Lines shutdown = shutdown_reply ? SHUTDOWN : unanswered(SHUTDOWN, {1});
    expected.insert(expected.end(), shutdown.begin(), shutdown.end());
    expected.insert(expected.end(), {"release 0", "close #0", "exit"});
    return expected;
  }

  TempDir dir_;
};

// What went wrong with the camera is printed on standard error with libusb's error; standard output
// and the traffic stay as they are. A capture that got no frame, whose camera stopped answering, or
// that lost its camera, ends with 3; one whose camera answered to the end keeps 0.
struct ExplainedCase {
  const char* name;
  void (*camera)();  // the camera's behaviour besides its frames
  int frames;        // frames the camera sends at first (fills 500, 501, ...)
  int status;
  std::string reads;
  // In the one line on standard error besides the notice of a silence; none: standard error empty.
  std::vector<std::string> parts;
  bool shutdown_reply = true;  // the shutdown command's write went out, so its reply was read
};

class Explained : public WithCamera, public testing::WithParamInterface<ExplainedCase> {};

TEST_P(Explained, SaysWhyAndChangesNothingElse) {
  const ExplainedCase& c = GetParam();
  for (int i = 0; i < c.frames; ++i)
    send_frame(static_cast<std::uint32_t>(i + 1), static_cast<std::uint16_t>(500 + i));
  c.camera();

  const ToolRun run = run_captured(dir_.str());

  EXPECT_EQ(run.status, c.status);
  std::string out = BANNER;
  for (int i = 0; i < c.frames; ++i)
    out += "frame " + std::to_string(i) + " cnt=" + std::to_string(i + 1) + " type=1 range=[" +
           std::to_string(500 + i) + ".." + std::to_string(500 + i) + "]\n";
  EXPECT_EQ(run.out, out);
  std::string err = run.err;
  if (err.starts_with("tarnwick: the camera has stopped answering: ")) err.erase(0, err.find('\n') + 1);
  if (c.parts.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_TRUE(err.starts_with("tarnwick: ")) << run.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << run.err;
  }
  for (const auto& part : c.parts) EXPECT_NE(err.find(part), std::string::npos) << part << " in " << run.err;
  EXPECT_EQ(fake_usb::trace(), run_traffic(c.reads, STARTUP.size(), c.shutdown_reply));
  // 2 s a transfer is what bounds a silent camera's run of 600 passes, and when its notice comes.
  for (const auto& e : fake_usb::events()) {
    if (e.call != Call::bulk_in && e.call != Call::bulk_out) continue;
    EXPECT_EQ(e.timeout, 2000u) << fake_usb::describe(e);
  }
  EXPECT_EQ(fake_usb::open_handles(), 0);
  EXPECT_EQ(fake_usb::live_device_references(), 0);
}

const std::string TWO_FRAMES = "hphp" + std::string(598, 'h');

INSTANTIATE_TEST_SUITE_P(
    Runs, Explained,
    testing::Values(
        ExplainedCase{"stopped_answering_after_two_frames",
                      [] {},
                      2,
                      3,
                      TWO_FRAMES,
                      {"the camera stopped answering after frame 1: 2 frames saved", "LIBUSB_ERROR_TIMEOUT"}},
        ExplainedCase{"answered_to_the_end_with_two_frames",
                      [] {
                        for (int i = 0; i < 598; ++i) send_header(2);
                      },
                      2,
                      0,
                      TWO_FRAMES,
                      {"the camera kept answering but sent only 2 distinct frames in 600 passes"}},
        ExplainedCase{"silent_camera",
                      [] {},
                      0,
                      3,
                      std::string(600, 'h'),
                      {"no frame came from the camera in 600 passes", "LIBUSB_ERROR_TIMEOUT"}},
        // Every read succeeds with nothing in it: no read failed, and none is named.
        ExplainedCase{"empty_transfers_only",
                      [] {
                        for (int i = 0; i < 600; ++i) fake_usb::queue_in(EP_FRAME_IN, {0, {}});
                      },
                      0,
                      3,
                      std::string(600, 'h'),
                      {"no frame came from the camera in 600 passes: every read came back empty"}},
        ExplainedCase{"headers_but_none_valid",
                      [] {
                        for (int i = 0; i < 600; ++i)
                          fake_usb::queue_in(EP_FRAME_IN, {0, header_packet(7, 1, 28, 0x1BB1B11C)});
                      },
                      0,
                      3,
                      std::string(600, 'h'),
                      {"no frame came from the camera in 600 passes", "no valid frame"}},
        // Gone after two frames: printed once, with the frames saved; the remaining reads fail at
        // once and the failed shutdown command adds nothing.
        ExplainedCase{"camera_disconnected",
                      [] {
                        for (int i = 0; i < 598; ++i) send_error(LIBUSB_ERROR_NO_DEVICE);
                        for (int i = 0; i < 7; ++i) fake_usb::queue_out(0);
                        fake_usb::queue_out(LIBUSB_ERROR_NO_DEVICE);
                      },
                      2,
                      3,
                      TWO_FRAMES,
                      {"the camera was disconnected: 2 frames saved"},
                      false}),
    CaseName{});

// Where the pictures go, whatever happens to the folder: every frame is still reported and the
// camera stopped as usual; a refused folder or a lost picture is one line and exit status 2.
struct FolderCase {
  const char* name;
  const char* folder;  // under the test's own folder
  // Prepares the folder; returns the standard error expected.
  std::string (*prepare)(const fs::path& dir, const fs::path& folder);
  int status;
  std::vector<std::string> pictures;  // whole pictures in the folder afterwards, and no other
  bool needs_root = false;
};

class FolderOutcome : public WithCamera, public testing::WithParamInterface<FolderCase> {};

TEST_P(FolderOutcome, EveryFrameReportedPicturesAsTheFolderAllows) {
  const FolderCase& c = GetParam();
#ifndef _WIN32
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
#endif
  const fs::path folder = dir_.path() / c.folder;
  const std::string err = c.prepare(dir_.path(), folder);
  send_frame(1, 500);
  send_frame(2, 501);
  send_frame(3, 502);
  for (int pass = 3; pass < 600; ++pass) send_header(3);  // a camera that answers to the end

  const ToolRun run = run_captured(folder.generic_string());

  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, BANNER +
                         "frame 0 cnt=1 type=1 range=[500..500]\nframe 1 cnt=2 type=1 range=[501..501]\n"
                         "frame 2 cnt=3 type=1 range=[502..502]\n");
  EXPECT_EQ(run.err,
            err + "tarnwick: the camera kept answering but sent only 3 distinct frames in 600 passes\n");
  EXPECT_EQ(fake_usb::trace(), run_traffic("hphphp" + std::string(597, 'h')));
  std::vector<std::string> pictures;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename().string().find("thermal_") == std::string::npos)
      continue;
    pictures.push_back(fs::relative(entry.path(), folder).generic_string());
    EXPECT_EQ(entry.file_size(), 57654u) << entry.path();
  }
  std::sort(pictures.begin(), pictures.end());
  EXPECT_EQ(pictures, c.pictures);
  EXPECT_EQ(run.pictures_saved, static_cast<int>(c.pictures.size()));
}

#ifndef _WIN32
std::string unsafe(const fs::path& folder, const char* why) {
  return "tarnwick: " + folder.string() + " is not safe to write to: " + why + "\n";
}
#endif

const std::vector<std::string> ALL_THREE = {"thermal_000.bmp", "thermal_001.bmp", "thermal_002.bmp"};

const std::vector<FolderCase> FOLDERS = {
    {"created_with_its_parents", "new/nested", [](const fs::path&, const fs::path&) { return std::string(); },
     0, ALL_THREE},
    {"one_name_taken_by_a_folder",
     "pictures",
     [](const fs::path&, const fs::path& folder) {
       fs::create_directories(folder / "thermal_001.bmp");
       return "tarnwick: cannot write " + folder.generic_string() +
              "/thermal_001.bmp: " + std::strerror(PICTURE_NAME_IS_A_FOLDER_ERROR) + "\n";
     },
     2,
     {"thermal_000.bmp", "thermal_002.bmp"}},
#ifndef _WIN32
    {"a_file",
     "pictures",
     [](const fs::path&, const fs::path& folder) {
       std::ofstream(folder) << "a file where the folder should be";
       return "tarnwick: cannot open " + folder.string() + ": " + std::strerror(ENOTDIR) + "\n";
     },
     2,
     {}},
    {"a_link_to_another_folder",
     "pictures",
     [](const fs::path& dir, const fs::path& folder) {
       fs::create_directory(dir / "elsewhere");
       fs::create_directory_symlink(dir / "elsewhere", folder);
       return unsafe(folder, "it is a symbolic link");
     },
     2,
     {}},
    {"belongs_to_another_user",
     "pictures",
     [](const fs::path&, const fs::path& folder) {
       fs::create_directory(folder);
       EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
       return unsafe(folder, "it belongs to user 65534");
     },
     2,
     {},
     true},
    {"writable_by_every_user",
     "pictures",
     [](const fs::path&, const fs::path& folder) {
       fs::create_directory(folder);
       fs::permissions(folder, fs::perms::all);
       return unsafe(folder, "every user can write to it");
     },
     2,
     {}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Folders, FolderOutcome, testing::ValuesIn(FOLDERS), CaseName{});

// A folder on a hung network mount blocks where it is made or opened: the camera must not be
// streaming by then, where only SIGKILL would end the tool.
TEST_F(WithCamera, FolderReadyBeforeTheCameraIsStarted) {
  const fs::path folder = dir_.path() / "pictures";
  bool ready_at_the_first_command = false;
  fake_usb::during_read(EP_CMD_IN, 1, [&] { ready_at_the_first_command = fs::is_directory(folder); });
  send_frame(1, 500);

  const ToolRun run = run_captured(folder.generic_string());

  EXPECT_TRUE(ready_at_the_first_command);
  EXPECT_EQ(run.pictures_saved, 1);
}

TEST(DefaultFolder, OneFolderPerUser) {
  char buffer[PICTURE_PATH_SIZE];
  const char* folder = default_picture_folder(buffer, sizeof buffer);
  ASSERT_NE(folder, nullptr);
#ifdef _WIN32
  EXPECT_TRUE(std::string(folder).ends_with("/AppData/Local/Temp/tarnwick")) << folder;
  EXPECT_EQ(std::string(folder).find('\\'), std::string::npos) << folder;
#else
  EXPECT_EQ(std::string(folder), "/var/tmp/tarnwick-" + std::to_string(geteuid()));
#endif
  char small[8];
  EXPECT_EQ(default_picture_folder(small, sizeof small), nullptr);  // never cut short
}

#ifdef _WIN32
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A whole run into the user's own folder: only under wine, whose profile is thrown away after the
// tests, never into a real user's profile.
TEST_F(WithCamera, WholeRunIntoTheUsersOwnFolderUnderWine) {
  if (!under_wine()) GTEST_SKIP() << "would write into this user's own picture folder";
  char buffer[PICTURE_PATH_SIZE];
  const char* folder = default_picture_folder(buffer, sizeof buffer);
  ASSERT_NE(folder, nullptr);
  std::printf("the user's picture folder: %s\n", folder);
  for (std::uint32_t counter = 1; counter <= 60; ++counter) send_frame(counter, 500);

  const ToolRun run = run_captured(folder);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/thermal_%03d.bmp", i);
    EXPECT_EQ(fs::file_size(utf8_path(std::string(folder) + name)), 57654u) << name;
  }
}
#endif

// A stop request at some moment of the run; `stop` raises it.
using StopMoment = void (*)(std::function<void()> stop);

struct InterruptCase {
  const char* name;
  StopMoment when;
  std::string reads;  // frame reads made: 'h' header, 'p' payload
  int frames;         // frames reported
  int lost = -1;      // the picture that cannot be written (a folder has its name); -1: none
  std::size_t startup = STARTUP.size();  // lines of the start-up made
};

class Interrupt : public WithCamera, public testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupt, FinishesTheTransferStopsTheCameraAndExitsWith130) {
  const InterruptCase& c = GetParam();
  for (std::uint32_t counter = 1; counter <= 60; ++counter) send_frame(counter, 500);
  if (c.lost >= 0) fs::create_directory(dir_.path() / ("thermal_00" + std::to_string(c.lost) + ".bmp"));
  std::atomic<bool> interrupted{false};
  c.when([&] { interrupted = true; });

  const ToolRun run = run_captured(dir_.str(), interrupted);

  EXPECT_EQ(run.status, 130);
  std::string out = BANNER;
  for (int i = 0; i < c.frames; ++i)
    out += "frame " + std::to_string(i) + " cnt=" + std::to_string(i + 1) + " type=1 range=[500..500]\n";
  EXPECT_EQ(run.out, out);
  const int saved = c.lost >= 0 ? c.frames - 1 : c.frames;
  EXPECT_TRUE(run.err.ends_with("tarnwick: capture interrupted: " + frames_saved(saved) + "\n")) << run.err;
  EXPECT_EQ(fake_usb::trace(), run_traffic(c.reads, c.startup));  // the usual shutdown and release follow
  for (int i = 0; i < c.frames; ++i) {
    if (i == c.lost) continue;
    char name[32];
    std::snprintf(name, sizeof name, "thermal_%03d.bmp", i);
    EXPECT_EQ(fs::file_size(dir_.path() / name), 57654u) << name;
  }
}

std::string whole_capture() {
  std::string reads;
  for (int i = 0; i < 60; ++i) reads += "hp";
  return reads;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Interrupt,
    testing::Values(
        InterruptCase{"before_the_startup", [](auto stop) { stop(); }, "", 0, -1, 3},
        // The third command's reply is read; then straight to the shutdown.
        InterruptCase{"during_the_startup", [](auto stop) { fake_usb::during_read(EP_CMD_IN, 3, stop); }, "",
                      0, -1, 9},
        // A new header has come: its payload is not read.
        InterruptCase{"during_a_header_read", [](auto stop) { fake_usb::during_read(EP_FRAME_IN, 5, stop); },
                      "hphph", 2},
        // "1 frame saved".
        InterruptCase{"after_one_frame", [](auto stop) { fake_usb::during_read(EP_FRAME_IN, 3, stop); },
                      "hph", 1},
        // The payload under way completes, and its frame is kept.
        InterruptCase{"during_a_payload_read", [](auto stop) { fake_usb::during_read(EP_FRAME_IN, 6, stop); },
                      "hphphp", 3},
        // Saved counts the pictures on disk, not the frames reported.
        InterruptCase{"after_a_lost_picture", [](auto stop) { fake_usb::during_read(EP_FRAME_IN, 6, stop); },
                      "hphphp", 3, 1},
        // Too late to cut anything short, but never forgotten.
        InterruptCase{"during_the_last_payload_read",
                      [](auto stop) { fake_usb::during_read(EP_FRAME_IN, 120, stop); }, whole_capture(), 60},
        InterruptCase{"during_the_shutdown_pause", [](auto stop) { fake_usb::during_pause(4, stop); },
                      whole_capture(), 60},
        InterruptCase{"during_the_shutdown_reply",
                      [](auto stop) { fake_usb::during_read(EP_CMD_IN, 8, stop); }, whole_capture(), 60}),
    CaseName{});

// Standard output that takes no more report: the capture stops at the first line it cannot write, as
// on Ctrl-C. A reader that went away needs no word; any other reason gets one line.
struct BlockedReportCase {
  const char* name;
  void (*point_stdout)();  // makes file descriptor 1 the report's destination, unwritable from some line on
  std::string printed;     // on standard error before the interrupted line
  int frames = 0;          // taken and saved; the last one's line is the one that failed
};

class BlockedReport : public WithCamera, public testing::WithParamInterface<BlockedReportCase> {};

TEST_P(BlockedReport, StopsTheCaptureAndTheCamera) {
  for (std::uint32_t counter = 1; counter <= 3; ++counter) send_frame(counter, 500);
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  GetParam().point_stdout();
  testing::internal::CaptureStderr();

  int saved = -1;
  const int status = run_tool(dir_.str().c_str(), std::atomic<bool>{false}, "Ctrl-C", saved);

  const std::string err = testing::internal::GetCapturedStderr();
  std::clearerr(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  const BlockedReportCase& c = GetParam();
  EXPECT_EQ(status, 130);
  EXPECT_EQ(saved, c.frames);
  EXPECT_EQ(err, c.printed + "tarnwick: capture interrupted: " + frames_saved(c.frames) + "\n");
  std::string reads;
  for (int i = 0; i < c.frames; ++i) reads += "hp";
  EXPECT_EQ(fake_usb::trace(), run_traffic(reads));  // nothing read after the failed line
}

// Returns the reading end.
int report_pipe() {
  int ends[2] = {-1, -1};
#ifdef _WIN32
  EXPECT_EQ(_pipe(ends, 4096, _O_BINARY), 0);  // Windows' C runtime says EINVAL here, not EPIPE
#else
  std::signal(SIGPIPE, SIG_IGN);  // as the tool has it
  EXPECT_EQ(pipe(ends), 0);
#endif
  dup2(ends[1], 1);
  close(ends[1]);
  return ends[0];
}

void pipe_without_reader() { close(report_pipe()); }

// tarnwick | head -3: two frame lines get through, the third frame's does not.
void reader_leaves_during_the_third_header() {
  static int reader;
  reader = report_pipe();
  fake_usb::during_read(EP_FRAME_IN, 5, [] { close(reader); });
}

#ifdef _WIN32
// A named pipe whose reader disconnected: Windows says ERROR_PIPE_NOT_CONNECTED there.
void named_pipe_without_reader() {
  const std::wstring name = L"\\\\.\\pipe\\tarnwick-report-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                         4096, 4096, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DisconnectNamedPipe(reader);
  CloseHandle(reader);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_BINARY);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
}
#else
void full_disk() {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  dup2(full, 1);
  close(full);
}
#endif

const std::vector<BlockedReportCase> BLOCKED_REPORTS = {
    {"pipe_without_reader", pipe_without_reader, ""},
    {"reader_leaves_during_the_third_header", reader_leaves_during_the_third_header, "", 3},
#ifdef _WIN32
    {"named_pipe_without_reader", named_pipe_without_reader, ""},
#else
    {"full_disk", full_disk,
     "tarnwick: cannot write the report: " + std::string(std::strerror(ENOSPC)) + "\n"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Destinations, BlockedReport, testing::ValuesIn(BLOCKED_REPORTS), CaseName{});

// A console window of the tool's own (a double-click in Explorer) waits for Enter after the run;
// nothing else waits for anyone.
struct ConsoleCase {
  const char* name;
  unsigned long processes;
  bool window_visible, input_is_console, error_is_console;
  bool kept_open;
};

class ConsoleWindow : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleWindow, KeptOpenOnlyWhenNobodyElseIsThere) {
  const ConsoleCase& c = GetParam();
  EXPECT_EQ(keep_window_open(c.processes, c.window_visible, c.input_is_console, c.error_is_console),
            c.kept_open);
}

INSTANTIATE_TEST_SUITE_P(Starts, ConsoleWindow,
                         testing::Values(ConsoleCase{"double_click", 1, true, true, true, true},
                                         ConsoleCase{"command_prompt", 2, true, true, true, false},
                                         ConsoleCase{"no_console", 0, false, false, false, false},
                                         ConsoleCase{"hidden_console_of_a_scheduled_task", 1, false, true,
                                                     true, false},
                                         ConsoleCase{"input_redirected", 1, true, false, true, false},
                                         ConsoleCase{"errors_redirected", 1, true, true, false, false}),
                         CaseName{});

TEST(InterruptHandler, RaisesTheFlagAndKeepsTheProcessAlive) {
#ifdef _WIN32
  GTEST_SKIP() << "console control events cannot be raised from inside the process";
#else
  // Ignored when the tool starts, as under nohup: stays ignored.
  std::signal(SIGHUP, SIG_IGN);
  install_interrupt_handler();
  interrupt_requested = false;
  std::raise(SIGHUP);
  EXPECT_FALSE(interrupt_requested.load());
  std::raise(SIGINT);
  EXPECT_TRUE(interrupt_requested.load());
  std::raise(SIGTERM);  // a second request, as during the shutdown: still only the flag
  std::raise(SIGINT);
  EXPECT_TRUE(interrupt_requested.load());
  interrupt_requested = false;
  std::raise(SIGPIPE);  // ignored: a closed output pipe is seen as a failed write instead
  EXPECT_FALSE(interrupt_requested.load());
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#endif
}

#ifndef _WIN32
// Started with all three standard streams closed: each number is taken before libusb or a picture
// could get it, and the report still fails, with the null device or, in a chroot, without it.
struct NullDeviceCase {
  const char* name;
  const char* path;
};

class ClosedStreams : public testing::TestWithParam<NullDeviceCase> {};

TEST_P(ClosedStreams, NumbersTakenAndTheReportStillFails) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    reserve_standard_streams(GetParam().path);
    const bool taken = fcntl(STDIN_FILENO, F_GETFD) != -1 && fcntl(STDOUT_FILENO, F_GETFD) != -1 &&
                       fcntl(STDERR_FILENO, F_GETFD) != -1;
    const bool report_fails = write(STDOUT_FILENO, "frame 0\n", 8) == -1 && errno == EBADF;
    const int next = open("/", O_RDONLY);
    _exit(taken && report_fails && next > STDERR_FILENO ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Systems, ClosedStreams,
                         testing::Values(NullDeviceCase{"with_dev_null", "/dev/null"},
                                         NullDeviceCase{"chroot_without_dev", "/nonexistent/null"}),
                         CaseName{});
#endif

}  // namespace
