// The reservations of runs side by side: a run that passes its start-up
// check records its need, and every run's check takes off what other live
// runs have reserved and not yet taken.
#ifndef TOLP_MEM_LEDGER_H
#define TOLP_MEM_LEDGER_H

#include <cstdint>

#include "tolp_mem_limit.h"

// The limit of this process now, read afresh on every call (nothing is
// cached; a call costs a few small file reads): the live files,
// getrlimit(RLIMIT_AS, RLIMIT_DATA), and the reservations of other live
// runs in the process's memory cgroup. The first call that finds no memory
// cgroup (cgroup_hidden) prints, once per process, on standard error:
//   "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit"
// and goes on (not a failure). Never fails.
tolp_mem_limit_t tolp_mem_limit_of_process(void);

// As tolp_mem_limit_of_process, and atomically with it, against every run
// that calls it at the same time in the same memory cgroup: when `need`
// fits in the limit, records it as this process's reservation, which
// later probes of other runs take off what they may use (less what this
// process holds by then) until this process ends. Two runs that start at
// once can thus not both pass a check that only one fits. The records are
// kept in a folder private to the user (/dev/shm/tolp-mem-<uid>, else
// /tmp/tolp-mem-<uid>, mode 0700), one file per run, each locked by its run
// for its lifetime, so a run that was killed holds nothing; where no such
// folder can be had, nothing is recorded. Never fails.
tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need);

// The reservation records in folder `dir` under `key` (one key per memory
// cgroup), for tests and for the two calls above:
// - tolp_mem_reserved_in: the sum over live runs other than this process of
//   need less what the run holds (the resident memory of the process that
//   /proc/locks shows holding the record's lock; nothing where none is
//   shown). Records of dead
//   runs count nothing, and are removed, whatever their key, when `clean`
//   is set (the caller then holds the folder's lock, so no run is making
//   its record).
// - tolp_mem_record_in: records `need` for this process; the record's file
//   stays open and locked until the process ends (a second call rewrites
//   it). False when the record cannot be made.
uint64_t tolp_mem_reserved_in(const char *dir, const char *key, bool clean);
bool tolp_mem_record_in(const char *dir, const char *key, uint64_t need);

#endif
