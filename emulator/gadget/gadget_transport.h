// The emulated camera as a USB device through the kernel's gadget stack (gadgetfs), on the machine's
// device controller: dummy_hcd joins it to this machine's own host side; a board's controller puts
// it on a cable to another computer. The host's requests come as events on the controller's ep0
// file; each bulk endpoint is a file worked by a thread of its own, since its reads and writes block
// until the host moves the data. How its trace differs from the other transports': the man page's
// TRACE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gadget/gadget_io.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/options.h"
#include "program/serving.h"
#include "program/session.h"

namespace emulator::gadget {

class GadgetTransport : public SlicedTransport {
 public:
  GadgetTransport(const Options& options, Session& session, GadgetIo& io);
  ~GadgetTransport() override;
  GadgetTransport(const GadgetTransport&) = delete;
  GadgetTransport& operator=(const GadgetTransport&) = delete;

  // Puts the camera on the options' controller. With a command, returns once the host has configured
  // the camera; alone, at once: the host may come at any time (a cable plugged in later).
  bool attach(std::string& error) override;
  // Answers the host's requests on endpoint 0 for at most `wait`. False once the camera is gone
  // (unplugged by a fault).
  bool serve(std::chrono::milliseconds wait) override;
  bool configured() override;
  // Takes the camera off the controller: the host sees it unplugged.
  void detach() override;

 private:
  struct Endpoint {
    EndpointDescriptor descriptor;
    std::string file;
    int fd = -1;
    unsigned setup_done = 0;  // the configuration round its file was last set up for
    unsigned flush_done = 0;
    bool parked = false;  // waiting, not in a read or write
    std::thread thread;
  };

  bool route_endpoints(const Place& place, std::string& error);
  void work(Endpoint& endpoint);
  // One step of each endpoint's work, the lock held on entry and exit; it is let go for the I/O.
  void take_command(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  void send_reply(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  void send_frame_packet(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  // The controller cuts the bytes into packets; a transfer sent whole ends with a short or empty one.
  // False when the write failed.
  bool send_transfer(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, const FrameAnswer& answer);
  void halt_frames(Endpoint& endpoint);
  // Waits until woken (or `until`, or `done()`), marked parked meanwhile: out of any read or write.
  void park(Endpoint& endpoint, std::unique_lock<std::mutex>& lock,
            std::optional<Clock::time_point> until = std::nullopt, const std::function<bool()>& done = {});
  // Closes the endpoint's file, and opens and sets it up again when the camera is configured.
  void set_up(Endpoint& endpoint);
  // Wakes the endpoint's thread out of its read or write until `done()`, the lock let go meanwhile.
  void wake_until(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  // Makes every endpoint thread set its file up again (a new configuration) and waits until they have.
  void reset_endpoints(bool configured);
  void control(const std::uint8_t* setup);
  void answer_ep0(const std::uint8_t* setup, const ControlAnswer& answer);
  void unplug();
  void trace_failure(const std::string& what, int error);

  const Options& options_;
  Session& session_;
  GadgetIo& io_;
  std::string udc_;
  int ep0_ = -1;
  std::vector<Endpoint> endpoints_;

  std::mutex mutex_;  // everything below, the session too
  std::condition_variable changed_;
  bool connected_high_speed_ = true;
  bool configured_ = false;
  unsigned setup_round_ = 0;  // counts the host's configuration requests
  unsigned flush_round_ = 0;  // counts the shutdown commands: the frame endpoint's queue is emptied at each
  bool unplugged_ = false;
  bool quitting_ = false;
  bool last_frame_packet_buffered_ = false;
  unsigned replies_due_ = 0;  // commands whose reply has not gone out yet
};

}  // namespace emulator::gadget
