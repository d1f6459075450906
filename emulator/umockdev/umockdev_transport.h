// The emulated USB bus: umockdev shows the command's process a /sys and /dev with our devices, and
// hands every usbdevfs ioctl on a device node to this process, where the camera model answers it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/camera_model.h"
#include "program/options.h"
#include "program/program.h"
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

class UmockdevTransport : public Transport {
 public:
  UmockdevTransport(const Options& options, Session& session);
  ~UmockdevTransport() override;
  UmockdevTransport(const UmockdevTransport&) = delete;
  UmockdevTransport& operator=(const UmockdevTransport&) = delete;

  // The devices the options ask for on bus 1, and the camera's clock started: it answers held
  // reads when they fall due.
  bool attach(std::string& error) override;
  // The camera is answered on umockdev's and the clock's threads meanwhile.
  int serve_until_exit() override;
  void detach() override;

 private:
  struct Unref {
    void operator()(UMockdevIoctlData* data) const;
  };
  using Data = std::unique_ptr<UMockdevIoctlData, Unref>;
  struct Device;
  struct Urb {
    Device* device;
    UMockdevIoctlClient* client;  // the open device node it came through; only it may reap it
    Data urb;                     // our copy of the client's struct usbdevfs_urb
    Data buffer;                  // our copy of its data buffer, or null for an empty one
    unsigned endpoint;
    int length;
    unsigned flags;        // USBDEVFS_URB_*
    std::size_t received;  // bytes already in the buffer of a read that waits for more
    bool timed;
    Clock::time_point due;
  };

  // Devices get addresses 2, 3, ... in the order added.
  bool add_device(DeviceRole role, std::string& error);

  static int handle_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* device);
  static void client_connected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* device);
  static void client_gone(void* device, GObject* client);

  // Each request's answer: the errno it fails with, 0 when it succeeds; nothing for a request
  // usbdevfs does not have, which umockdev then answers itself.
  std::optional<int> answer_locked(Device& device, UMockdevIoctlClient* client);
  int reap_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  int set_configuration_locked(Device& device, UMockdevIoctlData* arg);
  int claim_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim);
  int clear_halt_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  int driver_ioctl_locked(Device& device, UMockdevIoctlData* arg);
  int set_interface_locked(Device& device, UMockdevIoctlData* arg);
  int submit_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  int discard_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  void start_locked(Urb urb);
  void control_locked(Urb urb);
  void frame_read_locked(Urb urb, Clock::time_point now);
  void complete_locked(Urb urb, int status, const std::uint8_t* bytes, std::size_t size);
  void cancel_continuations_locked(const Urb& failed);
  void disconnect_locked(Device& device);
  void cancel_locked(Device& device, const UMockdevIoctlClient* client);
  bool holds_interface_locked(Device& device, const UMockdevIoctlClient* client);
  void clock_loop();
  void trace_locked(const Device& device, const std::string& line);

  const Options& options_;
  Session& session_;
  UMockdevTestbed* testbed_;
  std::string root_;
  std::vector<std::unique_ptr<Device>> devices_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable clients_gone_;
  std::deque<Urb> pending_;
  std::optional<Urb> accepted_;  // submitted, and answered once its submission has been
  bool stopping_ = false;
  std::vector<Device*> to_unplug_;
  std::thread clock_;
};

}  // namespace emulator
