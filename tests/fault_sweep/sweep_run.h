// Whole runs of the tool for the fault sweeps, against a camera with a frame to spare, and the rules
// every run must keep whatever failed in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_usb/fake_usb.h"
#include "told.h"

// What a run left: its status, its two streams, the camera's traffic and the picture folder.
struct SweepRun {
  int status = -1;
  int pictures_saved = -1;
  std::string out;
  std::string err;
  std::vector<fake_usb::Event> usb;
  std::filesystem::path folder;
  int handles_open = 0;
  int device_references = 0;
  int descriptors_left = 0;  // open after the run that were not before it
};

// The camera the sweeps capture from: frames 1 to 61, each a picture of its own, then silence. A
// fault can cost the capture one frame, so a run that ends with fewer than 60 is one whose camera
// failed. Call before the run, after fake_usb::reset().
void attach_sweep_camera(std::uint32_t first_frame = 1);

// One run of the tool into `folder` (not made beforehand), the fake USB as set up before the call;
// `before` and `after` right around the tool's own calls, within the capture of its streams.
SweepRun run_tool_once(const std::filesystem::path& folder, const std::function<void()>& before = {},
                       const std::function<void()>& after = {});

// What good runs write for each frame, by the camera's counter: its report line after "frame N " and
// its picture.
struct GoodFrames {
  std::map<std::uint32_t, std::string> line;
  std::map<std::uint32_t, std::vector<unsigned char>> picture;
};

// Two good runs, frames 1 to 60 and 2 to 61, into folders under `work`. The first is `recording`.
GoodFrames record_good_runs(const std::filesystem::path& work, SweepRun& recording);

// The rules a run broke, each a sentence; none for a run that kept them. `faults`: those the run met,
// in order (none for a good run).
std::vector<std::string> broken_rules(const SweepRun& run, const GoodFrames& good,
                                      const std::vector<Fault>& faults);
