// What tarnwick-gadget answers, with the test playing the controller and the host behind gadgetfs's
// files: each setup packet, the endpoints set up afresh at each configuration, the frame endpoint
// reopened at the shutdown, a halt, whole packets ended by an empty one, and the unplug.
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gadget/gadget_descriptors.h"
#include "gadget/gadget_io.h"
#include "gadget/gadget_transport.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "helpers/temp_dir.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/options.h"
#include "program/session.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int EP0 = 3;
constexpr auto PATIENCE = 10s;  // for what must come; what must not is looked at once it is all there

// dummy_hcd's gadgetfs folder, and a host that moves the data a packet at a time. Every blocking
// read or write waits for the host or for a wake, as gadgetfs's do; the log holds what the camera
// did to the files, in order.
class FakeController : public emulator::gadget::GadgetIo {
 public:
  int open_device(const std::string& udc, const std::vector<std::uint8_t>& setup,
                  emulator::gadget::Place& place, std::string&) override {
    place = {udc.empty() ? "dummy_udc.0" : udc,
             "/dev/gadget",
             "/dev/gadget/dummy_udc",
             {"dummy_udc", "ep-aout", "ep1in-bulk", "ep2in-bulk"}};
    const std::lock_guard<std::mutex> lock(mutex_);
    device_setup_ = setup;
    return EP0;
  }
  int open(const std::string& path) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = std::filesystem::path(path).filename();
    const int fd = next_fd_++;
    files_[fd] = {name, false};
    log_locked("open " + name);
    return fd;
  }
  void close(int fd) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_locked("close " + (fd == EP0 ? std::string("ep0") : files_.at(fd).name));
    files_.erase(fd);
  }
  ssize_t read(int fd, void* bytes, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (fd == EP0) return read_ep0(bytes, size);
    const std::string name = files_.at(fd).name;
    if (name != "ep-aout") {  // a read of an IN endpoint halts it
      log_locked("halt " + name);
      errno = EBADMSG;
      return -1;
    }
    if (!block(lock, [&] { return !commands_.empty(); })) return -1;
    const Bytes command = std::move(commands_.front());
    commands_.pop_front();
    std::memcpy(bytes, command.data(), std::min(size, command.size()));
    return static_cast<ssize_t>(std::min(size, command.size()));
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (fd == EP0) return write_ep0(data, size);
    File& file = files_.at(fd);
    if (!file.set_up) {
      file.set_up = true;
      log_locked("set up " + file.name);
      return static_cast<ssize_t>(size);
    }
    if (size == 0) {
      log_locked("empty packet " + file.name);
      return 0;
    }
    const std::string name = file.name;
    sent_[name].emplace_back(data, data + size);
    changed_.notify_all();
    if (block(lock, [&] { return sent_[name].empty(); })) return static_cast<ssize_t>(size);
    sent_[name].clear();  // withdrawn
    return -1;
  }
  bool readable(int, std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return !events_.empty(); });
  }
  void soft_connect(const std::string&, bool connect) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_locked(connect ? "connect" : "disconnect");
  }
  std::thread start(std::function<void()> work) override { return std::thread(std::move(work)); }
  // A signal that comes while the thread is not in a read or write is lost, as the real one is.
  void wake(std::thread& thread) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (blocked_.count(thread.get_id()) != 0) woken_.insert(thread.get_id());
    changed_.notify_all();
  }

  // The host's side.
  void setup(std::array<std::uint8_t, 8> packet) {
    usb_gadgetfs_event event{};
    std::memcpy(&event.u.setup, packet.data(), packet.size());
    event.type = GADGETFS_SETUP;
    push(event);
  }
  void connect(usb_device_speed speed) {
    usb_gadgetfs_event event{};
    event.u.speed = speed;
    event.type = GADGETFS_CONNECT;
    push(event);
  }
  void send_command(const Bytes& command) {
    const std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    changed_.notify_all();
  }
  // The next packet on an IN endpoint's file.
  std::optional<Bytes> take(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, PATIENCE, [&] { return !sent_[name].empty(); })) return std::nullopt;
    Bytes packet = std::move(sent_[name].front());
    sent_[name].pop_front();
    changed_.notify_all();
    return packet;
  }
  // Waits until the log holds `line` (from `from` on); its index, or -1.
  int wait_for(const std::string& line, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    int at = -1;
    changed_.wait_for(lock, PATIENCE, [&] {
      const auto found = std::find(log_.begin() + static_cast<std::ptrdiff_t>(std::min(from, log_.size())),
                                   log_.end(), line);
      at = found == log_.end() ? -1 : static_cast<int>(found - log_.begin());
      return at >= 0;
    });
    return at;
  }
  Lines log() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  Bytes device_setup() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return device_setup_;
  }
  // What ep0 answered to the last setup packet: its data, or "stall" or "ack" in `how`.
  std::string ep0_answer(Bytes& data) {
    const std::lock_guard<std::mutex> lock(mutex_);
    data = ep0_data_;
    return ep0_how_;
  }

 private:
  struct File {
    std::string name;
    bool set_up;
  };

  void push(const usb_gadgetfs_event& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void log_locked(const std::string& line) {
    log_.push_back(line);
    changed_.notify_all();
  }
  // Waits until `ready()`; false with EINTR when woken first.
  bool block(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    const std::thread::id self = std::this_thread::get_id();
    blocked_.insert(self);
    changed_.wait(lock, [&] { return ready() || woken_.count(self) != 0; });
    blocked_.erase(self);
    const bool woken = woken_.erase(self) != 0;
    if (ready()) return true;  // done before the signal came
    errno = EINTR;
    return !woken;
  }
  ssize_t read_ep0(void* bytes, std::size_t size) {
    if (size == 0) {  // the status stage: an OUT request's acknowledgement, an IN request's stall
      ep0_how_ = last_setup_in_ ? "stall" : "ack";
      ep0_data_.clear();
      log_locked("ep0 " + ep0_how_);
      if (!last_setup_in_) return 0;
      errno = EL2HLT;
      return -1;
    }
    std::size_t got = 0;
    while (!events_.empty() && got + sizeof(usb_gadgetfs_event) <= size) {
      const usb_gadgetfs_event event = events_.front();
      events_.pop_front();
      if (event.type == GADGETFS_SETUP) last_setup_in_ = (event.u.setup.bRequestType & USB_DIR_IN) != 0;
      std::memcpy(static_cast<std::uint8_t*>(bytes) + got, &event, sizeof event);
      got += sizeof event;
    }
    return static_cast<ssize_t>(got);
  }
  ssize_t write_ep0(const std::uint8_t* data, std::size_t size) {
    if (!last_setup_in_ && size == 0) {
      ep0_how_ = "stall";
      log_locked("ep0 stall");
      errno = EL2HLT;
      return -1;
    }
    ep0_how_ = "data";
    ep0_data_.assign(data, data + size);
    log_locked("ep0 data");
    return static_cast<ssize_t>(size);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Bytes device_setup_;
  int next_fd_ = 10;
  std::map<int, File> files_;
  std::deque<usb_gadgetfs_event> events_;
  bool last_setup_in_ = false;
  std::string ep0_how_;
  Bytes ep0_data_;
  std::deque<Bytes> commands_;
  std::map<std::string, std::deque<Bytes>> sent_;
  std::set<std::thread::id> blocked_, woken_;
  Lines log_;
};

const std::array<std::uint8_t, 8> SET_CONFIGURATION_1 = {0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0, 0, 0, 0};
const std::array<std::uint8_t, 8> SET_CONFIGURATION_0 = {0x00, USB_REQ_SET_CONFIGURATION, 0, 0, 0, 0, 0, 0};
const std::string FRAMES = "ep1in-bulk", REPLIES = "ep2in-bulk", COMMANDS = "ep-aout";

class Gadget : public testing::Test {
 protected:
  // With `configured`, the host configures the camera while attach() waits for it, as it does when
  // there is a command to run (none is started here).
  explicit Gadget(std::vector<emulator::Fault> faults = {}, bool configured = true)
      : options_(options(dir_, std::move(faults), configured)) {}
  void SetUp() override {
    if (options_.command != nullptr) controller_.setup(SET_CONFIGURATION_1);
    std::string error;
    ASSERT_TRUE(transport_.attach(error)) << error;
  }
  // Serves ep0 until `line` is in the log from `from` on; its index, or -1.
  int serve_until(const std::string& line, std::size_t from = 0) {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < give_up) {
      transport_.serve(10ms);
      const Lines log = controller_.log();
      const auto at =
          std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), line);
      if (at != log.end()) return static_cast<int>(at - log.begin());
    }
    return -1;
  }
  // Streaming: the start command taken and its reply read by the host.
  void start_streaming() {
    controller_.send_command(packet(STREAM_ON));
    ASSERT_TRUE(controller_.take(REPLIES));
  }
  // The trace once the camera is taken away, without its comments and the remark that the start-up
  // was cut short.
  Lines trace() {
    transport_.detach();
    Lines lines;
    std::ifstream in(options_.trace);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("#") && !line.starts_with("remark:")) lines.push_back(line);
    return lines;
  }

  static emulator::Options options(const TempDir& dir, std::vector<emulator::Fault> faults, bool configured) {
    static char* const COMMAND[] = {const_cast<char*>("true"), nullptr};
    emulator::Options options;
    options.config = {.fps = 0, .seed = 1, .repeat_every = 0, .faults = std::move(faults)};
    options.trace = (dir.path() / "trace.txt").string();
    options.command = configured ? const_cast<char**>(COMMAND) : nullptr;
    return options;
  }

  TempDir dir_;
  const emulator::Options options_;
  FakeController controller_;
  emulator::Session session_{options_};
  emulator::gadget::GadgetTransport transport_{options_, session_, controller_};
};

