// The emulated camera as a USB device through the kernel's gadget stack (gadgetfs), on the machine's
// device controller: dummy_hcd joins it to this machine's own host side; a board's controller puts
// it on a cable to another computer. The host's requests come as events on the controller's ep0
// file; 0x03, 0x82 and 0x81 are endpoint files, each worked by a thread of its own, since their
// reads and writes block until the host moves the data.
//
// The device side never learns the length of a host's read: the trace's "in" lines carry none, and
// a frame packet's read length in the dump is -1. The controller answers GET_STATUS and
// CLEAR_FEATURE(ENDPOINT_HALT) itself: a halt stays until the host clears it, whatever this side
// does, and no clear-halt reaches the trace.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/descriptors.h"
#include "program/session.h"

namespace emulator::gadget {

class GadgetCamera {
 public:
  explicit GadgetCamera(Session& session);
  ~GadgetCamera();
  GadgetCamera(const GadgetCamera&) = delete;
  GadgetCamera& operator=(const GadgetCamera&) = delete;

  // Puts the camera on controller `udc` (empty: the only one there is) through the gadgetfs mounted
  // on /dev/gadget. The host may come at once (dummy_hcd) or once a cable is plugged in.
  bool attach(const std::string& udc, std::string& error);
  // Answers the host's requests on endpoint 0 for at most `wait`. False once the camera is gone
  // (unplugged by a fault).
  bool serve(std::chrono::milliseconds wait);
  // Whether the host has selected the camera's configuration.
  bool configured();
  // Takes the camera off the controller: the host sees it unplugged.
  void detach();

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

  void work(Endpoint& endpoint);
  // One step of each endpoint's work, the lock held on entry and exit; it is let go for the I/O.
  void take_command(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  void send_reply(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  void send_frame_packet(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
  // Closes the endpoint's file, and opens and sets it up again when the camera is configured.
  void set_up(Endpoint& endpoint);
  // Makes every endpoint thread set its file up again (a new configuration) and waits until they have.
  void reset_endpoints(bool configured);
  void interrupt(Endpoint& endpoint);
  void control(const std::uint8_t* setup);
  void unplug();

  Session& session_;
  std::string udc_;
  std::string folder_;  // where gadgetfs is mounted
  int ep0_ = -1;
  std::vector<Endpoint> endpoints_;

  std::mutex mutex_;  // everything below, the session too
  std::condition_variable changed_;
  bool connected_high_speed_ = true;
  bool configured_ = false;
  unsigned setup_round_ = 0;  // counts the host's configuration requests
  unsigned flush_round_ = 0;  // counts the shutdown commands: 0x81's queue is emptied at each
  bool unplugged_ = false;
  bool quitting_ = false;
  bool last_frame_packet_buffered_ = false;
  unsigned replies_due_ = 0;  // commands whose reply has not gone out yet
};

}  // namespace emulator::gadget
