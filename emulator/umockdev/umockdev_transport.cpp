#include "umockdev/umockdev_transport.h"

#include <fcntl.h>
#include <glib-object.h>
#include <glib.h>
#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/command.h"
#include "program/options.h"
#include "program/recorder.h"
#include "program/session.h"

namespace emulator {

struct UmockdevTransport::Device {
  UmockdevTransport* bed;
  DeviceRole role;
  int devnum;
  std::string label;  // "001/002"
  std::string node;   // "/dev/bus/usb/001/002"
  UMockdevIoctlBase* handler = nullptr;
  int fifo = -1;
  std::deque<Urb> done;
  std::vector<UMockdevIoctlClient*> clients;      // watched until umockdev drops them
  const UMockdevIoctlClient* claimant = nullptr;  // holds interface 0, the camera's one interface
  // Bulk endpoints whose split transfer failed, for each client: as the kernel has it, the URBs that
  // continue that transfer are refused until a new transfer starts.
  using BulkEndpoint = std::pair<const UMockdevIoctlClient*, unsigned>;
  std::vector<BulkEndpoint> failed_bulk;
  bool gone = false;
};

namespace {

constexpr int BUS = 1;
constexpr std::uint16_t OTHER_VENDOR = 0x1D6B, OTHER_PRODUCT = 0x0002;  // a Linux root hub's ids

// The descriptors as umockdev takes them: hex digits, the device's then its configuration's.
std::string descriptors_hex(std::uint16_t vendor, std::uint16_t product) {
  std::vector<std::uint8_t> bytes = bytes_of(camera_device(vendor, product));
  const std::vector<std::uint8_t> configuration = bytes_of(camera_configuration());
  bytes.insert(bytes.end(), configuration.begin(), configuration.end());
  std::string text;
  char byte[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// libusb waits for a finished URB by polling the device node for POLLOUT, and an ordinary file is
// always ready: it would spin on empty reaps. The node is a one-page FIFO instead, kept full (not
// writable) while nothing can be reaped and emptied when something can.
void fill(int fifo) {
  static const char page[4096] = {};
  while (write(fifo, page, sizeof page) > 0) {
  }
}

void drain(int fifo) {
  char page[4096];
  while (read(fifo, page, sizeof page) > 0) {
  }
}

std::string request_name(unsigned long request) {
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return "submit";
    case USBDEVFS_DISCARDURB:
      return "discard";
    case USBDEVFS_SETCONFIGURATION:
      return "configuration";
    case USBDEVFS_CLAIMINTERFACE:
      return "claim";
    case USBDEVFS_RELEASEINTERFACE:
      return "release";
    case USBDEVFS_CLEAR_HALT:
      return "clear-halt";
    case USBDEVFS_GETDRIVER:
      return "driver";
    case USBDEVFS_IOCTL:
      return "driver ioctl";
    case USBDEVFS_RESET:
      return "reset";
    case USBDEVFS_SETINTERFACE:
      return "interface";
    default: {
      char name[24];
      std::snprintf(name, sizeof name, "ioctl %08lx", request);
      return name;
    }
  }
}

// umockdev complains when it drops a client that died in the middle of an ioctl: the case
// client_gone handles. Everything else it says is passed on.
void quiet_about_killed_clients(const gchar* domain, GLogLevelFlags level, const gchar* message,
                                gpointer data) {
  if (std::strstr(message, "Destroying IoctlClient with open stream") != nullptr) return;
  g_log_default_handler(domain, level, message, data);
}

// umockdev calls back on its own thread, and may still do so while the transport is taken apart: a
// client it accepts late (its process opened the node and ended at once), one it drops late. Once
// the gate is shut, no callback touches a device again. Static: it outlives the transport.
std::mutex callbacks_gate;
bool callbacks_shut = false;

usbdevfs_urb* urb_struct(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// A value the client passes by pointer (configuration, interface, endpoint); nothing when the
// pointer cannot be read, which the kernel answers with EFAULT.
std::optional<unsigned> value_at(UMockdevIoctlData* arg) {
  UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  if (value == nullptr) return std::nullopt;
  unsigned v;
  std::memcpy(&v, value->data, sizeof v);
  umockdev_ioctl_data_unref(value);
  return v;
}

std::string endpoint_line(const char* what, unsigned endpoint, const char* after = "") {
  char line[48];
  std::snprintf(line, sizeof line, "%s %02x%s", what, endpoint, after);
  return line;
}

}  // namespace

void UmockdevTransport::Unref::operator()(UMockdevIoctlData* data) const { umockdev_ioctl_data_unref(data); }

UmockdevTransport::UmockdevTransport(const Options& options, Session& session)
    : options_(options), session_(session), testbed_(umockdev_testbed_new()) {
  g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, quiet_about_killed_clients, nullptr);
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  session_.recorder.trace("# testbed " + root_);
}

UmockdevTransport::~UmockdevTransport() {
  detach();
  {
    // The command's processes have closed their nodes, but umockdev drops their clients on its own
    // thread a moment later: a weak reference taken back from a client that thread is finalizing
    // reads freed memory. Their callbacks are let run first.
    std::unique_lock<std::mutex> lock(mutex_);
    clients_gone_.wait_for(lock, std::chrono::seconds(2), [this] {
      return std::ranges::all_of(devices_, [](const auto& device) { return device->clients.empty(); });
    });
  }
  {
    // A client still held (a process that outlived the command has the node open) keeps its weak
    // reference: when it goes, its callback stops at the gate.
    const std::lock_guard<std::mutex> gate(callbacks_gate);
    callbacks_shut = true;
  }
  for (auto& device : devices_) {
    device->done.clear();
    if (device->handler != nullptr) g_object_unref(device->handler);
    if (device->fifo >= 0) close(device->fifo);
  }
  pending_.clear();
  g_object_unref(testbed_);  // removes the testbed's folder
}

// libusb lists the devices from the highest address down. The second camera gets a lower address
// than the camera, so the tool meets it only after the camera; the other vendor's device and the
// camera that cannot be opened get higher ones, so the tool meets them first.
bool UmockdevTransport::attach(std::string& error) {
  if ((options_.second_camera && !add_device(DeviceRole::second_camera, error)) ||
      (options_.camera && !add_device(DeviceRole::camera, error)) ||
      (options_.other_device && !add_device(DeviceRole::other_vendor, error)) ||
      (options_.unopenable_camera && !add_device(DeviceRole::unopenable_camera, error)))
    return false;
  clock_ = std::thread([this] { clock_loop(); });
  return true;
}

int UmockdevTransport::serve_until_exit() {
  int status = 0;
  command_gone(true, status);
  return status;
}

void UmockdevTransport::detach() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (clock_.joinable()) clock_.join();
}

bool UmockdevTransport::add_device(DeviceRole role, std::string& error) {
  auto device = std::make_unique<Device>();
  device->bed = this;
  device->role = role;
  device->devnum = static_cast<int>(devices_.size()) + 2;
  char label[16];
  std::snprintf(label, sizeof label, "%03d/%03d", BUS, device->devnum);
  device->label = label;
  device->node = "/dev/bus/usb/" + device->label;

  const std::uint16_t vendor = role == DeviceRole::other_vendor ? OTHER_VENDOR : CAMERA_VENDOR;
  const std::uint16_t product = role == DeviceRole::other_vendor ? OTHER_PRODUCT : CAMERA_PRODUCT;
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vendor, product);
  const std::string record =
      "P: /devices/usb1/1-" + std::to_string(device->devnum - 1) + "\n" + "N: bus/usb/" + device->label +
      "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + "E: DEVNAME=" + device->node +
      "\n" + "E: BUSNUM=001\nE: DEVNUM=" + device->label.substr(4) + "\n" +
      "A: busnum=1\\n\nA: devnum=" + std::to_string(device->devnum) + "\\n\n" +
      "A: speed=480\\n\nA: bConfigurationValue=1\\n\n" + ids +
      "H: descriptors=" + descriptors_hex(vendor, product) + "\n";

