#pragma once

// A standard stream closed by whoever started the tool leaves its number free, and the next
// descriptor opened (libusb's wake-up event, a picture) would get it and take the report or the
// messages. Each closed one is given to `null_device` (/dev/null) before anything else is opened:
// standard output read-only, so that the report still fails as on the closed descriptor (EBADF) and
// the run stops; standard error writable, so that messages go nowhere. On Windows a missing handle is
// never reused and this does nothing.
void reserve_standard_streams(const char* null_device);