class GadgetUnconfigured : public Gadget {
 protected:
  GadgetUnconfigured() : Gadget({}, false) {}
};

TEST_F(GadgetUnconfigured, TheDeviceGoesToEp0AsTheCamerasDescriptors) {
  EXPECT_EQ(controller_.device_setup(),
            emulator::gadget::device_setup(emulator::camera_device(), emulator::camera_configuration()));
  EXPECT_FALSE(transport_.configured());
  EXPECT_EQ(controller_.log(), Lines{});  // no endpoint file is touched before the host configures
}

struct SetupCase {
  const char* name;
  std::array<std::uint8_t, 8> setup;
  std::string how;  // "data", "stall" or "ack"
  Bytes data;
};

class GadgetSetup : public GadgetUnconfigured, public testing::WithParamInterface<SetupCase> {};

TEST_P(GadgetSetup, AnsweredOnEp0AsTheCameraAnswers) {
  const SetupCase& c = GetParam();
  controller_.setup(c.setup);
  ASSERT_GE(serve_until("ep0 " + c.how), 0);
  Bytes data;
  EXPECT_EQ(controller_.ep0_answer(data), c.how);
  EXPECT_EQ(data, c.data);
  EXPECT_FALSE(transport_.configured());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, GadgetSetup,
    testing::Values(
        SetupCase{"device_descriptor",
                  {0x80, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 64, 0},
                  "data",
                  emulator::bytes_of(emulator::camera_device())},
        SetupCase{"languages",
                  {0x80, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_STRING, 0, 0, 255, 0},
                  "data",
                  {4, 3, 9, 4}},
        SetupCase{"status", {0x80, USB_REQ_GET_STATUS, 0, 0, 0, 0, 2, 0}, "data", {0, 0}},
        SetupCase{"vendor_in", {0xC0, 1, 0, 0, 0, 0, 4, 0}, "stall", {}},
        SetupCase{"interface_alternate_0", {0x01, USB_REQ_SET_INTERFACE, 0, 0, 0, 0, 0, 0}, "ack", {}},
        SetupCase{"interface_alternate_1", {0x01, USB_REQ_SET_INTERFACE, 1, 0, 0, 0, 0, 0}, "stall", {}},
        SetupCase{"configuration_2", {0x00, USB_REQ_SET_CONFIGURATION, 2, 0, 0, 0, 0, 0}, "stall", {}}),
    CaseName{});