  GError* gerror = nullptr;
  if (role != DeviceRole::unopenable_camera) {
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), device.get());
    g_signal_connect(device->handler, "client-connected", G_CALLBACK(client_connected), device.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, device->node.c_str(), device->handler, &gerror)) {
      error = std::string("cannot attach to ") + device->node + ": " + gerror->message;
      g_error_free(gerror);
      return false;
    }
  }
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &gerror)) {
    error = std::string("cannot add ") + device->node + ": " + gerror->message;
    g_error_free(gerror);
    return false;
  }

  const std::string path = root_ + device->node;
  unlink(path.c_str());
  if (role == DeviceRole::unopenable_camera) {
    mkdir(path.c_str(), 0755);  // opening a folder as a device fails
  } else {
    if (mkfifo(path.c_str(), 0666) != 0 ||
        (device->fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
      error = "cannot make " + path + ": " + std::strerror(errno);
      return false;
    }
    // One page, so that filling it takes one write; a bigger pipe only costs more filling.
    if (fcntl(device->fifo, F_SETPIPE_SZ, 4096) < 0) {
      error = "cannot size the pipe at " + path + ": " + std::strerror(errno);
      return false;
    }
    fill(device->fifo);
  }
  devices_.push_back(std::move(device));
  return true;
}

void UmockdevTransport::trace_locked(const Device& device, const std::string& line) {
  session_.recorder.trace(device.role == DeviceRole::camera ? line : "[" + device.label + "] " + line);
}

