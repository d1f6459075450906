// The USB descriptors the emulated devices show the host: the device descriptor and the camera's one
// configuration, as structures with the standard's field names, laid out in bytes for any transport.
#pragma once

#include <cstdint>
#include <vector>

namespace emulator {

inline constexpr std::uint16_t CAMERA_VENDOR = 0x833C;
inline constexpr std::uint16_t CAMERA_PRODUCT = 0x0001;
// The camera's interface 0: bulk OUT for commands, bulk IN for their replies and for the frames.
inline constexpr std::uint8_t COMMAND_ENDPOINT = 0x03;
inline constexpr std::uint8_t REPLY_ENDPOINT = 0x82;
inline constexpr std::uint8_t FRAME_ENDPOINT = 0x81;

struct DeviceDescriptor {
  std::uint16_t bcdUSB = 0x0200;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bMaxPacketSize0 = 64;
  std::uint16_t idVendor = CAMERA_VENDOR;
  std::uint16_t idProduct = CAMERA_PRODUCT;
  std::uint16_t bcdDevice = 0x0100;
  std::uint8_t iManufacturer = 0;  // no strings
  std::uint8_t iProduct = 0;
  std::uint8_t iSerialNumber = 0;
  std::uint8_t bNumConfigurations = 1;
};

struct EndpointDescriptor {
  std::uint8_t bEndpointAddress;
  std::uint8_t bmAttributes;  // 2: bulk
  std::uint16_t wMaxPacketSize;
  std::uint8_t bInterval;
};

struct InterfaceDescriptor {
  std::uint8_t bInterfaceNumber = 0;
  std::uint8_t bAlternateSetting = 0;
  std::uint8_t bInterfaceClass = 0xFF;  // vendor specific
  std::uint8_t bInterfaceSubClass = 0;
  std::uint8_t bInterfaceProtocol = 0;
  std::uint8_t iInterface = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct ConfigurationDescriptor {
  std::uint8_t bConfigurationValue = 1;
  std::uint8_t iConfiguration = 0;
  std::uint8_t bmAttributes = 0x80;  // bus powered
  std::uint8_t bMaxPower = 0xFA;     // 500 mA
  std::vector<InterfaceDescriptor> interfaces;
};

// Another vendor's ids give the device of another vendor that the umockdev bus can list beside the
// camera. The configuration's endpoints carry 512-byte packets (high speed).
DeviceDescriptor camera_device(std::uint16_t vendor = CAMERA_VENDOR, std::uint16_t product = CAMERA_PRODUCT);
ConfigurationDescriptor camera_configuration();

// The wMaxPacketSize of one of the camera's endpoints.
std::uint16_t max_packet_size(std::uint8_t endpoint);

std::vector<std::uint8_t> bytes_of(const DeviceDescriptor& device);
// The configuration descriptor followed by its interfaces and their endpoints, wTotalLength filled in.
std::vector<std::uint8_t> bytes_of(const ConfigurationDescriptor& configuration);

}  // namespace emulator
