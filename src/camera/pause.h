// The fixed pauses the camera needs between start-up commands and before the shutdown command.
#pragma once

void pause_ms(unsigned int milliseconds);
