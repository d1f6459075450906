/*
 * Builds the emulated camera's USB descriptors as structures and lays them out as the
 * little-endian bytes a host reads. camera_device and camera_configuration give the structures.
 * The bytes_of overloads serialise them, the configuration's with its interfaces and endpoints
 * nested after it. max_packet_size answers from the same configuration that the host is shown.
 */
#include "model/descriptors.h"

#include <cstdint>
#include <vector>

namespace emulator {
namespace {

// These type codes go in each descriptor's second byte, and BULK is the transfer type written to
// an endpoint's bmAttributes.
constexpr std::uint8_t DEVICE = 1, CONFIGURATION = 2, INTERFACE = 4, ENDPOINT = 5;
constexpr std::uint8_t BULK = 2;
constexpr std::uint16_t HIGH_SPEED_BULK_PACKET = 512;

// Low byte first, as USB fields are: 512 (0x0200) goes out as 0x00, then 0x02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// Every other field keeps DeviceDescriptor's initialiser.
DeviceDescriptor camera_device(std::uint16_t vendor, std::uint16_t product) {
  DeviceDescriptor device;
  device.idVendor = vendor;
  device.idProduct = product;
  return device;
}

ConfigurationDescriptor camera_configuration() {
  InterfaceDescriptor interface;
  // Aggregate order is address, attributes, packet size and interval; bulk endpoints get interval
  // 0.
  interface.endpoints = {{COMMAND_ENDPOINT, BULK, HIGH_SPEED_BULK_PACKET, 0},
                         {REPLY_ENDPOINT, BULK, HIGH_SPEED_BULK_PACKET, 0},
                         {FRAME_ENDPOINT, BULK, HIGH_SPEED_BULK_PACKET, 0}};
  ConfigurationDescriptor configuration;
  configuration.interfaces = {interface};
  return configuration;
}

std::uint16_t max_packet_size(std::uint8_t endpoint) {
  // The configuration is rebuilt on every call, so the answer cannot drift from what bytes_of
  // sends. For example, 0x81 gives 512, and 0x00 or any address not listed gives 64.
  const ConfigurationDescriptor configuration = camera_configuration();
  for (const EndpointDescriptor& e : configuration.interfaces.front().endpoints)
    if (e.bEndpointAddress == endpoint) return e.wMaxPacketSize;
  return 64;  // endpoint 0's, bMaxPacketSize0
}

std::vector<std::uint8_t> bytes_of(const DeviceDescriptor& d) {
  // 18 is bLength and equals the bytes written here: 2 + 2 + 4 + 2 + 2 + 2 + 4.
  std::vector<std::uint8_t> out = {18, DEVICE};
  put16(out, d.bcdUSB);
  out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  put16(out, d.idVendor);
  put16(out, d.idProduct);
  put16(out, d.bcdDevice);
  out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return out;
}

std::vector<std::uint8_t> bytes_of(const ConfigurationDescriptor& c) {
  // Bytes 2 and 3 are wTotalLength, zero until every nested descriptor has been appended.
  std::vector<std::uint8_t> out = {9,
                                   CONFIGURATION,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(c.interfaces.size()),
                                   c.bConfigurationValue,
                                   c.iConfiguration,
                                   c.bmAttributes,
                                   c.bMaxPower};
  for (const InterfaceDescriptor& i : c.interfaces) {
    out.insert(out.end(), {9, INTERFACE, i.bInterfaceNumber, i.bAlternateSetting,
                           static_cast<std::uint8_t>(i.endpoints.size()), i.bInterfaceClass,
                           i.bInterfaceSubClass, i.bInterfaceProtocol, i.iInterface});
    for (const EndpointDescriptor& e : i.endpoints) {
      out.insert(out.end(), {7, ENDPOINT, e.bEndpointAddress, e.bmAttributes});
      put16(out, e.wMaxPacketSize);
      out.push_back(e.bInterval);
    }
  }
  // For the camera this is 9 + 9 + 3 × 7 = 39, so out[2] is 39 and out[3] is 0.
  const auto total = static_cast<std::uint16_t>(out.size());
  out[2] = static_cast<std::uint8_t>(total);
  out[3] = static_cast<std::uint8_t>(total >> 8);
  return out;
}

}  // namespace emulator
