// The board: what the live device tree says of the UART on the pins
// (GPIO 14 and 15), which a Raspberry Pi's firmware and kernel leave there.
// Files only, no process.
#ifndef UART_SETUP_BOARD_H
#define UART_SETUP_BOARD_H

#include "uart_setup.h"

// Fills port from the device tree under tree (a directory laid out as the
// kernel lays out /sys/firmware/devicetree/base). A tree that is not a
// Raspberry Pi's, or whose pins' UART cannot be told, leaves port unknown.
void learn_port(const char *tree, uart_port &port);

#endif
