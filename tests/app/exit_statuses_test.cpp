// The statuses the code returns are the ones the user's documents list, with the meanings listed.
#ifndef _WIN32
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>

#include "app/run_tool.h"
#include "exit_statuses.h"

namespace {

// STATUS -> "PLATFORMS|MEANING"
std::map<int, std::string> listed() {
  std::map<int, std::string> statuses;
  std::istringstream text(EXIT_STATUSES_TXT);
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    const auto bar = line.find('|');
    statuses[std::stoi(line.substr(0, bar))] = line.substr(bar + 1);
  }
  return statuses;
}

struct Listed {
  int status;
  const char* platforms_and_meaning;  // the start of the listed entry
};

TEST(ExitStatuses, TheCodesAreTheListedOnes) {
  const Listed code[] = {
      {EXIT_CAPTURED, "all|the camera was found and captured from"},
      {EXIT_NO_DEVICE, "all|no camera was found"},
      {EXIT_PICTURES_LOST, "all|the capture ran, but one or more frames reported were not saved"},
      {EXIT_CAMERA_FAILED, "all|the capture ran, but the camera sent no frame"},
      {EXIT_INTERRUPTED, "all|stopped: Ctrl-C"},
#ifndef _WIN32
      // The tool ends by the signal it got; a shell shows 128 + its number.
      {128 + SIGTERM, "linux|stopped by SIGTERM"},
      {128 + SIGHUP, "linux|stopped by SIGHUP"},
#endif
  };
  auto statuses = listed();
  for (const Listed& status : code) {
    const auto entry = statuses.find(status.status);
    ASSERT_NE(entry, statuses.end()) << status.status << " is not listed";
    EXPECT_TRUE(entry->second.starts_with(status.platforms_and_meaning))
        << status.status << ": " << entry->second;
    statuses.erase(entry);
  }
#ifdef _WIN32
  std::erase_if(statuses, [](const auto& entry) { return entry.second.starts_with("linux|"); });
#endif
  for (const auto& [status, entry] : statuses)
    ADD_FAILURE() << status << " is listed, and the tool never ends with it";
}

}  // namespace
