/*
 * Builds the bytes written to gadgetfs files: a tag in this CPU's byte order, then full-speed and
 * high-speed descriptors, either for the whole device on ep0 or for one endpoint. The full-speed
 * copy is the given descriptor with bulk endpoints' packet size capped at FULL_SPEED_BULK_PACKET;
 * the given descriptors serve as the high-speed ones. endpoint_file pairs an endpoint address with
 * a controller's file name, preferring a name that fixes number and direction over one that takes
 * any number.
 */
#include "gadget/gadget_descriptors.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "model/descriptors.h"

namespace emulator::gadget {
namespace {

// gadgetfs reads the tag as a number of this CPU's; the descriptors after it are USB's, little-endian.
void put_tag(std::vector<std::uint8_t>& out, std::uint32_t tag) {
  // Copying the tag's own bytes keeps host order, e.g. tag 1 on a little-endian CPU gives 01 00 00
  // 00.
  std::uint8_t bytes[sizeof tag];
  std::memcpy(bytes, &tag, sizeof tag);
  out.insert(out.end(), bytes, bytes + sizeof tag);
}

// Length 7 and type 5 (the USB endpoint descriptor); wMaxPacketSize goes low byte first, e.g. 512
// gives 00 02.
std::vector<std::uint8_t> bytes_of(const EndpointDescriptor& e) {
  return {7,
          5,
          e.bEndpointAddress,
          e.bmAttributes,
          static_cast<std::uint8_t>(e.wMaxPacketSize),
          static_cast<std::uint8_t>(e.wMaxPacketSize >> 8),
          e.bInterval};
}

EndpointDescriptor at_full_speed(EndpointDescriptor endpoint) {
  constexpr std::uint8_t BULK = 2;
  // The low two bits of bmAttributes are the transfer type; only bulk is capped, e.g. 512 becomes
  // 64, while interrupt endpoints keep their size.
  if ((endpoint.bmAttributes & 3) == BULK)
    endpoint.wMaxPacketSize = std::min(endpoint.wMaxPacketSize, FULL_SPEED_BULK_PACKET);
  return endpoint;
}

// Bit 7 of an endpoint address is its direction, set for IN.
bool is_in(std::uint8_t address) { return (address & 0x80) != 0; }

// "ep1in", "ep1in-bulk": the number and direction the name gives, or nothing for another form.
std::optional<std::uint8_t> numbered(const std::string& name) {
  // Without a '-', find gives npos and the whole name is kept; "ep1in-bulk" becomes "ep1in".
  const std::string base = name.substr(0, name.find('-'));
  if (!base.starts_with("ep") || base.size() < 4) return std::nullopt;
  std::size_t digits = 2;
  while (digits < base.size() && base[digits] >= '0' && base[digits] <= '9') ++digits;
  // Two means no digit after "ep", more than four means three digits or more; "ep123in" is
  // rejected.
  if (digits == 2 || digits > 4) return std::nullopt;
  // At most two digits here, so stoi cannot overflow.
  const int number = std::stoi(base.substr(2, digits - 2));
  const std::string direction = base.substr(digits);
  if (number < 1 || number > 15 || (direction != "in" && direction != "out")) return std::nullopt;
  // "ep2in" gives 0x82, "ep3out" gives 0x03.
  return static_cast<std::uint8_t>(number | (direction == "in" ? 0x80 : 0));
}

// "ep-a", "ep-aout", "ep-bin": any number, the direction if the name gives one.
bool free_for(const std::string& name, std::uint8_t address) {
  // "ep-" alone names no endpoint.
  if (!name.starts_with("ep-") || name.size() < 4) return false;
  if (name.ends_with("in")) return is_in(address);
  if (name.ends_with("out")) return !is_in(address);
  // Without a direction suffix, only a four-character name such as "ep-b" fits either direction.
  return name.size() == 4;
}

}  // namespace

// Takes the configuration by value and caps every endpoint of every interface in the copy.
ConfigurationDescriptor at_full_speed(ConfigurationDescriptor configuration) {
  for (InterfaceDescriptor& interface : configuration.interfaces)
    for (EndpointDescriptor& endpoint : interface.endpoints) endpoint = at_full_speed(endpoint);
  return configuration;
}

std::vector<std::uint8_t> device_setup(const DeviceDescriptor& device,
                                       const ConfigurationDescriptor& configuration) {
  std::vector<std::uint8_t> out;
  put_tag(out, 0);
  // Order: full-speed configuration, high-speed configuration, device; the qualified name picks
  // the model's bytes_of overloads, not the local endpoint one.
  for (const auto& part : {emulator::bytes_of(at_full_speed(configuration)),
                           emulator::bytes_of(configuration), emulator::bytes_of(device)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::uint8_t> endpoint_setup(const EndpointDescriptor& endpoint) {
  std::vector<std::uint8_t> out;
  put_tag(out, 1);
  for (const auto& part : {bytes_of(at_full_speed(endpoint)), bytes_of(endpoint)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::optional<std::string> endpoint_file(std::uint8_t address, const std::vector<std::string>& names,
                                         const std::vector<std::string>& taken) {
  const auto is_free = [&](const std::string& name) {
    return std::find(taken.begin(), taken.end(), name) == taken.end();
  };
  // An optional with no value never equals an address, so other name forms fall to the second
  // pass; for 0x81 with {"ep-a", "ep1in"}, "ep1in" wins though listed later.
  for (const std::string& name : names)
    if (numbered(name) == address && is_free(name)) return name;
  for (const std::string& name : names)
    if (free_for(name, address) && is_free(name)) return name;
  return std::nullopt;
}

}  // namespace emulator::gadget
