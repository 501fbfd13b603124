/* Writes "<the file this code was loaded from>.loaded" when the module is loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void telvo_payload_loaded(void) {
    Dl_info info;
    if (!dladdr((void*)&telvo_payload_loaded, &info) || !info.dli_fname) return;
    char path[4096];
    size_t n = strlen(info.dli_fname);
    if (n + sizeof ".loaded" > sizeof path) return;
    memcpy(path, info.dli_fname, n);
    memcpy(path + n, ".loaded", sizeof ".loaded");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
