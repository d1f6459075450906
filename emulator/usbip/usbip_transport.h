// The emulated camera on a real kernel's USB stack: attached to vhci-hcd's first high-speed port over
// a loopback TCP connection, it answers the kernel's USB/IP commands. Endpoint 0 answers enumeration
// and the standard requests from the camera's descriptors; 0x03, 0x82 and 0x81 are the camera model's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/camera_model.h"
#include "program/options.h"
#include "program/serving.h"
#include "program/session.h"
#include "usbip/usbip.h"

namespace emulator {

class UsbipTransport : public SlicedTransport {
 public:
  UsbipTransport(const Options& options, Session& session);
  ~UsbipTransport() override;
  UsbipTransport(const UsbipTransport&) = delete;
  UsbipTransport& operator=(const UsbipTransport&) = delete;

  // Listens on 127.0.0.1 at the options' port, connects to itself and hands the kernel the
  // connecting end: the kernel reads the camera's requests from it from then on. Returns once the
  // kernel has configured the camera. With --no-camera, attaches nothing.
  bool attach(std::string& error) override;
  // Serves the kernel's side of a connection that is already there (a test plays the kernel).
  void adopt(int connection) { connection_ = connection; }
  // Answers every command that has come, and the held frame reads that have fallen due. False once
  // the camera is gone (unplugged, or the kernel let go).
  bool serve(std::chrono::milliseconds wait) override;
  // Known from the requests answered, never from sysfs: some of its attributes take the device's
  // lock, which the kernel holds while it waits for this very server to answer.
  bool configured() override { return configured_; }
  // Detaches the camera from vhci-hcd, if it is still attached, and closes the connection.
  void detach() override;

 private:
  struct Held {  // an IN read with nothing to deliver yet
    std::uint32_t seqnum;
    unsigned endpoint;
    int length;
    bool timed;
    Clock::time_point due;
  };

  bool handle(const usbip::Command& command, Clock::time_point now);
  void control(const usbip::Command& command);
  void frame_read(const Held& read, Clock::time_point now);
  void answer(std::uint32_t seqnum, int status, const std::uint8_t* data, std::size_t size);
  void unplug();

  bool listen_and_hand_over(unsigned port, std::string& error);

  const Options& options_;
  Session& session_;
  int listener_ = -1;
  int connection_ = -1;  // the server's end
  bool attached_ = false;
  bool configured_ = false;
  std::vector<Held> held_;
};

}  // namespace emulator
