// Linked into each of our shared libraries with -Wl,--wrap=__cxa_atexit:
// the destructors of the library's statics (namespace-scope and
// function-local objects, ours and those of the headers compiled in) are
// never registered with the process's exit. A host may end while our
// threads still run, or destroy the agent from an at-exit handler of its
// own that runs after our statics would have been destroyed: what our code
// uses must outlive every such moment. Handlers registered with atexit()
// (no object) are registered as ever.

extern "C" int __real___cxa_atexit(void (*fn)(void*), void* object, void* dso);

extern "C" int __wrap___cxa_atexit(void (*fn)(void*), void* object, void* dso)
{
    if (object != nullptr)
        return 0;
    return __real___cxa_atexit(fn, object, dso);
}
