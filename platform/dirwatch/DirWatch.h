#pragma once

// A directory watch over Linux inotify. One thread per process waits on the
// kernel's events and reports every file created, deleted, modified or moved
// in the directories watched to the callback given for each watch.
//
// Callbacks run on the watch thread with no lock of the watch held, so a
// callback may itself watch or unwatch. Keep them short: while one runs, no
// other event of the process is reported.

#include <cstdint>

enum class dmon_action { create, remove, modify, move };

// dir: the directory as given to dmon_watch. file: the name inside it that
// changed; old_file: the name before a move within the directory, else
// empty. An empty file name means the kernel dropped events (its queue
// overflowed): anything in the directory may have changed.
using dmon_callback = void (*)(int watch_id, dmon_action action, const char* dir, const char* file,
                               const char* old_file, void* user);

// Starts the watch thread unless it runs already: true when it runs.
bool dmon_init();
// Watches dir itself, not its sub-directories (flags must be 0). Returns a
// watch id above 0, or a negative errno: -EINVAL for bad arguments, -EBADF
// when the thread does not run, else inotify's reason (-ENOENT, -ENOTDIR,
// -EACCES, -ENOSPC ...). A directory may be watched several times.
int dmon_watch(const char* dir, dmon_callback callback, uint32_t flags, void* user);
// Ends a watch. Once this returns, its callback is not running and never
// runs again (a callback that ends its own watch returns from it normally).
void dmon_unwatch(int watch_id);
// Stops the thread and forgets every watch. Not from inside a callback.
void dmon_deinit();
