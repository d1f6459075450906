// What the gadget does to the kernel: gadgetfs's files and the controller's pull-up. Kept behind
// this so that what the camera answers can be tested with a test playing the controller and the host
// (gadgetfs.h is the real one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace emulator::gadget {

// Where the camera went: the controller, gadgetfs's file for it, and the files in gadgetfs's folder
// once the device is set up there (ep0's and the endpoints').
struct Place {
  std::string udc;
  std::string folder;
  std::string ep0_file;
  std::vector<std::string> files;
};

class GadgetIo {
 public:
  virtual ~GadgetIo() = default;
  // Finds controller `udc` (empty: the only one there is) and gadgetfs's file for it, and sets the
  // device up there with `setup` (device_setup()'s bytes). Returns ep0's descriptor, or -1 with
  // `error` set.
  virtual int open_device(const std::string& udc, const std::vector<std::uint8_t>& setup, Place& place,
                          std::string& error) = 0;
  // As open(2) (read and write), read(2), write(2) and close(2): -1 with errno set.
  virtual int open(const std::string& path) = 0;
  virtual ssize_t read(int fd, void* bytes, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* bytes, std::size_t size) = 0;
  virtual void close(int fd) = 0;
  // Whether `fd` has something to read within `wait`.
  virtual bool readable(int fd, std::chrono::milliseconds wait) = 0;
  // The controller's pull-up: dropped, the host sees the device unplugged.
  virtual void soft_connect(const std::string& udc, bool connect) = 0;
  // A thread for an endpoint, whose blocking read or write wake() ends with EINTR.
  virtual std::thread start(std::function<void()> work) = 0;
  virtual void wake(std::thread& thread) = 0;
};

}  // namespace emulator::gadget
