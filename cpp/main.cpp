#include "app/vyrn_drogon_main.h"
#include "core/vyrn_file_modes.h"

#include <malloc.h>
#include <sys/stat.h>

namespace
{

// glibc hands a thread arena's free top back to the kernel as soon as it passes 128 KiB. SQLite frees a
// page cache of about that size each time a statement's temporary b-tree or sorter closes, so under load
// nearly every request paid a madvise and the TLB shootdown across every core that comes with it. Keeping
// a few MiB per arena and serving mid-size blocks from the heap instead of fresh mappings removes that
// cost; memory still goes back once an arena's free top passes the trim line.
void tuneAllocator()
{
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread or file exists: a writer that leaves a mode to the default never opens a file to other
    // users, whatever umask the service manager or a shell handed down.
    ::umask(kProcessUmask);
    tuneAllocator();
    return vyrnDrogonMain(argc, argv);
}
