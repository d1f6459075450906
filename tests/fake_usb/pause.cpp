// Pauses are recorded in the fake USB's event log instead of being slept.
#include "timing/pause.h"
#include "fake_usb.h"

void pause_ms(unsigned int milliseconds) { fake_usb::record_pause(milliseconds); }
