// The emulated USB bus: umockdev shows the tool's process a /sys and /dev with our devices, and
// hands every usbdevfs ioctl on a device node to this process, where the camera model answers it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/camera_model.h"
#include "program/session.h"

typedef struct _GObject GObject;
typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace emulator {

enum class DeviceRole {
  camera,             // the emulated camera
  second_camera,      // another camera (same vendor id); it answers nothing but is traced
  other_vendor,       // a device of another vendor
  unopenable_camera,  // a camera whose device node cannot be opened
};

class UsbTestbed {
 public:
  explicit UsbTestbed(Session& session);
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Devices get addresses 2, 3, ... on bus 1 in the order added.
  bool add_device(DeviceRole role, std::string& error);
  void start();  // the camera's clock: answers held reads when they fall due
  void stop();

 private:
  struct Device;
  struct Urb {
    Device* device;
    UMockdevIoctlClient* client;  // the open device node it came through; only it may reap it
    UMockdevIoctlData* urb;       // our copy of the client's struct usbdevfs_urb (a reference)
    UMockdevIoctlData* buffer;    // our copy of its data buffer, or null for an empty one
    unsigned endpoint;
    int length;
    bool timed;
    Clock::time_point due;
  };

  static int handle_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* device);
  static void client_connected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* device);
  static void client_gone(void* device, GObject* client);

  bool ioctl_locked(Device& device, UMockdevIoctlClient* client);
  void submit_locked(Device& device, UMockdevIoctlClient* client);
  void frame_read_locked(Urb urb, Clock::time_point now);
  void complete_locked(Urb urb, int status, const std::uint8_t* bytes, std::size_t size);
  void disconnect_locked(Device& device);
  void cancel_locked(Device& device, const UMockdevIoctlClient* client);
  bool claim_locked(Device& device, const UMockdevIoctlClient* client);
  void clock_loop();
  void trace_locked(const Device& device, const std::string& line);
  void release(Urb& urb);

  Session& session_;
  UMockdevTestbed* testbed_;
  std::string root_;
  std::vector<std::unique_ptr<Device>> devices_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Urb> pending_;
  bool stopping_ = false;
  std::vector<Device*> to_unplug_;
  std::thread clock_;
};

}  // namespace emulator
