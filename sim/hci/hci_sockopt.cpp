// The socket option calls that reach the kernel, taken over for the emulated
// HCI socket. This file includes no socket header on purpose: on 32-bit
// targets built with 64-bit time, <sys/socket.h> renames getsockopt and
// setsockopt to their __*64 variants, while libraries built without it (the
// system's libbluetooth) still call the plain names. Both are defined here.
#include "hci_sockopt.h"

#ifdef QUORIN_HCI_LINKED
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <dlfcn.h>
#endif

#include <cerrno>

namespace {

using GetOption = int (*)(int, int, int, void *, unsigned *);
using SetOption = int (*)(int, int, int, const void *, unsigned);

#ifdef QUORIN_HCI_LINKED
// Linked into a static program (see hci_preload.cpp): the system calls
// themselves stand behind.
int system_getsockopt(int fd, int level, int name, void *value, unsigned *length)
{
    return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
}
int system_setsockopt(int fd, int level, int name, const void *value, unsigned length)
{
    return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
}
#define NEXT_DEFINITION(type, name) (&system_##name)
#else
template <typename F> F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define NEXT_DEFINITION(type, name) next_definition<type>(#name)
#endif

int get_option(GetOption real, int fd, int level, int name, void *value, unsigned *length)
{
    bool handled = false;
    const int result = emulated_getsockopt(fd, level, name, value, length, handled);
    if (handled)
        return result;
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, level, name, value, length);
}

int set_option(SetOption real, int fd, int level, int name, const void *value, unsigned length)
{
    bool handled = false;
    const int result = emulated_setsockopt(fd, level, name, value, length, handled);
    if (handled)
        return result;
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, level, name, value, length);
}

} // namespace

extern "C" {

int getsockopt(int fd, int level, int name, void *value, unsigned *length)
{
    static const GetOption real = NEXT_DEFINITION(GetOption, getsockopt);
    return get_option(real, fd, level, name, value, length);
}

int setsockopt(int fd, int level, int name, const void *value, unsigned length)
{
    static const SetOption real = NEXT_DEFINITION(SetOption, setsockopt);
    return set_option(real, fd, level, name, value, length);
}

#ifndef QUORIN_HCI_LINKED
// Only 32-bit targets with 64-bit time have and call these.
int __getsockopt64(int fd, int level, int name, void *value, unsigned *length)
{
    static const GetOption real = next_definition<GetOption>("__getsockopt64");
    return get_option(real, fd, level, name, value, length);
}

int __setsockopt64(int fd, int level, int name, const void *value, unsigned length)
{
    static const SetOption real = next_definition<SetOption>("__setsockopt64");
    return set_option(real, fd, level, name, value, length);
}
#endif

} // extern "C"