void UmockdevTransport::client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* data) {
  const std::lock_guard<std::mutex> gate(callbacks_gate);
  if (callbacks_shut) return;
  auto* device = static_cast<Device*>(data);
  // No reference of ours keeps a client alive: umockdev drops it when its process has gone.
  g_object_weak_ref(G_OBJECT(client), client_gone, device);
  std::lock_guard<std::mutex> lock(device->bed->mutex_);
  device->clients.push_back(client);
  device->bed->trace_locked(*device, "open");
}

// A process that dies with transfers under way (SIGKILL, a crash) never reaps them. The kernel
// cancels them when it closes the node; so does this, or their answers would go to the next run.
void UmockdevTransport::client_gone(void* data, GObject* client) {
  const std::lock_guard<std::mutex> gate(callbacks_gate);
  if (callbacks_shut) return;
  auto* device = static_cast<Device*>(data);
  const auto* gone = reinterpret_cast<UMockdevIoctlClient*>(client);
  std::lock_guard<std::mutex> lock(device->bed->mutex_);
  std::erase(device->clients, gone);
  if (device->claimant == gone) device->claimant = nullptr;
  device->bed->cancel_locked(*device, gone);
  device->bed->clients_gone_.notify_all();
}

void UmockdevTransport::cancel_locked(Device& device, const UMockdevIoctlClient* client) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->client != client) {
      ++it;
      continue;
    }
    trace_locked(device, endpoint_line("discard", it->endpoint));
    it = pending_.erase(it);
  }
  std::erase_if(device.done, [client](const Urb& urb) { return urb.client == client; });
  if (device.done.empty() && !device.gone) fill(device.fifo);
}

// As the kernel has it: the interface is this program's once it claims it, or once it uses an
// endpoint of the interface while no other program holds it.
bool UmockdevTransport::holds_interface_locked(Device& device, const UMockdevIoctlClient* client) {
  if (device.claimant == nullptr) device.claimant = client;
  return device.claimant == client;
}

int UmockdevTransport::handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* data) {
  const std::lock_guard<std::mutex> gate(callbacks_gate);
  if (callbacks_shut) return FALSE;
  auto* device = static_cast<Device*>(data);
  std::lock_guard<std::mutex> lock(device->bed->mutex_);
  const std::optional<int> error = device->bed->answer_locked(*device, client);
  if (!error) return FALSE;
  umockdev_ioctl_client_complete(client, *error == 0 ? 0 : -1, *error);
  // As the kernel's SUBMITURB returns before the transfer ends: the URB is answered after.
  if (std::optional<Urb> urb = std::exchange(device->bed->accepted_, std::nullopt))
    device->bed->start_locked(std::move(*urb));
  return TRUE;
}

