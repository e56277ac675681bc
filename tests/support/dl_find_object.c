/* _dl_find_object for test programs built against uClibc-ng with Debian's
 * cross compiler: that compiler's unwinder (libgcc_eh.a) was built against
 * glibc 2.35+ and finds a frame's unwind table only through this glibc
 * function, which uClibc-ng lacks. Without it every thrown exception ends
 * in std::terminate. This one answers from dl_iterate_phdr: the loaded
 * segment holding the address and its object's PT_GNU_EH_FRAME.
 *
 * The layout is glibc's for targets without dlfo_eh_dbase (MIPS among them). */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>

struct dl_find_object {
    unsigned long long dlfo_flags;
    void *dlfo_map_start;
    void *dlfo_map_end;
    struct link_map *dlfo_link_map;
    void *dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

int _dl_find_object(void *address, struct dl_find_object *result);

struct lookup {
    uintptr_t pc;
    struct dl_find_object *out;
    int found;
};

static int visit(struct dl_phdr_info *info, size_t size, void *data)
{
    struct lookup *l = data;
    const ElfW(Phdr) *load = NULL;
    void *eh_frame = NULL;
    (void)size;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && l->pc >= start && l->pc - start < ph->p_memsz)
            load = ph;
        else if (ph->p_type == PT_GNU_EH_FRAME)
            eh_frame = (void *)(info->dlpi_addr + ph->p_vaddr);
    }
    if (load == NULL)
        return 0;
    l->out->dlfo_flags = 0;
    l->out->dlfo_map_start = (void *)(info->dlpi_addr + load->p_vaddr);
    l->out->dlfo_map_end = (char *)l->out->dlfo_map_start + load->p_memsz;
    l->out->dlfo_link_map = NULL;
    l->out->dlfo_eh_frame = eh_frame;
    l->found = 1;
    return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result)
{
    struct lookup l = {(uintptr_t)address, result, 0};
    dl_iterate_phdr(visit, &l);
    return l.found ? 0 : -1;
}
