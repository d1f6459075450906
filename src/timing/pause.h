// Its own file so that the tests can link one that only records the pause.
#pragma once

void pause_ms(unsigned int milliseconds);