std::optional<int> UmockdevTransport::answer_locked(Device& device, UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
    return reap_locked(device, client, arg);
  if (device.gone) {
    // Unplugged: everything fails as the kernel would have it fail, and is still traced.
    trace_locked(device, request_name(request) + " after unplug");
    return ENODEV;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // With bulk scatter-gather libusb sends each transfer as one URB; without it, as on a host
      // controller like dwc2, it splits a transfer longer than 16 KiB into URBs of 16 KiB and marks
      // all but the first as continuations.
      const Data caps(umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr));
      if (caps == nullptr) return EFAULT;
      const std::uint32_t value = (options_.no_scatter_gather ? 0 : USBDEVFS_CAP_BULK_SCATTER_GATHER) |
                                  USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(caps->data, &value, sizeof value);
      return 0;
    }
    case USBDEVFS_SETCONFIGURATION:
      return set_configuration_locked(device, arg);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      return claim_locked(device, client, arg, request == USBDEVFS_CLAIMINTERFACE);
    case USBDEVFS_CLEAR_HALT:
      return clear_halt_locked(device, client, arg);
    // What a device redirector asks before it lends the device out, with the kernel's answers for
    // a device that no driver has bound: there is none to ask about, detach or attach.
    case USBDEVFS_GETDRIVER:
      trace_locked(device, "driver: none");
      return ENODATA;
    case USBDEVFS_IOCTL:
      return driver_ioctl_locked(device, arg);
    case USBDEVFS_RESET:
      trace_locked(device, "reset");
      return 0;
    case USBDEVFS_SETINTERFACE:
      return set_interface_locked(device, arg);
    case USBDEVFS_SUBMITURB:
      return submit_locked(device, client, arg);
    case USBDEVFS_DISCARDURB:
      return discard_locked(device, client, arg);
    default:
      return std::nullopt;
  }
}

int UmockdevTransport::reap_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto own = std::find_if(device.done.begin(), device.done.end(),
                                [client](const Urb& urb) { return urb.client == client; });
  if (own == device.done.end()) {
    if (device.done.empty() && !device.gone) fill(device.fifo);
    return device.gone ? ENODEV : EAGAIN;
  }
  const Urb urb = std::move(*own);
  device.done.erase(own);
  if (device.done.empty() && !device.gone) fill(device.fifo);
  // As the kernel does with a reap it cannot write back (a bad pointer, or a client that has just
  // died): the URB is gone all the same, and the answer is EFAULT.
  const Data slot(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
  if (slot == nullptr) return EFAULT;
  umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb.get());
  return 0;
}

// As the kernel answers: EBUSY while a program holds the interface, EINVAL for a value the device's
// descriptors do not have.
int UmockdevTransport::set_configuration_locked(Device& device, UMockdevIoctlData* arg) {
  const std::optional<unsigned> value = value_at(arg);
  if (!value) return EFAULT;
  const bool busy = device.claimant != nullptr;
  const bool known = CameraModel::select_configuration(static_cast<int>(*value));
  trace_locked(device, "configuration " + std::to_string(*value) +
                           (busy    ? " busy"
                            : known ? ""
                                    : " refused"));
  return busy ? EBUSY : known ? 0 : EINVAL;
}

int UmockdevTransport::claim_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                                    bool claim) {
  const std::optional<unsigned> number = value_at(arg);
  if (!number) return EFAULT;
  int error = 0;
  if (*number != 0) {
    error = claim ? ENOENT : EINVAL;  // the camera has interface 0 alone
  } else if (claim) {
    error = holds_interface_locked(device, client) ? 0 : EBUSY;
  } else if (device.claimant == client) {
    device.claimant = nullptr;
  } else {
    error = EINVAL;  // not this program's to release
  }
  trace_locked(device, std::string(claim ? "claim " : "release ") + std::to_string(*number) +
                           (error == EBUSY ? " busy"
                            : error != 0   ? " refused"
                                           : ""));
  return error;
}

