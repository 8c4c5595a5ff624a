// uart_setup: is the Raspberry Pi's UART free for the user? Checks every
// subject that can claim it, and on request frees it.
#include "uart_setup.h"

int main(int argc, char *argv[])
{
	return real_main(argc, argv);
}
