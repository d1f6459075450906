/*
 * Stands in for libusb inside the process, with one static State behind every call: tests add
 * devices, queue IN answers and OUT statuses, name failing calls and place sweep faults, then the
 * code under test calls the usual libusb functions. Each call is recorded as an Event, which
 * describe() and trace() turn into text lines. Faults go through two steps: injected_fault counts
 * each call that can fail and strikes at its position, or again for a persistent fault of the same
 * kind and endpoint; status_after_faults then keeps a vanished device or a halted endpoint failing
 * until clear_halt succeeds. The clock moves only in record_pause and in transfers that time out,
 * and reset() swaps in a fresh State.
 */
#include "fake_usb.h"

#include <libusb.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// libusb keeps these opaque; the fake gives them the little it needs.
struct libusb_context {
  // Only its address is used: libusb_init hands out the address of State::context.
  int unused;
};
struct libusb_device {
  // Position in State::devices and State::device_objects, which grow together in add_device.
  int index;
};
struct libusb_device_handle {
  // Index of the device the handle was opened on; events record it as their device.
  int device;
};

namespace fake_usb {
namespace {

struct State {
  int init_status = 0;
  int device_list_status = 0;
  std::vector<Device> devices;
  std::vector<std::unique_ptr<libusb_device>> device_objects;
  std::vector<std::unique_ptr<libusb_device_handle>> handles;
  std::vector<libusb_device*> list;  // the NULL-terminated array handed out
  // One queue per endpoint address; each read that takes a packet pops its front.
  std::map<unsigned, std::deque<Answer>> in_answers;
  // Statuses for bulk OUT writes that no fault struck, taken in order; once empty, writes return
  // 0.
  std::deque<int> out_answers;
  std::map<Call, int> failing;   // calls that return an error instead of 0
  // Indexed by the endpoint byte, so 256 slots cover every address; counts start at 1.
  std::array<int, 256> reads{};  // reads so far, per endpoint
  // Keyed by (endpoint, read number): runs before that read picks its answer, so it can still
  // queue answers or change state.
  std::map<std::pair<unsigned, int>, std::function<void()>> during;
  // Keyed by pause number, counted from 1.
  std::map<int, std::function<void()>> during_pause;
  // For set_configuration, overrides the `failing` entry for that configuration number.
  std::map<int, int> failing_configuration;
  int pauses = 0;
  std::uint64_t now_ms = 0;
  std::vector<Event> events;
  bool keeping_events = true;
  libusb_context context{};
  // get_device_list adds one per device, open adds one, close and a free with unref take one away.
  int device_references = 0;
  int open_handles = 0;
  // The fault sweep's faults, and what they left behind.
  struct SweepFault {
    // The 1-based count of calls that can fail at which this fault strikes.
    int position;
    int status;
    bool with_data;
    bool persistent;
    Call call = Call::init;  // a persistent one's kind, once it has struck
    unsigned endpoint = 0;
    bool struck = false;
  };
  std::vector<SweepFault> faults;
  bool fault_with_data = false;  // of the fault the call under way has
  int calls_that_can_fail = 0;
  // Set by a NO_DEVICE fault; from then on status_after_faults makes every handle call and open
  // fail the same way.
  bool gone = false;
  // Endpoints halted by a PIPE fault, removed only by a clear_halt that returns 0.
  std::set<unsigned> halted;
};

// A function-local static, so every function and test sees the same State.
State& state() {
  static State s;
  return s;
}

void record(Event event) {
  if (state().keeping_events) state().events.push_back(std::move(event));
}

// Records a call that moves no data.
void note(Call call, int device = -1, int value = 0, int status = 0, unsigned endpoint = 0) {
  Event e{};
  e.call = call;
  e.device = device;
  e.value = value;
  e.status = status;
  e.endpoint = endpoint;
  record(std::move(e));
}

// Status set by fail() for this kind of call, or 0.
int status_of(Call call) {
  auto found = state().failing.find(call);
  return found == state().failing.end() ? 0 : found->second;
}

// The sweep's fault, when this call is the one to fail or one of a persistent fault's kind: counts
// the call, and keeps what the fault leaves behind.
int injected_fault(Call call, unsigned endpoint = 0) {
  // Faults are checked in the order they were added, and the first match wins; for example, with a
  // fault at position 3 the third counted call returns its status, and if it was persistent, every
  // later call of that kind on the same endpoint does too.
  State& s = state();
  ++s.calls_that_can_fail;
  // Cleared on every call, so bulk_transfer sees with_data only when this call's own fault struck.
  s.fault_with_data = false;
  for (State::SweepFault& fault : s.faults) {
    const bool again = fault.struck && fault.persistent && fault.call == call && fault.endpoint == endpoint;
    if (!again && s.calls_that_can_fail != fault.position) continue;
    fault.struck = true;
    fault.call = call;
    fault.endpoint = endpoint;
    s.fault_with_data = fault.with_data;
    if (fault.status == LIBUSB_ERROR_NO_DEVICE) s.gone = true;
    // A stall on endpoint 0 leaves no halt behind.
    if (fault.status == LIBUSB_ERROR_PIPE && endpoint != 0) s.halted.insert(endpoint);
    return fault.status;
  }
  return 0;
}

// What a call on the handle returns when it is not the one to fail: a camera that went away answers
// nothing, a halted endpoint nothing until it is cleared.
int status_after_faults(int scripted, unsigned endpoint = 0) {
  // Losing the device outranks a halt and any scripted status.
  if (state().gone) return LIBUSB_ERROR_NO_DEVICE;
  if (endpoint != 0 && state().halted.count(endpoint) != 0) return LIBUSB_ERROR_PIPE;
  return scripted;
}

// Records a control call on a handle and returns its scripted status (`scripted`, where given).
int control(Call call, libusb_device_handle* handle, int value, unsigned endpoint = 0,
            const int* scripted = nullptr) {
  int status = injected_fault(call, endpoint);
  // A sweep fault wins over the scripted status, and a scripted one over status_of.
  if (status == 0) status = status_after_faults(scripted != nullptr ? *scripted : status_of(call));
  // The halt ends only when the clear itself succeeds; a faulted clear leaves it in place.
  if (call == Call::clear_halt && status == 0) state().halted.erase(endpoint);
  note(call, handle->device, value, status, endpoint);
  return status;
}

}  // namespace

void reset() { state() = State{}; }
void reset_events() { state().events.clear(); }
void keep_events(bool keep) { state().keeping_events = keep; }

// Starts from a fresh State with one default device and opens it; afterwards device_references is
// 1 (list +1, open +1, free with unref −1), open_handles is 1, and the setup calls are dropped
// from the events.
libusb_device_handle* open_camera() {
  reset();
  add_device({});
  libusb_device** list = nullptr;
  libusb_get_device_list(nullptr, &list);
  libusb_device_handle* handle = nullptr;
  libusb_open(list[0], &handle);
  libusb_free_device_list(list, 1);
  reset_events();
  return handle;
}
void set_init_status(int status) { state().init_status = status; }
void set_device_list_status(int status) { state().device_list_status = status; }

int add_device(const Device& device) {
  State& s = state();
  Device d = device;
  // Address 0 means unset, so devices get 2, 3, … in the order they are added.
  if (d.address == 0) d.address = static_cast<std::uint8_t>(2 + s.devices.size());
  s.devices.push_back(d);
  s.device_objects.push_back(
      std::make_unique<libusb_device>(libusb_device{static_cast<int>(s.devices.size() - 1)}));
  return static_cast<int>(s.devices.size() - 1);
}

void queue_in(unsigned endpoint, Answer answer) { state().in_answers[endpoint].push_back(std::move(answer)); }
void during_read(unsigned endpoint, int n, std::function<void()> action) {
  state().during[{endpoint, n}] = std::move(action);
}

void during_pause(int n, std::function<void()> action) { state().during_pause[n] = std::move(action); }

void fail(Call call, int status) { state().failing[call] = status; }
void fail_configuration(int configuration, int status) {
  state().failing_configuration[configuration] = status;
}
void queue_out(int status) { state().out_answers.push_back(status); }

void fail_at(int position, int status, bool with_data, bool persistent) {
  state().faults.push_back({position, status, with_data, persistent});
}

int faults_struck() {
  const auto& faults = state().faults;
  return static_cast<int>(
      std::count_if(faults.begin(), faults.end(), [](const auto& f) { return f.struck; }));
}

// These four calls never go through injected_fault, so they take no place in the sweep's count.
bool can_fail(Call call) {
  return call != Call::exit && call != Call::free_device_list && call != Call::close && call != Call::pause;
}

const std::vector<Event>& events() { return state().events; }

// Hands back the events so far and leaves the list empty.
std::vector<Event> take_events() { return std::exchange(state().events, {}); }

std::vector<Event> events_of(Call call) {
  std::vector<Event> out;
  std::copy_if(state().events.begin(), state().events.end(), std::back_inserter(out),
               [call](const Event& e) { return e.call == call; });
  return out;
}

std::string describe(const Event& e) {
  char text[96];
  switch (e.call) {
    case Call::init:
      return "init";
    case Call::exit:
      return "exit";
    case Call::get_device_list:
      return "list";
    case Call::free_device_list:
      // The value is the unref_devices flag that was passed.
      return e.value != 0 ? "free list unref" : "free list";
    case Call::get_descriptor:
      return "descriptor #" + std::to_string(e.device);
    case Call::open:
      return "open #" + std::to_string(e.device);
    case Call::close:
      return "close #" + std::to_string(e.device);
    case Call::set_configuration:
      return "configuration " + std::to_string(e.value);
    case Call::claim_interface:
      return "claim " + std::to_string(e.value);
    case Call::release_interface:
      return "release " + std::to_string(e.value);
    case Call::pause:
      return "pause " + std::to_string(e.value);
    case Call::clear_halt:
      std::snprintf(text, sizeof text, "clear-halt %02x", e.endpoint);
      return text;
    case Call::bulk_out: {
      std::snprintf(text, sizeof text, "out %02x", e.endpoint);
      std::string line = text;
      for (std::uint8_t byte : e.data) {
        std::snprintf(text, sizeof text, " %02x", byte);
        line += text;
      }
      return line;
    }
    case Call::bulk_in:
      std::snprintf(text, sizeof text, "in %02x %d", e.endpoint, e.length);
      return text;
  }
  // Reached only for a Call value the switch does not name.
  return "?";
}

std::vector<std::string> trace() {
  std::vector<std::string> lines;
  for (const Event& e : state().events) lines.push_back(describe(e));
  return lines;
}

void record_pause(unsigned int milliseconds) {
  auto& s = state();
  // The hook runs before the pause is recorded and before the clock moves, so anything it triggers
  // appears ahead of the pause in the trace.
  if (auto hook = s.during_pause.find(++s.pauses); hook != s.during_pause.end()) hook->second();
  note(Call::pause, -1, static_cast<int>(milliseconds));
  s.now_ms += milliseconds;
}

std::uint64_t now_ms() { return state().now_ms; }

int live_device_references() { return state().device_references; }
int open_handles() { return state().open_handles; }

}  // namespace fake_usb