int UmockdevTransport::clear_halt_locked(Device& device, UMockdevIoctlClient* client,
                                         UMockdevIoctlData* arg) {
  const std::optional<unsigned> endpoint = value_at(arg);
  if (!endpoint) return EFAULT;
  const bool busy = !holds_interface_locked(device, client);
  trace_locked(device, endpoint_line("clear-halt", *endpoint, busy ? " busy" : ""));
  if (busy) return EBUSY;
  session_.camera.clear_halt(*endpoint);
  return 0;
}

int UmockdevTransport::driver_ioctl_locked(Device& device, UMockdevIoctlData* arg) {
  int code = 0;
  if (const Data call(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr)); call != nullptr)
    code = reinterpret_cast<usbdevfs_ioctl*>(call->data)->ioctl_code;
  const bool detach = code == static_cast<int>(USBDEVFS_DISCONNECT);
  const bool attach = code == static_cast<int>(USBDEVFS_CONNECT);
  trace_locked(device, detach ? "driver: detach" : attach ? "driver: attach" : "driver: ioctl");
  return attach ? 0 : detach ? ENODATA : ENOTTY;
}

int UmockdevTransport::set_interface_locked(Device& device, UMockdevIoctlData* arg) {
  usbdevfs_setinterface setting{};
  if (const Data data(umockdev_ioctl_data_resolve(arg, 0, sizeof setting, nullptr)); data != nullptr)
    std::memcpy(&setting, data->data, sizeof setting);
  const bool known = setting.altsetting == 0;  // the interface has one alternate setting
  trace_locked(device, "interface " + std::to_string(setting.interface) + " " +
                           std::to_string(setting.altsetting) + (known ? "" : " refused"));
  return known ? 0 : EINVAL;
}

int UmockdevTransport::submit_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Data urb_data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
  if (urb_data == nullptr) return EFAULT;
  const usbdevfs_urb* urb = urb_struct(urb_data.get());
  Data buffer;
  if (urb->buffer_length > 0) {
    buffer.reset(umockdev_ioctl_data_resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(urb->buffer_length), nullptr));
    if (buffer == nullptr) return EFAULT;
  }
  if (urb->type != USBDEVFS_URB_TYPE_CONTROL && !holds_interface_locked(device, client)) {
    const bool in = (urb->endpoint & USB_DIR_IN) != 0;
    trace_locked(device, endpoint_line(in ? "in" : "out", urb->endpoint, " busy"));
    return EBUSY;
  }
  if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    const Device::BulkEndpoint own{client, urb->endpoint};
    const bool failed =
        std::find(device.failed_bulk.begin(), device.failed_bulk.end(), own) != device.failed_bulk.end();
    if ((urb->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0 && failed) {
      trace_locked(
          device, endpoint_line((urb->endpoint & USB_DIR_IN) != 0 ? "in" : "out", urb->endpoint, " refused"));
      return EREMOTEIO;
    }
    std::erase(device.failed_bulk, own);  // a new transfer
  }
  accepted_ = Urb{.device = &device,
                  .client = client,
                  .urb = std::move(urb_data),
                  .buffer = std::move(buffer),
                  .endpoint = urb->endpoint,
                  .length = urb->buffer_length,
                  .flags = urb->flags,
                  .received = 0,
                  .timed = false,
                  .due = {}};
  return 0;
}

