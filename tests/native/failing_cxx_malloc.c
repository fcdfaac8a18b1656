/* Preloaded into a test's child: while armed, every malloc called from the
 * C++ runtime (operator new: std::string, std::vector, LASzip's new) fails,
 * and everything else (the interpreter, ctypes) allocates as usual. So that
 * C++ code meets memory exhaustion exactly where a test arms it, with Python
 * still working around it. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void *__libc_malloc(size_t size);

static volatile int armed = 0;
static uintptr_t runtime_low = 0;
static uintptr_t runtime_high = 0;

static int find_runtime(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libstdc++") == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        const uintptr_t low = info->dlpi_addr + segment->p_vaddr;
        const uintptr_t high = low + segment->p_memsz;
        if (runtime_low == 0 || low < runtime_low)
            runtime_low = low;
        if (high > runtime_high)
            runtime_high = high;
    }
    return 1;
}

/* Arms (1) or disarms (0); returns 0 when the C++ runtime was not found. */
int fail_cxx_allocations(int on) {
    if (runtime_low == 0)
        dl_iterate_phdr(find_runtime, NULL);
    armed = on && runtime_low != 0;
    return runtime_low != 0;
}

void *malloc(size_t size) {
    if (armed) {
        const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
        if (caller >= runtime_low && caller < runtime_high)
            return NULL;
    }
    return __libc_malloc(size);
}