using fake_usb::Call;
using fake_usb::Event;
using fake_usb::note;  // NOLINT
using fake_usb::record;
using fake_usb::state;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  auto& s = state();
  int status = fake_usb::injected_fault(Call::init);
  // A sweep fault wins over set_init_status; the context is handed out only on success.
  if (status == 0) status = s.init_status;
  note(Call::init, -1, 0, status);
  if (status == 0 && ctx != nullptr) *ctx = &s.context;
  return status;
}

void LIBUSB_CALL libusb_exit(libusb_context*) { note(Call::exit); }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  auto& s = state();
  int status = fake_usb::injected_fault(Call::get_device_list);
  if (status == 0) status = s.device_list_status;
  note(Call::get_device_list, -1, 0, status);
  // On failure neither the list nor the reference count changes.
  if (status < 0) return status;
  s.list.clear();
  for (auto& d : s.device_objects) s.list.push_back(d.get());
  s.list.push_back(nullptr);
  // Every listing adds one reference per device, whether or not the caller later frees the list
  // with unref.
  s.device_references += static_cast<int>(s.devices.size());
  *list = s.list.data();
  return static_cast<ssize_t>(s.devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  auto& s = state();
  note(Call::free_device_list, -1, unref_devices);
  if (unref_devices != 0)
    for (libusb_device** d = list; *d != nullptr; ++d) --s.device_references;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  auto& s = state();
  const fake_usb::Device& d = s.devices.at(static_cast<std::size_t>(dev->index));
  int status = fake_usb::injected_fault(Call::get_descriptor);
  if (status == 0) status = d.descriptor_status;
  note(Call::get_descriptor, dev->index, 0, status);
  if (status != 0) return status;
  // Everything but the vendor, product and a count of one configuration stays zero.
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  desc->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  auto& s = state();
  const fake_usb::Device& d = s.devices.at(static_cast<std::size_t>(dev->index));
  int status = fake_usb::injected_fault(Call::open);
  // A device that is gone refuses to open even when it was scripted to succeed.
  if (status == 0) status = fake_usb::status_after_faults(d.open_status);
  note(Call::open, dev->index, 0, status);
  if (status != 0) return status;
  // Handles stay owned by State until reset, so a closed handle's pointer still points to valid
  // memory.
  s.handles.push_back(std::make_unique<libusb_device_handle>(libusb_device_handle{dev->index}));
  ++s.device_references;
  ++s.open_handles;
  *handle = s.handles.back().get();
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  auto& s = state();
  // Close never fails and always drops one reference and one open handle.
  note(Call::close, handle->device);
  --s.device_references;
  --s.open_handles;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  return state().devices.at(static_cast<std::size_t>(dev->index)).bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  return state().devices.at(static_cast<std::size_t>(dev->index)).address;
}

