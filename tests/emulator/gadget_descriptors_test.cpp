// What tarnwick-gadget writes to gadgetfs is what the host will see of the camera: read back here as
// a host reads descriptors, and held against the camera's own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gadget/gadget_descriptors.h"
#include "helpers/case_name.h"
#include "model/descriptors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emulator::gadget::device_setup;
using emulator::gadget::endpoint_file;
using emulator::gadget::endpoint_setup;

unsigned le16(const Bytes& bytes, std::size_t at) {
  return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8);
}

// gadgetfs takes the tag as a number in the CPU's own byte order: big-endian CPUs too.
Bytes tag(std::uint32_t value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

struct SeenEndpoint {
  unsigned address, attributes, packet;
  bool operator==(const SeenEndpoint&) const = default;
};

// A configuration as a host walks it: every descriptor by its own length, the endpoints collected.
std::vector<SeenEndpoint> endpoints_in(const Bytes& configuration) {
  std::vector<SeenEndpoint> endpoints;
  for (std::size_t at = 0; at < configuration.size(); at += configuration[at]) {
    if (configuration[at] == 0) {
      ADD_FAILURE() << "a descriptor of length 0 at " << at;
      break;
    }
    if (configuration[at + 1] == 5)
      endpoints.push_back({configuration[at + 2], configuration[at + 3], le16(configuration, at + 4)});
  }
  return endpoints;
}

TEST(GadgetEp0, TheHostSeesTheCamerasDescriptorsAtHighSpeed) {
  const Bytes device = emulator::bytes_of(emulator::camera_device(0x833C, 0x0001));
  const Bytes high = emulator::bytes_of(emulator::camera_configuration());
  const Bytes setup = device_setup(emulator::camera_device(0x833C, 0x0001), emulator::camera_configuration());

  ASSERT_EQ(setup.size(), 4 + 2 * high.size() + device.size());
  EXPECT_EQ(Bytes(setup.begin(), setup.begin() + 4), tag(0));
  const Bytes full(setup.begin() + 4, setup.begin() + 4 + static_cast<std::ptrdiff_t>(high.size()));
  const Bytes high_written(setup.begin() + 4 + static_cast<std::ptrdiff_t>(high.size()),
                           setup.begin() + 4 + 2 * static_cast<std::ptrdiff_t>(high.size()));
  EXPECT_EQ(high_written, high);
  EXPECT_EQ(Bytes(setup.end() - static_cast<std::ptrdiff_t>(device.size()), setup.end()), device);

  // Each configuration's wTotalLength is its own length, as gadgetfs checks.
  EXPECT_EQ(le16(full, 2), full.size());
  EXPECT_EQ(le16(high_written, 2), high_written.size());
  // The camera's three bulk endpoints in both; 512-byte packets at high speed, 64 at full speed.
  const std::vector<SeenEndpoint> at_high = {{0x03, 2, 512}, {0x82, 2, 512}, {0x81, 2, 512}};
  const std::vector<SeenEndpoint> at_full = {{0x03, 2, 64}, {0x82, 2, 64}, {0x81, 2, 64}};
  EXPECT_EQ(endpoints_in(high_written), at_high);
  EXPECT_EQ(endpoints_in(full), at_full);
  // Apart from the packet sizes, the full-speed copy is the same configuration.
  Bytes full_as_high = full;
  for (std::size_t at = 0; at < full_as_high.size(); at += full_as_high[at])
    if (full_as_high[at + 1] == 5) full_as_high[at + 4] = 0, full_as_high[at + 5] = 2;
  EXPECT_EQ(full_as_high, high);
}

TEST(GadgetEp0, AnEndpointFileTakesItsFullAndHighSpeedDescriptor) {
  Bytes expected = tag(1);
  const Bytes descriptors = {7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
  expected.insert(expected.end(), descriptors.begin(), descriptors.end());
  EXPECT_EQ(endpoint_setup({0x81, 2, 512, 0}), expected);
}

struct FileCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::optional<std::string>> for_03_82_81;
};

class EndpointFiles : public testing::TestWithParam<FileCase> {};

TEST_P(EndpointFiles, EachAddressOnAFileThatRoutesIt) {
  const FileCase& c = GetParam();
  std::vector<std::string> taken;
  std::vector<std::optional<std::string>> chosen;
  for (const unsigned address : {0x03u, 0x82u, 0x81u}) {
    chosen.push_back(endpoint_file(static_cast<std::uint8_t>(address), c.files, taken));
    if (chosen.back()) taken.push_back(*chosen.back());
  }
  EXPECT_EQ(chosen, c.for_03_82_81);
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, EndpointFiles,
    testing::Values(
        // dummy_hcd: fixed numbers with their type, and ones that take any number; none is ep3out.
        FileCase{"dummy_hcd",
                 {"dummy_udc", "ep-aout", "ep-bin", "ep-cout", "ep1in-bulk", "ep1out-bulk", "ep2in-bulk",
                  "ep2out-bulk", "ep3in-iso", "ep5in-int", "ep6in-bulk"},
                 {"ep-aout", "ep2in-bulk", "ep1in-bulk"}},
        // dwc2 and the like: each number both ways.
        FileCase{"dwc2",
                 {"20980000.usb", "ep1in", "ep1out", "ep2in", "ep2out", "ep3in", "ep3out"},
                 {"ep3out", "ep2in", "ep1in"}},
        // Any number, no direction: each file once.
        FileCase{"any_number", {"ep-a", "ep-b", "ep-c"}, {"ep-a", "ep-b", "ep-c"}},
        // Too few, or none of the right direction: nothing rather than a wrong one.
        FileCase{"too_few", {"ep1in", "ep-b"}, {"ep-b", std::nullopt, "ep1in"}},
        FileCase{"wrong_direction", {"ep-ain", "ep3in", "ep1out"}, {std::nullopt, "ep-ain", std::nullopt}}),
    CaseName{});

}  // namespace
