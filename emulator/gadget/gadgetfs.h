// The gadget's I/O on this machine: the device controllers in /sys/class/udc, gadgetfs mounted on
// /dev/gadget, and endpoint threads woken by SIGUSR1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gadget/gadget_io.h"

namespace emulator::gadget {

class Gadgetfs : public GadgetIo {
 public:
  int open_device(const std::string& udc, const std::vector<std::uint8_t>& setup, Place& place,
                  std::string& error) override;
  int open(const std::string& path) override;
  ssize_t read(int fd, void* bytes, std::size_t size) override;
  ssize_t write(int fd, const void* bytes, std::size_t size) override;
  void close(int fd) override;
  bool readable(int fd, std::chrono::milliseconds wait) override;
  void soft_connect(const std::string& udc, bool connect) override;
  std::thread start(std::function<void()> work) override;
  void wake(std::thread& thread) override;
};

}  // namespace emulator::gadget
