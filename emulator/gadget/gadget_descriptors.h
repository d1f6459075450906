// What the camera's program writes to gadgetfs, worked out from the camera's descriptors: the
// controller's ep0 file takes the whole device at once (the configuration at full and at high
// speed, then the device descriptor), and each endpoint file the descriptors of one endpoint. The
// host sees exactly these bytes, so they are kept apart from the I/O and tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/descriptors.h"

namespace emulator::gadget {

// Bulk endpoints carry 64-byte packets at full speed; the camera's descriptors are the high-speed
// ones.
inline constexpr std::uint16_t FULL_SPEED_BULK_PACKET = 64;

ConfigurationDescriptor at_full_speed(ConfigurationDescriptor configuration);

// For the ep0 file: tag 0 (a 32-bit number in this CPU's byte order), the full-speed and the
// high-speed configuration, the device descriptor.
std::vector<std::uint8_t> device_setup(const DeviceDescriptor& device,
                                       const ConfigurationDescriptor& configuration);

// For an endpoint's file: tag 1 (likewise), its full-speed and its high-speed descriptor.
std::vector<std::uint8_t> endpoint_setup(const EndpointDescriptor& endpoint);

// Which of the controller's endpoint files (the names in the gadgetfs folder) carries `address`. A
// controller names its endpoints by number and direction, e.g. "ep1in" or "ep1in-bulk" (which
// routes by that number), and may have ones that take any number ("ep-aout", "ep-b"): an exact one
// is taken first, then a free one of any number, never one in `taken`. Nothing when none fits.
std::optional<std::string> endpoint_file(std::uint8_t address, const std::vector<std::string>& names,
                                         const std::vector<std::string>& taken);

}  // namespace emulator::gadget