// Every endpoint file is opened and set up before the host hears that the configuration is taken;
// another configuration closes and opens them again (the data toggles start afresh), none closes them.
TEST_F(GadgetUnconfigured, EachConfigurationSetsTheEndpointsUpAfresh) {
  const auto set_up_before = [&](int ack, std::size_t from) {
    const Lines log = controller_.log();
    for (const std::string& file : {COMMANDS, FRAMES, REPLIES}) {
      const auto opened =
          std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), "open " + file);
      const auto set_up = std::find(opened, log.end(), "set up " + file);
      EXPECT_LT(set_up - log.begin(), ack) << file;
    }
  };
  controller_.setup(SET_CONFIGURATION_1);
  const int first = serve_until("ep0 ack");
  ASSERT_GE(first, 0);
  set_up_before(first, 0);
  EXPECT_TRUE(transport_.configured());

  controller_.setup(SET_CONFIGURATION_1);
  const int second = serve_until("ep0 ack", static_cast<std::size_t>(first) + 1);
  ASSERT_GE(second, 0);
  set_up_before(second, static_cast<std::size_t>(first) + 1);
  for (const std::string& file : {COMMANDS, FRAMES, REPLIES})
    EXPECT_GE(controller_.wait_for("close " + file, static_cast<std::size_t>(first)), 0) << file;

  controller_.setup(SET_CONFIGURATION_0);
  const int none = serve_until("ep0 ack", static_cast<std::size_t>(second) + 1);
  ASSERT_GE(none, 0);
  EXPECT_FALSE(transport_.configured());
  const Lines log = controller_.log();
  EXPECT_EQ(std::count_if(log.begin() + second, log.end(),
                          [](const std::string& l) { return l.starts_with("close "); }),
            3);
  EXPECT_EQ(std::count_if(log.begin() + second, log.end(),
                          [](const std::string& l) { return l.starts_with("open "); }),
            0);
}

