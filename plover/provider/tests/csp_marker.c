/* Exports one of the provider's names, with a value no real provider answers. */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t GetLastError(void) { return 0x1234ABCDu; }
