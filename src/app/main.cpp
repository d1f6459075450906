// tarnwick: takes up to 60 still pictures from the USB thermal camera. It takes no arguments.
#include "app/driver.h"

int main() { return run_tool(); }