class GadgetExactPayload : public Gadget {
 protected:
  GadgetExactPayload() : Gadget({{emulator::FaultKind::exact_payload, 0}}) {}
};

// A payload of whole packets (75 of 512 bytes) ends with an empty one, or the host would take the
// next header into the same read; the camera's own payload (38,456 bytes) ends short by itself.
TEST_F(GadgetExactPayload, FramesFollowTheReplyAndWholePacketsEndWithAnEmptyOne) {
  start_streaming();
  std::vector<std::size_t> sizes;
  for (int packet = 0; packet < 4; ++packet) {
    const std::optional<Bytes> taken = controller_.take(FRAMES);
    ASSERT_TRUE(taken) << packet;
    sizes.push_back(taken->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{emulator::HEADER_PACKET_BYTES, 38400,
                                             emulator::HEADER_PACKET_BYTES, 38456}));
  ASSERT_GE(controller_.wait_for("empty packet " + FRAMES), 0);
  EXPECT_EQ(trace(), (Lines{"configuration 1", STREAM_ON, "in 82", "in 81", "in 81", "in 81", "in 81"}));
  const Lines log = controller_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "empty packet " + FRAMES), 1);
}

// The shutdown drops what the controller still holds for the host: the frame endpoint's file is
// closed and opened again, and the camera answers the command.
TEST_F(Gadget, ShutdownReopensTheFrameEndpoint) {
  start_streaming();
  ASSERT_TRUE(controller_.take(FRAMES));
  const std::size_t before = controller_.log().size();
  controller_.send_command(packet(STOP));
  ASSERT_TRUE(controller_.take(REPLIES));
  const int closed = controller_.wait_for("close " + FRAMES, before);
  ASSERT_GE(closed, 0);
  EXPECT_GE(controller_.wait_for("set up " + FRAMES, static_cast<std::size_t>(closed)), 0);
  const Lines log = controller_.log();
  EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "close " + COMMANDS), 0);
}

class GadgetHalt : public Gadget {
 protected:
  GadgetHalt() : Gadget({{emulator::FaultKind::halt, 0}}) {}
};

// The controller keeps the halt until the host clears it, which this side never sees: the camera
// halts the endpoint once and goes on with the frame.
TEST_F(GadgetHalt, HaltsTheFrameEndpointOnceThenSendsTheFrame) {
  start_streaming();
  const std::optional<Bytes> header = controller_.take(FRAMES);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->size(), emulator::HEADER_PACKET_BYTES);
  const Lines log = controller_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "halt " + FRAMES), 1);
  EXPECT_EQ(trace(), (Lines{"configuration 1", STREAM_ON, "in 82", "stall 81", "in 81"}));
}

class GadgetDisconnect : public Gadget {
 protected:
  GadgetDisconnect() : Gadget({{emulator::FaultKind::disconnect, 1}}) {}
};

// The pull-up dropped when the frame is due, the camera gone for serve(); at detach the pull-up
// comes back before ep0 is closed, while gadgetfs still has the controller.
TEST_F(GadgetDisconnect, DropsThePullUpAndRestoresItBeforeLettingGo) {
  start_streaming();
  ASSERT_TRUE(controller_.take(FRAMES));
  ASSERT_TRUE(controller_.take(FRAMES));
  ASSERT_GE(controller_.wait_for("disconnect"), 0);
  EXPECT_FALSE(transport_.serve(10ms));
  EXPECT_FALSE(transport_.configured());
  EXPECT_EQ(trace(), (Lines{"configuration 1", STREAM_ON, "in 82", "in 81", "in 81", "unplug"}));
  const Lines log = controller_.log();
  const auto connect = std::find(log.begin(), log.end(), "connect");
  const auto ep0_closed = std::find(log.begin(), log.end(), "close ep0");
  ASSERT_NE(ep0_closed, log.end());
  EXPECT_LT(connect, ep0_closed);
}

}  // namespace
