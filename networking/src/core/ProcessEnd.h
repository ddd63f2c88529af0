#pragma once

// The end of the process as the plug-in meets it. A host may end with the
// agent alive (exit on an error path, a return from main), while another of
// its threads destroys it, or destroy it from an at-exit handler of its
// own. The plug-in's process-wide state is never destroyed, OpenSSL cleans
// nothing up at exit when the plug-in initialised it first, and a handler
// of ours, run before what the process set up after it is torn down:
// - lets no host callback start from then on, and nothing new of ours
//   begin on any thread but the exiting one (a request, a job, a link, a
//   thread): the end waits only for what was under way when it began;
// - writes out what our log files hold, and every line from then on at
//   once (nothing else flushes them as the process ends);
// - stops the live agent's threads and connections within a short bound,
//   without calling the host (a destroy from a later at-exit handler still
//   tears the agent down and saves its configuration);
// - waits, bounded, for work of ours still running (a destroy in progress,
//   a save, client releases, requests, a host callback one of our threads
//   is in), never for work that only the exiting thread could finish.
// A forked child of a process where an agent was made has none of the
// parent's threads, and may inherit any lock of ours or of a library held:
// nothing of the plug-in runs there (see in_forked_child), and the handler
// does nothing.

#include <chrono>

#include "core/Occupancy.h"

namespace ZVF::process_end {

using Clock = std::chrono::steady_clock;

// The process has begun to end: no host callback starts from then on.
bool begun();
// The calling thread is the one that ends the process (it runs the
// process's at-exit handlers, a host's among them).
bool on_exiting_thread();
// Something new of ours may begin on the calling thread: until the end has
// begun, and then on the exiting thread only (a destroy from a host's
// at-exit handler goes on as before). For what the end does not wait for:
// a host thread's own job or transfer.
bool may_start();
// Counts something new of ours in `count` (work() for what the end waits
// for, or a run that the end stops), then looks at the end: an empty hold,
// and nothing counted, when it may not begin; whatever it would have
// started is not started, and calls no host callback. Counted first: the
// end is marked before it stops the agent or waits, so either the end
// finds this counted or this finds the end begun.
Occupancy::Hold hold_new(Occupancy& count);

// Work of ours that the end of the process waits for (within its bound):
// passes of the threads that run it, holds of threads started for it. It
// is never closed: a destroy made at exit still runs.
Occupancy& work();

// Work of ours that calls a library which holds a lock of its own while
// it runs a handler of ours (the MQTT library): the end of the process
// waits for it too, unless the exiting thread is inside such a handler,
// whose passes carry the tag set here, as the work then goes on only once
// that thread returns.
Occupancy& work_behind_lock();
void set_lock_tag(const void* tag);

// Registers the handler with the process's exit, once per process (a
// forked child of a process without an agent that makes one registers it
// for itself). Handlers run in the reverse order of their registration:
// called as the first agent is made, ours runs before the clean-up of every
// library initialised until then, and after every at-exit handler
// registered later (a host's too).
void watch();

// A forked child of a process where an agent of ours was made: the host's
// calls there find no agent, and a create makes none. Decided by a flag
// that the child's fork handler sets, read before any lock or count of
// ours; the handler takes no lock either, and points the child's copies of
// our open log files' descriptors at the null device, so that nothing the
// parent had buffered is written there again. A child may exec, exit or
// _exit.
bool in_forked_child();
// Marks that an agent is being made in this process; called before any is
// published, as a fork from then on may copy it, and before the agents'
// lock is first taken.
void agent_made();
// An agent has been made in this process (or in the one it was forked
// from). Until then no call needs a lock of ours: read first, it keeps a
// process that never made an agent from holding one at a fork.
bool agent_ever_made();

// Once the end has begun, the time by which the live agent's threads and
// connections are to have stopped (what a link's last words to its broker
// may wait for); the far future before.
Clock::time_point stop_deadline();

// Stops the process's live agent, if any, by the deadline; set once by the
// exported interface.
using StopAgent = void (*)(Clock::time_point deadline);
void set_stop_agent(StopAgent stop);

// OpenSSL still works: false once its own clean-up at exit has run (a host
// that used it before the plug-in was loaded).
bool openssl_usable();

} // namespace ZVF::process_end
