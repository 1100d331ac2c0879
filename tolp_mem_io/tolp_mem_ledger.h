// The reservations of runs side by side: a run that passes its start-up
// check records its need, and every run's check takes off what other live
// runs that share a limit with it have reserved and not yet taken, whoever
// started them.
#ifndef TOLP_MEM_LEDGER_H
#define TOLP_MEM_LEDGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tolp_mem_limit.h"

// The limit of this process now, read afresh on every call (nothing is
// cached; a call costs a few small file reads): tolp_mem_limit_live with
// the claims of every other live run's record. Takes no lock; writes what
// this process holds now into its own record. Never fails.
tolp_mem_limit_t tolp_mem_limit_of_process(void);

// As tolp_mem_limit_of_process, and atomically with it against every run
// that calls it at the same time: when `need` (the run's whole need, what
// it holds included) fits, need <= bytes + held of the limit, records it
// as this process's reservation until the process ends, which the probes of
// other runs take off what they may use (less what this process holds by
// then). Called again, the reservation becomes the new need when that fits
// (it grows), and stays as it was when not; the limit returned says which.
// The records are kept in one folder shared by all users,
// /dev/shm/tolp-mem, else /tmp/tolp-mem (mode 1777, records 0644), read in
// both; see tolp_mem_ledger_record for which one is written. Where no
// record can be written, the first such call prints, once per process, on
// standard error:
//   "tolp: no reservation record could be written; this run is not reserved against other runs that share its memory limits"
// and goes on. The folders' locks (of both, always in the same order) are
// waited for at most 3 s in all, outside every timed phase; without them
// the record is written first and the limit read again, so two runs that
// cannot both fit never both pass. Never fails.
tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need);

// The ledger over the folders `dirs`, for tests and the two calls above:
// - tolp_mem_ledger_claims: a claim for every live record of another
//   process (one whose file some process holds locked): its need less what
//   its run holds, the resident memory of the process that /proc/locks
//   shows holding the lock, else (a run in another pid namespace) what its
//   record says it held when it last looked; the cgroups it lies in as the kernel shows that
//   process's (/proc/PID/cgroup), else as its record says. A record nobody
//   holds counts nothing and, with `clean`, is removed (only under a shared
//   lock of its own, so never while a run holds it); a record that cannot
//   be read counts nothing.
// - tolp_mem_ledger_record: makes or rewrites this process's record of
//   `need`, in the first of `dirs` that is a real folder (not a link) that
//   this user may write and that nobody but root or this user can empty:
//   owned by root or this user, and sticky or closed to others (a folder
//   of this user's with another mode is set to 1777; one that does not
//   exist is made so). The record's name is 128 random bits, its file made
//   with O_EXCL, locked before it gets its name, and open until the process
//   ends. False when no folder takes it (none fits, or it is full).
std::vector<tolp_mem_claim_t> tolp_mem_ledger_claims(const std::vector<std::string> &dirs, bool clean);
bool tolp_mem_ledger_record(const std::vector<std::string> &dirs, uint64_t need);

// The tail of a refusal of `need` (in the terms of limit.bytes) that other
// runs' reservations caused, at least in part (it would fit without them):
// ", of which N bytes are reserved by K other runs" ("1 other run"); ""
// for any other refusal, so that its line stays as it was.
std::string tolp_mem_reserved_note(const tolp_mem_limit_t &limit, uint64_t need);

#endif
