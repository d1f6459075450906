/*
 * Blocks the calling thread for at least the given number of milliseconds.
 */
#include "timing/pause.h"

#include <chrono>
#include <thread>

void pause_ms(unsigned int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
