#pragma once
// The SOL_HCI socket options of the emulated HCI socket, as the kernel keeps
// them. The exported getsockopt/setsockopt (hci_sockopt.cpp) hand every call
// here first; `handled` is false for any other socket or level, which then
// goes to the C library.
#include <cstdint>

int emulated_setsockopt(int fd, int level, int name, const void *value, uint32_t length, bool &handled);
int emulated_getsockopt(int fd, int level, int name, void *value, uint32_t *length, bool &handled);
