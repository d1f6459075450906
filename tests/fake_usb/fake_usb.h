// A scripted fake of the few libusb functions the tool uses, linked in place of the real
// library. A test lists the attached devices and queues the camera's answers; every call the tool
// makes is recorded, in order, together with the pauses it takes.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_usb {

struct Device {
  std::uint16_t vendor = 0x833C;
  std::uint16_t product = 0x0001;
  int descriptor_status = 0;  // what libusb_get_device_descriptor returns
  int open_status = 0;        // what libusb_open returns
  std::uint8_t bus = 1;
  std::uint8_t address = 0;  // 0: numbered from 2 in the order added
};

enum class Call {
  init,
  exit,
  get_device_list,
  free_device_list,
  get_descriptor,
  open,
  close,
  set_configuration,
  claim_interface,
  release_interface,
  clear_halt,
  bulk_out,
  bulk_in,
  pause,
};

struct Event {
  Call call;
  int device = -1;                 // index of the device the call was about, where there is one
  int value = 0;                   // configuration, interface, pause in ms, or free_device_list's unref flag
  unsigned endpoint = 0;           // clear_halt and bulk transfers
  int length = 0;                  // bulk: the length the tool asked for
  unsigned timeout = 0;            // bulk
  std::vector<std::uint8_t> data;  // bulk_out: the bytes sent; bulk_in: the bytes delivered
  int status = 0;                  // what the call returned
};

// What an IN transfer delivers, or what an OUT transfer returns.
struct Answer {
  int status = 0;
  std::vector<std::uint8_t> data;
};

void reset();
// A fresh fake with one camera attached, already opened: the handle a started tool would hold.
// Nothing of the opening is left in the record.
libusb_device_handle* open_camera();
void reset_events();  // forget what was recorded, keep devices and script
// Off: nothing is recorded and the fake takes nothing from the heap while the tool calls it, for
// counting the tool's own allocations. A reset turns it on again.
void keep_events(bool keep);
void set_init_status(int status);
void set_device_list_status(int status);  // a negative count instead of the list
int add_device(const Device& device);     // returns the device's index

// Answers are consumed in order, per endpoint. With none queued, a command reply (0x82) is a 4-byte
// success, an OUT transfer succeeds in full, and a frame read (0x81) times out.
void queue_in(unsigned endpoint, Answer answer);
void queue_out(int status);
// Runs `action` while the `n`th read of `endpoint` (from 1) is under way, e.g. a Ctrl-C mid-transfer.
void during_read(unsigned endpoint, int n, std::function<void()> action);
// Runs `action` while the `n`th pause (from 1) is under way.
void during_pause(int n, std::function<void()> action);
// set_configuration, claim_interface, release_interface or clear_halt return `status` from now on.
void fail(Call call, int status);
// Selecting configuration `configuration` returns `status` from now on; the others succeed.
void fail_configuration(int configuration, int status);

// The fault sweep's seam. Counted from 1 over the calls that can fail (`can_fail`), the `position`th
// fails with `status`; with `persistent`, every later call of its kind too (the same function, on
// the same endpoint). A read failing with `with_data` delivers half of the camera's next packet (an
// overflow: all of it that fits) and takes that packet; a write, half of its bytes. After the fault
// the camera acts as a real one would: after LIBUSB_ERROR_NO_DEVICE it is gone for every later call
// on it, after LIBUSB_ERROR_PIPE that endpoint stays halted until it is cleared; any other fault
// passes. Each call adds a fault to those since the reset.
void fail_at(int position, int status, bool with_data = false, bool persistent = false);
// How many of those faults a call has met so far.
int faults_struck();
// Every call but libusb_exit, libusb_free_device_list, libusb_close and the pause returns a status.
bool can_fail(Call call);

void record_pause(unsigned int milliseconds);  // called by the fake pause
// The fake's clock: from 0 at a reset, on by the timeout of each read that times out and by
// each pause.
std::uint64_t now_ms();

const std::vector<Event>& events();
// What was recorded, moved out and forgotten: a whole run's frames are megabytes.
std::vector<Event> take_events();
std::vector<Event> events_of(Call call);
// One line per call, e.g. "out 03 72 b6 b6 6b 01 00 00 00", "in 82 4096", "pause 300": the emulated
// camera's trace lines for the transfers, so that one table of expected traffic serves both. The
// timeouts are in the events.
std::string describe(const Event& event);
std::vector<std::string> trace();

// Devices still referenced, handles still open: both must be 0 after a run.
int live_device_references();
int open_handles();

}  // namespace fake_usb