void UmockdevTransport::start_locked(Urb urb) {
  const usbdevfs_urb* fields = urb_struct(urb.urb.get());
  const Device& device = *urb.device;
  const Clock::time_point now = Clock::now();
  const bool camera = device.role == DeviceRole::camera;
  if (fields->type == USBDEVFS_URB_TYPE_CONTROL) {
    control_locked(std::move(urb));
  } else if ((urb.endpoint & USB_DIR_IN) == 0) {
    const std::uint8_t* bytes = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    const auto size = static_cast<std::size_t>(urb.length);
    trace_locked(device, endpoint_line("out", urb.endpoint) + hex(bytes, size));
    if (camera && urb.endpoint == COMMAND_ENDPOINT) session_.command(bytes, size, now);
    complete_locked(std::move(urb), 0, nullptr, size);
  } else {
    char line[48];
    std::snprintf(line, sizeof line, "in %02x %d", urb.endpoint, urb.length);
    trace_locked(device, line);
    std::optional<std::vector<std::uint8_t>> reply;
    if (camera && urb.endpoint == FRAME_ENDPOINT) {
      frame_read_locked(std::move(urb), now);
    } else if (camera && urb.endpoint == REPLY_ENDPOINT && (reply = session_.camera.reply())) {
      complete_locked(std::move(urb), 0, reply->data(), reply->size());
    } else {
      pending_.push_back(std::move(urb));  // answered never: the host's timeout discards it
    }
  }
}

// The setup packet, then room for the data: the length reaped counts the data alone.
void UmockdevTransport::control_locked(Urb urb) {
  if (urb.device->role != DeviceRole::camera || urb.buffer == nullptr || urb.length < 8) {
    pending_.push_back(std::move(urb));  // answered never
    return;
  }
  std::uint8_t* setup = urb.buffer->data;
  const ControlAnswer answer = session_.camera.control(setup);
  trace_locked(*urb.device, answer.trace);
  const int status = answer.stall ? -EPIPE : 0;
  if ((setup[0] & USB_DIR_IN) != 0) {
    const std::size_t size = std::min(answer.data.size(), static_cast<std::size_t>(urb.length) - 8);
    std::memcpy(setup + 8, answer.data.data(), size);
    complete_locked(std::move(urb), status, nullptr, size);
  } else {
    const auto taken = static_cast<std::size_t>(setup[6] | setup[7] << 8);
    complete_locked(std::move(urb), status, nullptr, answer.stall ? 0 : taken);
  }
}

// The argument is the client's URB address itself, which another process may use too.
int UmockdevTransport::discard_locked(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  unsigned long address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Urb& urb) {
    return urb.client == client && urb.urb->client_addr == address;
  });
  if (it == pending_.end()) return EINVAL;
  Urb urb = std::move(*it);
  pending_.erase(it);
  trace_locked(device, endpoint_line("discard", urb.endpoint));
  const std::size_t size = urb.received;  // what the read had taken before it was given up
  complete_locked(std::move(urb), -ENOENT, nullptr, size);
  return 0;
}

