// tarnwick: takes up to 60 still pictures from the USB thermal camera. It takes no arguments.
#include "app/console_window.h"
#include "app/default_folder.h"
#include "app/interrupt.h"
#include "app/run_tool.h"
#include "app/standard_streams.h"
#include "output_dir.h"
#include "storage/picture_folder.h"

int main() {
  // Runs before the handler, the folder or libusb open anything, so none of their descriptors can
  // land on a closed standard stream.
  reserve_standard_streams("/dev/null");
  install_interrupt_handler();
  char user_folder[PICTURE_PATH_SIZE];
  const char* folder = TARNWICK_OUTPUT_DIR[0] != '\0'
                           ? TARNWICK_OUTPUT_DIR
                           : default_picture_folder(user_folder, sizeof user_folder);
  int pictures_saved = 0;
  const int status = run_tool(folder, interrupt_requested, stop_key(), pictures_saved);
  // Runs before removing the handler: after a console close Windows exits here, and on POSIX the
  // tool dies here by the stop signal.
  end_after_stop(status);
  remove_interrupt_handler();
  hold_console_window(folder, pictures_saved);
  return status;
}
