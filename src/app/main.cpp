// tarnwick: takes up to 60 still pictures from the USB thermal camera. It takes no arguments.
#include "app/driver.h"
#include "app/interrupt.h"
#include "output_dir.h"

int main() {
  install_interrupt_handler();
  return run_tool(TARNWICK_OUTPUT_DIR, interrupt_requested);
}