void UmockdevTransport::frame_read_locked(Urb urb, Clock::time_point now) {
  FrameAnswer answer = session_.camera.frame_read(now, static_cast<std::size_t>(urb.length));
  if (!answer.bytes.empty()) {
    std::memcpy(urb.buffer->data, answer.bytes.data(), answer.bytes.size());
    urb.received = answer.bytes.size();
    session_.sent(answer, urb.length);
  }
  switch (answer.kind) {
    case FrameAnswer::Kind::data: {
      // A short read where the host asked for a full one: the kernel fails it, and the split
      // transfer it belongs to ends there.
      const bool short_not_ok =
          (urb.flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 && urb.received < static_cast<std::size_t>(urb.length);
      const std::size_t size = urb.received;
      complete_locked(std::move(urb), short_not_ok ? -EREMOTEIO : 0, nullptr, size);
      return;
    }
    case FrameAnswer::Kind::overflow: {
      const std::size_t size = urb.received;
      complete_locked(std::move(urb), -EOVERFLOW, nullptr, size);
      return;
    }
    case FrameAnswer::Kind::hold_until:
      urb.timed = true;
      urb.due = answer.due;
      pending_.push_back(std::move(urb));
      wake_.notify_all();
      return;
    case FrameAnswer::Kind::hold:
      urb.timed = false;
      pending_.push_back(std::move(urb));
      return;
    case FrameAnswer::Kind::stall:
      trace_locked(*urb.device, endpoint_line("stall", FRAME_ENDPOINT));
      complete_locked(std::move(urb), -EPIPE, nullptr, 0);
      return;
    case FrameAnswer::Kind::disconnect: {
      Device& device = *urb.device;
      urb.timed = false;
      pending_.push_back(std::move(urb));
      disconnect_locked(device);
      return;
    }
  }
}

void UmockdevTransport::complete_locked(Urb urb, int status, const std::uint8_t* bytes, std::size_t size) {
  usbdevfs_urb* fields = urb_struct(urb.urb.get());
  if ((urb.endpoint & USB_DIR_IN) != 0 && bytes != nullptr && size > 0 && urb.buffer != nullptr)
    std::memcpy(urb.buffer->data, bytes, size);
  fields->actual_length = static_cast<int>(size);
  fields->status = status;
  Device& device = *urb.device;
  const bool failed_bulk = fields->type == USBDEVFS_URB_TYPE_BULK && status < 0 && status != -ECONNRESET &&
                           status != -ENOENT && !device.gone;
  device.done.push_back(std::move(urb));
  if (failed_bulk) cancel_continuations_locked(device.done.back());
  drain(device.fifo);
}

// As the kernel does when a URB of a split bulk transfer fails: the URBs after it that continue the
// same transfer are unlinked (ECONNRESET), and later ones refused, until a new transfer starts.
void UmockdevTransport::cancel_continuations_locked(const Urb& failed) {
  Device& device = *failed.device;
  device.failed_bulk.emplace_back(failed.client, failed.endpoint);
  std::vector<Urb> unlinked;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->device != &device || it->client != failed.client || it->endpoint != failed.endpoint) {
      ++it;
      continue;
    }
    if ((it->flags & USBDEVFS_URB_BULK_CONTINUATION) == 0) {
      std::erase(device.failed_bulk, Device::BulkEndpoint{failed.client, failed.endpoint});
      break;  // a new transfer has begun already
    }
    unlinked.push_back(std::move(*it));
    it = pending_.erase(it);
  }
  for (Urb& urb : unlinked) {
    const std::size_t size = urb.received;
    complete_locked(std::move(urb), -ECONNRESET, nullptr, size);
  }
}

void UmockdevTransport::disconnect_locked(Device& device) {
  trace_locked(device, "unplug");
  session_.unplugged();
  device.gone = true;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->device == &device) {
      Urb urb = std::move(*it);
      it = pending_.erase(it);
      const std::size_t size = urb.received;
      complete_locked(std::move(urb), -ESHUTDOWN, nullptr, size);
    } else {
      ++it;
    }
  }
  drain(device.fifo);
  // The hot-unplug event goes out from the clock thread, outside the ioctl handler.
  to_unplug_.push_back(&device);
  wake_.notify_all();
}

void UmockdevTransport::clock_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Taken out under the lock: an unplug that the ioctl thread adds meanwhile waits for the next turn.
    std::vector<Device*> unplugging;
    unplugging.swap(to_unplug_);
    if (!unplugging.empty()) {
      lock.unlock();
      for (const Device* device : unplugging) {
        const std::string syspath = "/sys/devices/usb1/1-" + std::to_string(device->devnum - 1);
        umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, syspath.c_str());
      }
      lock.lock();
    }

    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::hours(1);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!it->timed) {
        ++it;
      } else if (it->due <= now) {
        Urb urb = std::move(*it);
        pending_.erase(it);
        frame_read_locked(std::move(urb), now);
        it = pending_.begin();  // the answer may have queued another held read
      } else {
        if (it->due < next) next = it->due;
        ++it;
      }
    }
    // What came while the unplug above ran unlocked was notified to nobody waiting: a stop is seen
    // here, or the wait would last the hour.
    if (stopping_ || !to_unplug_.empty()) continue;
    wake_.wait_until(lock, next);
  }
}

}  // namespace emulator