// Names for the libusb error codes, so the tool's messages read as they do with libusb.
const char* LIBUSB_CALL libusb_error_name(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
  const auto& refused = state().failing_configuration;
  const auto found = refused.find(configuration);
  // A per-configuration status from fail_configuration replaces the one set for set_configuration
  // in general.
  return fake_usb::control(Call::set_configuration, handle, configuration, 0,
                           found != refused.end() ? &found->second : nullptr);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  return fake_usb::control(Call::claim_interface, handle, interface_number);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  return fake_usb::control(Call::release_interface, handle, interface_number);
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  return fake_usb::control(Call::clear_halt, handle, 0, endpoint);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  auto& s = state();
  Event e{};
  e.call = (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? Call::bulk_in : Call::bulk_out;
  e.device = handle->device;
  e.endpoint = endpoint;
  e.length = length;
  e.timeout = timeout;
  // Counted before the direction is known, so reads and writes share one sequence of sweep
  // positions.
  const int fault = fake_usb::injected_fault(e.call, endpoint);
  if (e.call == Call::bulk_out) {
    if (s.keeping_events) e.data.assign(data, data + length);
    int scripted = 0;
    // A struck fault leaves the scripted status queued for the next write.
    if (fault == 0 && !s.out_answers.empty()) {
      scripted = s.out_answers.front();
      s.out_answers.pop_front();
    }
    e.status = fault != 0 ? fault : fake_usb::status_after_faults(scripted, endpoint);
    const int status = e.status;
    // A fault with data: half of the packet went out before the error.
    *transferred = status == 0 ? length : fault != 0 && s.fault_with_data ? length / 2 : 0;
    // A timeout moves the clock by the full timeout, as a real wait would.
    if (status == LIBUSB_ERROR_TIMEOUT) s.now_ms += timeout;
    record(std::move(e));
    return status;
  }

  // Counted even when the read fails, so during_read numbers match the order of the attempts.
  const int n = ++s.reads[endpoint];
  if (auto hook = s.during.find({endpoint, n}); hook != s.during.end()) hook->second();
  auto& queue = s.in_answers[endpoint];
  fake_usb::Answer answer;
  const int unanswered = fault != 0 ? fault : fake_usb::status_after_faults(0, endpoint);
  // A fault that brings data takes the camera's packet; one that brings none leaves it for the next read.
  const bool takes_packet =
      unanswered == 0 || (fault != 0 && (s.fault_with_data || fault == LIBUSB_ERROR_OVERFLOW));
  if (!takes_packet) {
    answer = {unanswered, {}};
  } else if (!queue.empty()) {
    answer = std::move(queue.front());
    queue.pop_front();
  } else if (endpoint == 0x82) {
    answer = {0, {0x01, 0x00, 0x00, 0x00}};
  } else {
    // Any other endpoint with nothing queued times out, which also moves the clock below.
    answer = {LIBUSB_ERROR_TIMEOUT, {}};
  }
  if (takes_packet && fault != 0) {
    // For example, a 32-byte queued header hit by an I/O fault with data delivers 16 bytes and the
    // I/O status; an overflow keeps every byte.
    if (fault != LIBUSB_ERROR_OVERFLOW) answer.data.resize(answer.data.size() / 2);
    answer.status = fault;
  }
  // Like libusb: a device that sends more than asked for gives an overflow with the buffer filled.
  std::size_t delivered = answer.data.size();
  // For example, a 40,512-byte answer to a 40,000-byte read delivers 40,000 bytes and becomes
  // OVERFLOW, unless a fault's status is already set.
  if (delivered > static_cast<std::size_t>(length)) {
    delivered = static_cast<std::size_t>(length);
    if (answer.status == 0) answer.status = LIBUSB_ERROR_OVERFLOW;
  }
  if (delivered > 0) std::memcpy(data, answer.data.data(), delivered);
  *transferred = static_cast<int>(delivered);
  if (s.keeping_events)
    e.data.assign(answer.data.begin(), answer.data.begin() + static_cast<std::ptrdiff_t>(delivered));
  e.status = answer.status;
  if (answer.status == LIBUSB_ERROR_TIMEOUT) s.now_ms += timeout;
  record(std::move(e));
  return answer.status;
}

}  // extern "C"
