// Loaded into a program with LD_PRELOAD, it makes binding a UDP socket fail as a port the system
// will not give would: while the file named by ORVO_UDP_BIND_REFUSAL holds "EADDRINUSE" or
// "EACCES", bind() of an IPv4 or IPv6 datagram socket fails with that error. The file is read at
// every such bind, so a test turns the fault on and off while the program runs. Every other bind
// goes to the C library's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*BindFunction)(int, const struct sockaddr*, socklen_t);

static BindFunction realBind(void) {
    static BindFunction function = NULL;
    if (function == NULL) {
        // ISO C has no cast from an object pointer to a function pointer; copying the bits is
        // what POSIX promises to work for dlsym.
        void* symbol = dlsym(RTLD_NEXT, "bind");
        memcpy(&function, &symbol, sizeof function);
    }
    return function;
}

// The error the control file asks for; 0 when there is no file or it asks for none.
static int refusal(void) {
    const char* path = getenv("ORVO_UDP_BIND_REFUSAL");
    if (path == NULL || *path == '\0') return 0;
    FILE* file = fopen(path, "re");
    if (file == NULL) return 0;
    char word[32] = {0};
    const size_t length = fread(word, 1, sizeof word - 1, file);
    fclose(file);
    word[length] = '\0';
    if (strncmp(word, "EADDRINUSE", 10) == 0) return EADDRINUSE;
    if (strncmp(word, "EACCES", 6) == 0) return EACCES;
    return 0;
}

static int isUdp(int fd, const struct sockaddr* address) {
    if (address == NULL || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return 0;
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

// Declared as the C library declares it under _GNU_SOURCE (a transparent union of address types).
int bind(int fd, __CONST_SOCKADDR_ARG argument, socklen_t length) {
    const struct sockaddr* address = argument.__sockaddr__;
    if (isUdp(fd, address)) {
        const int error = refusal();
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    const BindFunction function = realBind();
    if (function == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return function(fd, address, length);
}
