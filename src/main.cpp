// uart_setup: is the Raspberry Pi's UART free for the user? Checks the kernel
// command line and the init system's gettys, and on request frees the UART.
#include "uart_setup.h"

int main(int argc, char *argv[])
{
	return real_main(argc, argv);
}
